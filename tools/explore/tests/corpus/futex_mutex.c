// A mutex on a raw futex, in three states (0 free, 1 locked, 2 locked
// with waiters), shared by three threads (main and two workers). Broken: a
// thread woken from the futex takes the lock as 1, uncontended, though other
// waiters may still sleep; its unlock then wakes nobody (a deadlock). Twin: it
// takes it as 2. The output inside the lock is a scheduling point: another
// thread may run while the lock is held.
#include <limits.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <unistd.h>

#include <linux/futex.h>
#include <sys/syscall.h>

static _Atomic unsigned state;
static int counter;

static void futex(int op, unsigned value) {
  syscall(SYS_futex, &state, op, value, NULL, NULL, 0);
}

static void lock(void) {
  unsigned seen = 0;
  if (atomic_compare_exchange_strong(&state, &seen, 1)) {
    return;
  }
  if (seen != 2) {
    seen = atomic_exchange(&state, 2);
  }
  while (seen != 0) {
    futex(FUTEX_WAIT_PRIVATE, 2);
    seen = atomic_exchange(&state, VESK_FIXTURE_BROKEN ? 1 : 2);
  }
}

static void unlock(void) {
  if (atomic_fetch_sub(&state, 1) != 1) {
    atomic_store(&state, 0);
    futex(FUTEX_WAKE_PRIVATE, 1);
  }
}

static void* work(void* unused) {
  (void)unused;
  lock();
  printf("in %d\n", ++counter);
  unlock();
  return NULL;
}

int main(void) {
  pthread_t threads[2];
  for (int index = 0; index < 2; ++index) {
    pthread_create(&threads[index], NULL, work, NULL);
  }
  work(NULL);
  for (int index = 0; index < 2; ++index) {
    pthread_join(threads[index], NULL);
  }
  printf("counter %d\n", counter);
  return counter == 3 ? 0 : 1;
}
