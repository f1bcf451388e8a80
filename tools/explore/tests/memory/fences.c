// Message passing through a relaxed flag, ordered by fences: a release
// fence before the relaxed store, an acquire fence after the relaxed load
// that saw it. Broken: without the fences.
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>

static int data;
static atomic_int flag;

static void* worker(void* unused) {
  (void)unused;
  data = 42;  // races
  if (!VESK_FIXTURE_BROKEN) {
    atomic_thread_fence(memory_order_release);
  }
  atomic_store_explicit(&flag, 1, memory_order_relaxed);
  return NULL;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  int seen = 0;
  if (atomic_load_explicit(&flag, memory_order_relaxed) == 1) {
    if (!VESK_FIXTURE_BROKEN) {
      atomic_thread_fence(memory_order_acquire);
    }
    seen = data;  // races
  }
  pthread_join(thread, NULL);
  printf("%d\n", seen);
  return 0;
}
