// Message passing: a worker writes the data and raises a flag; main reads
// the data once it sees the flag, after a compare-and-exchange that fails
// and so stores nothing. Broken: 1 the flag is relaxed on both sides, 2
// main reads it with a compare-and-exchange that fails, acquire only on
// success.
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>

static int data;
static atomic_int flag;

static void* worker(void* unused) {
  (void)unused;
  data = 42;  // races
  atomic_store_explicit(
      &flag, 1,
      VESK_FIXTURE_BROKEN == 1 ? memory_order_relaxed : memory_order_release);
  return NULL;
}

static int raised(void) {
  int expected = 2;
  if (VESK_FIXTURE_BROKEN == 2) {
    return !atomic_compare_exchange_strong_explicit(&flag, &expected, 3,
                                                    memory_order_acquire,
                                                    memory_order_relaxed) &&
           expected == 1;
  }
  atomic_compare_exchange_strong_explicit(
      &flag, &expected, 3, memory_order_relaxed, memory_order_relaxed);
  return atomic_load_explicit(&flag, VESK_FIXTURE_BROKEN == 1
                                         ? memory_order_relaxed
                                         : memory_order_acquire) == 1;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  int seen = 0;
  if (raised()) {
    seen = data;  // races
  }
  pthread_join(thread, NULL);
  printf("%d\n", seen);
  return 0;
}
