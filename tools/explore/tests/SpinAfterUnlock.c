// A worker takes and lets go a mutex, then spins, with no call, on a flag
// that main raises under the mutex. Not built with the wrappers, the spin
// is on memory the explorer does not see: the schedule in which the worker
// gets the mutex first shows it, at calls alone as with points after
// releases, and the run is refused rather than taken for one that ends.
#include <pthread.h>
#include <stdatomic.h>

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static atomic_int raised;

static void* worker(void* unused) {
  pthread_mutex_lock(&mutex);
  pthread_mutex_unlock(&mutex);
  while (atomic_load_explicit(&raised, memory_order_relaxed) == 0) {
  }
  return unused;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  pthread_mutex_lock(&mutex);
  atomic_store_explicit(&raised, 1, memory_order_relaxed);
  pthread_mutex_unlock(&mutex);
  pthread_join(thread, NULL);
  return 0;
}
