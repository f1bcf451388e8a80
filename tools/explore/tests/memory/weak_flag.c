// Message passing through atomics alone: a worker stores the data, then
// raises a flag; main, once it sees the flag up, reads the data and
// asserts it is there. Broken, the flag is relaxed on both sides: under
// --model rc11 main may see the flag and an old value of the data, which no
// sequentially consistent run shows. The twin releases and acquires it.
#include <assert.h>
#include <pthread.h>
#include <stdatomic.h>

static atomic_int data;
static atomic_int flag;

static void* worker(void* unused) {
  (void)unused;
  atomic_store_explicit(&data, 42, memory_order_relaxed);
  atomic_store_explicit(
      &flag, 1,
      VESK_FIXTURE_BROKEN ? memory_order_relaxed : memory_order_release);
  return NULL;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (atomic_load_explicit(&flag, VESK_FIXTURE_BROKEN ? memory_order_relaxed
                                                      : memory_order_acquire)) {
    assert(atomic_load_explicit(&data, memory_order_relaxed) == 42);
  }
  pthread_join(thread, NULL);
  return 0;
}
