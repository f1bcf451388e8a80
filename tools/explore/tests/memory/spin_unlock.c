// Two threads add to a counter under a test-and-test-and-set spin lock:
// the counter is read and written back, relaxed, under the lock, and main
// asserts both additions. Broken, the unlock is a relaxed store: the next
// holder may read the counter from before the last holder's write, and an
// addition is lost. The twin's unlock releases.
#include <assert.h>
#include <pthread.h>
#include <stdatomic.h>

static atomic_int locked;
static atomic_int counter;

static void lock(void) {
  while (atomic_load_explicit(&locked, memory_order_relaxed) ||
         atomic_exchange_explicit(&locked, 1, memory_order_acquire)) {
  }
}

static void unlock(void) {
  atomic_store_explicit(
      &locked, 0,
      VESK_FIXTURE_BROKEN ? memory_order_relaxed : memory_order_release);
}

static void* add(void* unused) {
  (void)unused;
  lock();
  atomic_store_explicit(
      &counter, atomic_load_explicit(&counter, memory_order_relaxed) + 1,
      memory_order_relaxed);
  unlock();
  return NULL;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, add, NULL);
  add(NULL);
  pthread_join(thread, NULL);
  assert(atomic_load_explicit(&counter, memory_order_relaxed) == 2);
  return 0;
}
