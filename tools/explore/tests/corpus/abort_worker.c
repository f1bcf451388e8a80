// main starts a worker on a service, then shuts the service down and
// returns; a worker that finds the service shut aborts. Twin: main joins
// the worker before the shutdown. Broken: it does not, and the worker may
// run between the shutdown and the end of the process. With
// VESK_QUICK_EXIT, main ends the program with quick_exit(0) in place of
// its return.
#include <pthread.h>
#include <stdlib.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int shut;

static void* worker(void* arg) {
  pthread_mutex_lock(&lock);
  if (shut) {
    abort();
  }
  pthread_mutex_unlock(&lock);
  return arg;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
#if !VESK_FIXTURE_BROKEN
  pthread_join(thread, NULL);
#endif
  pthread_mutex_lock(&lock);
  shut = 1;
  pthread_mutex_unlock(&lock);
#if VESK_QUICK_EXIT
  quick_exit(0);
#else
  return 0;
#endif
}
