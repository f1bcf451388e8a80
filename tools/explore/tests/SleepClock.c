// One thread sleeps a second; another reads the clock under a lock and
// exits with status 1 if the second has passed. The sleep ends early only
// as a choice, so only a schedule that times it out before the read fails.
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct timespec start;

static void* sleeper(void* unused) {
  (void)unused;
  sleep(1);
  return NULL;
}

static void* reader(void* unused) {
  (void)unused;
  struct timespec seen;
  pthread_mutex_lock(&lock);
  clock_gettime(CLOCK_MONOTONIC, &seen);
  pthread_mutex_unlock(&lock);
  if (seen.tv_sec - start.tv_sec >= 1) {
    exit(1);
  }
  return NULL;
}

int main(void) {
  clock_gettime(CLOCK_MONOTONIC, &start);
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, sleeper, NULL);
  pthread_create(&threads[1], NULL, reader, NULL);
  pthread_join(threads[0], NULL);
  pthread_join(threads[1], NULL);
  return 0;
}
