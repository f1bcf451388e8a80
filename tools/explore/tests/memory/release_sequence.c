// A release store heads a release sequence that a second thread's
// read-modify-write continues: a third thread that reads the RMW's value
// with an acquire load is ordered after the data written before the store.
// Broken: the second thread's link is a load and a relaxed store, which
// ends the sequence.
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>

static int data;
static atomic_int flag;

static void* head(void* unused) {
  (void)unused;
  data = 42;  // races
  atomic_store_explicit(&flag, 1, memory_order_release);
  return NULL;
}

static void* link(void* unused) {
  (void)unused;
  if (VESK_FIXTURE_BROKEN) {
    const int value = atomic_load_explicit(&flag, memory_order_relaxed);
    atomic_store_explicit(&flag, value + 1, memory_order_relaxed);
  } else {
    atomic_fetch_add_explicit(&flag, 1, memory_order_relaxed);
  }
  return NULL;
}

static void* tail(void* seen) {
  // 2: the link came after the head.
  if (atomic_load_explicit(&flag, memory_order_acquire) == 2) {
    *(int*)seen = data;  // races
  }
  return NULL;
}

int main(void) {
  int seen = 0;
  pthread_t threads[3];
  pthread_create(&threads[0], NULL, head, NULL);
  pthread_create(&threads[1], NULL, link, NULL);
  pthread_create(&threads[2], NULL, tail, &seen);
  for (int index = 0; index < 3; ++index) {
    pthread_join(threads[index], NULL);
  }
  printf("%d\n", seen);
  return 0;
}
