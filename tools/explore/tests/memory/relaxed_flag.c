// Message passing: a worker writes the data and raises a flag; main reads
// the data once it sees the flag. Broken: the flag is relaxed on both
// sides, which orders nothing.
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>

static const memory_order kStore =
    VESK_FIXTURE_BROKEN ? memory_order_relaxed : memory_order_release;
static const memory_order kLoad =
    VESK_FIXTURE_BROKEN ? memory_order_relaxed : memory_order_acquire;
static int data;
static atomic_int flag;

static void* worker(void* unused) {
  (void)unused;
  data = 42;  // races
  atomic_store_explicit(&flag, 1, kStore);
  return NULL;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  int seen = 0;
  if (atomic_load_explicit(&flag, kLoad) == 1) {
    seen = data;  // races
  }
  pthread_join(thread, NULL);
  printf("%d\n", seen);
  return 0;
}
