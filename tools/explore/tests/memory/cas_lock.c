// Two threads add to a counter under a lock of compare-and-swap that they
// spin on without yielding. Broken: a thread lets the lock go before it
// writes the sum back, and an addition is lost.
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>

static atomic_int lock;
static atomic_int counter;

static void* add(void* unused) {
  int expected = 0;
  while (!atomic_compare_exchange_weak(&lock, &expected, 1)) {
    expected = 0;
  }
  const int sum = atomic_load_explicit(&counter, memory_order_relaxed) + 1;
#if VESK_FIXTURE_BROKEN
  atomic_store(&lock, 0);
  atomic_store_explicit(&counter, sum, memory_order_relaxed);
#else
  atomic_store_explicit(&counter, sum, memory_order_relaxed);
  atomic_store(&lock, 0);
#endif
  return unused;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, add, NULL);
  add(NULL);
  pthread_join(thread, NULL);
  printf("counter %d\n", atomic_load(&counter));
  return atomic_load(&counter) == 2 ? 0 : 1;
}
