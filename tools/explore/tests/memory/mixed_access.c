// Atomic operations of every kind on one location by two threads, relaxed,
// and plain accesses of it ordered by the thread's creation and its join:
// atomic accesses never race with each other. A plain read and a
// compare-and-exchange that fails, which writes nothing, are no race
// either. Broken: the worker writes the location plainly while main loads
// it atomically.
#include <pthread.h>
#include <stdio.h>

static int value;
static int limit = 5;

static void* worker(void* unused) {
  (void)unused;
  printf("%d\n", limit);
  if (VESK_FIXTURE_BROKEN) {
    value = 2;  // races
  } else {
    __atomic_store_n(&value, 2, __ATOMIC_RELAXED);
    __atomic_fetch_add(&value, 1, __ATOMIC_RELAXED);
  }
  return NULL;
}

int main(void) {
  value = 1;
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  int seen = __atomic_load_n(&value, __ATOMIC_RELAXED);  // races
  if (!VESK_FIXTURE_BROKEN) {
    int expected = seen;
    __atomic_compare_exchange_n(&value, &expected, seen + 10, 0,
                                __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    __atomic_exchange_n(&value, seen, __ATOMIC_RELAXED);
  }
  int noLimit = 0;
  __atomic_compare_exchange_n(&limit, &noLimit, 1, 0, __ATOMIC_RELAXED,
                              __ATOMIC_RELAXED);
  pthread_join(thread, NULL);
  value += seen;
  printf("%d\n", value);
  return 0;
}
