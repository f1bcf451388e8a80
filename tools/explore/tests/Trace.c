// For --trace: main holds a mutex while the worker tries it (EBUSY) and
// joins it, in the default schedule. trace.sh finds the lines of the calls
// by their text.
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int busy;

static void* worker(void* unused) {
  busy = pthread_mutex_trylock(&lock) != 0;
  return unused;
}

int main(void) {
  pthread_t thread;
  pthread_mutex_lock(&lock);
  pthread_create(&thread, NULL, worker, NULL);
  pthread_join(thread, NULL);
  pthread_mutex_unlock(&lock);
  printf("busy %d\n", busy);
  return 0;
}
