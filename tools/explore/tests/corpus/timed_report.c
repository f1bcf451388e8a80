// A worker adds its report to a tally that main also updates, waiting for
// the lock at most a millisecond; when the lock stays taken that long, it
// waits for it without a deadline. Broken: a report whose timed lock timed
// out is dropped. main checks the tally once the worker is done.
#include <pthread.h>
#include <stdio.h>
#include <time.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int tally;

static void* worker(void* unused) {
  (void)unused;
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_nsec -= 1000000000;
    ++deadline.tv_sec;
  }
  if (pthread_mutex_timedlock(&lock, &deadline) == 0) {
    ++tally;
    pthread_mutex_unlock(&lock);
    return NULL;
  }
  printf("the lock stayed taken\n");
#if !VESK_FIXTURE_BROKEN
  pthread_mutex_lock(&lock);
  ++tally;
  pthread_mutex_unlock(&lock);
#endif
  return NULL;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  pthread_mutex_lock(&lock);
  tally += 10;
  pthread_mutex_unlock(&lock);
  pthread_join(thread, NULL);
  printf("tally %d\n", tally);
  return tally == 11 ? 0 : 1;
}
