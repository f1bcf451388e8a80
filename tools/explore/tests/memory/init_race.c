// A worker takes a mutex that main initialises. Broken: main initialises
// it only after it has started the worker, so the initialisation, a write
// of the whole mutex, races with the lock, which reads it; twin: before.
// Main destroys it once it has joined the worker.
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t mutex;
static int count;

static void* worker(void* unused) {
  pthread_mutex_lock(&mutex);  // races
  ++count;
  pthread_mutex_unlock(&mutex);
  return unused;
}

int main(void) {
  pthread_t thread;
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_init(&mutex, NULL);
  }
  pthread_create(&thread, NULL, worker, NULL);
  if (VESK_FIXTURE_BROKEN) {
    pthread_mutex_init(&mutex, NULL);  // races
  }
  pthread_join(thread, NULL);
  pthread_mutex_destroy(&mutex);
  printf("%d\n", count);
  return 0;
}
