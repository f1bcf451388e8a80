// A release store, then a chain of relaxed read-modify-writes of every kind
// by other threads: the chain breaks nothing, and main, reading its last
// value with an acquire load, is ordered after the data written before the
// store. Broken: the chain's head is a relaxed RMW, which releases nothing.
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>

static int data;
static atomic_int flag;

static void* head(void* unused) {
  (void)unused;
  data = 42;  // races
  if (VESK_FIXTURE_BROKEN) {
    atomic_fetch_add_explicit(&flag, 1, memory_order_relaxed);
  } else {
    atomic_store_explicit(&flag, 1, memory_order_release);
  }
  return NULL;
}

static void* add(void* unused) {
  (void)unused;
  int expected = 1;
  atomic_compare_exchange_strong_explicit(
      &flag, &expected, 2, memory_order_relaxed, memory_order_relaxed);
  return NULL;
}

static void* swap(void* unused) {
  (void)unused;
  int expected = 2;
  if (atomic_compare_exchange_strong_explicit(
          &flag, &expected, 3, memory_order_relaxed, memory_order_relaxed)) {
    atomic_fetch_or_explicit(&flag, 4, memory_order_relaxed);
    atomic_exchange_explicit(&flag, 8, memory_order_relaxed);
  }
  return NULL;
}

int main(void) {
  pthread_t threads[3];
  pthread_create(&threads[0], NULL, head, NULL);
  pthread_create(&threads[1], NULL, add, NULL);
  pthread_create(&threads[2], NULL, swap, NULL);
  int seen = 0;
  // 8: every link of the chain came after the head.
  if (atomic_load_explicit(&flag, memory_order_acquire) == 8) {
    seen = data;  // races
  }
  for (int index = 0; index < 3; ++index) {
    pthread_join(threads[index], NULL);
  }
  printf("%d\n", seen);
  return 0;
}
