// A supervisor waits for a worker with pthread_timedjoin_np, a second at a
// time, reporting the worker's progress between tries, as a service's
// shutdown does. Broken: it tests the answer the way of calls that return
// -1 and set errno, so a time-out reads as the join done and it takes the
// worker's total before the worker has finished: status 1.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int progress;
static int total;

static void* worker(void* unused) {
  (void)unused;
  for (int step = 1; step <= 3; ++step) {
    usleep(100000);
    pthread_mutex_lock(&lock);
    progress = step;
    total += step;
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  for (;;) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    ++deadline.tv_sec;
    const int answer = pthread_timedjoin_np(thread, NULL, &deadline);
#if VESK_FIXTURE_BROKEN
    if (answer != -1) {
      break;
    }
#else
    if (answer == 0) {
      break;
    }
    if (answer != ETIMEDOUT) {
      return 2;
    }
#endif
    pthread_mutex_lock(&lock);
    printf("progress %d of 3\n", progress);
    pthread_mutex_unlock(&lock);
  }
  pthread_mutex_lock(&lock);
  const int done = total;
  pthread_mutex_unlock(&lock);
  printf("total %d\n", done);
  return done == 6 ? 0 : 1;
}
