// For --trace: main holds a mutex while the worker tries it (EBUSY),
// waits on a condition that nobody signals until the wait times out
// (ETIMEDOUT), and posts a semaphore that main then takes; main joins it.
// All in the default schedule. trace.sh finds the lines of the calls by
// their text.
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <time.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int busy;
static sem_t done;
static pthread_mutex_t quietLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t quiet = PTHREAD_COND_INITIALIZER;
static int timedOut;

static void* worker(void* unused) {
  busy = pthread_mutex_trylock(&lock) != 0;
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 1;
  pthread_mutex_lock(&quietLock);
  timedOut = pthread_cond_timedwait(&quiet, &quietLock, &deadline) != 0;
  pthread_mutex_unlock(&quietLock);
  sem_post(&done);
  return unused;
}

int main(void) {
  pthread_t thread;
  sem_init(&done, 0, 0);
  pthread_mutex_lock(&lock);
  pthread_create(&thread, NULL, worker, NULL);
  pthread_join(thread, NULL);
  sem_wait(&done);
  pthread_mutex_unlock(&lock);
  printf("busy %d, timed out %d\n", busy, timedOut);
  return 0;
}
