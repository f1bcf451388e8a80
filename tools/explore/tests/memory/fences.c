// Message passing through a relaxed flag, ordered by fences: a release
// fence before the relaxed store, an acquire fence after the relaxed load
// that saw it. Broken: 1 without the fences, 2 with the release fence
// alone, 3 with the acquire fence alone.
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>

static const int kReleaseFence =
    VESK_FIXTURE_BROKEN == 0 || VESK_FIXTURE_BROKEN == 2;
static const int kAcquireFence =
    VESK_FIXTURE_BROKEN == 0 || VESK_FIXTURE_BROKEN == 3;
static int data;
static atomic_int flag;

static void* worker(void* unused) {
  (void)unused;
  data = 42;  // races
  if (kReleaseFence) {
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
    if (kAcquireFence) {
      atomic_thread_fence(memory_order_acquire);
    }
    seen = data;  // races
  }
  pthread_join(thread, NULL);
  printf("%d\n", seen);
  return 0;
}
