// Three threads add to a counter and print it under a ticket lock of C11
// atomics: each draws a ticket and spins with sched_yield until it is
// served. Broken: the
// unlock after an odd count forgets to serve the next ticket, and every
// thread that still wants the lock spins for good.
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>

enum { kThreads = 3, kRounds = 2 };

static atomic_uint nextTicket;
static atomic_uint serving;
static int counter;

static void lock(void) {
  const unsigned ticket = atomic_fetch_add(&nextTicket, 1);
  while (atomic_load(&serving) != ticket) {
    sched_yield();
  }
}

static void unlock(void) {
#if VESK_FIXTURE_BROKEN
  if (counter % 2 == 1) {
    return;
  }
#endif
  atomic_fetch_add(&serving, 1);
}

static void* work(void* unused) {
  for (int round = 0; round < kRounds; ++round) {
    lock();
    ++counter;
    printf("counter %d\n", counter);
    unlock();
    sched_yield();
  }
  return unused;
}

int main(void) {
  pthread_t threads[kThreads - 1];
  for (int index = 0; index < kThreads - 1; ++index) {
    pthread_create(&threads[index], NULL, work, NULL);
  }
  work(NULL);
  for (int index = 0; index < kThreads - 1; ++index) {
    pthread_join(threads[index], NULL);
  }
  printf("counter=%d\n", counter);
  return counter == kThreads * kRounds ? 0 : 1;
}
