// A load that reads an older store is ordered by that store's release
// alone: main reads the data once it sees the flag at 1, which the writer
// released after the data; another thread's relaxed store of 2 may come
// after it in modification order. Under --model rc11 main may read 1 after
// that store, and the data is no race.
#include <assert.h>
#include <pthread.h>
#include <stdatomic.h>

static int data;
static atomic_int flag;

static void* writer(void* unused) {
  (void)unused;
  data = 42;
  atomic_store_explicit(&flag, 1, memory_order_release);
  return NULL;
}

static void* other(void* unused) {
  (void)unused;
  atomic_store_explicit(&flag, 2, memory_order_relaxed);
  return NULL;
}

int main(void) {
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, writer, NULL);
  pthread_create(&threads[1], NULL, other, NULL);
  if (atomic_load_explicit(&flag, memory_order_acquire) == 1) {
    assert(data == 42);
  }
  pthread_join(threads[0], NULL);
  pthread_join(threads[1], NULL);
  return 0;
}
