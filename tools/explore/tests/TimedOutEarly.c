// Main waits up to an hour for the worker's flag and ends with status 1 if
// the wait times out; the worker sets the flag at once. Every run passes,
// unless a timed wait may time out before the notify arrives, as it can on
// a slow system.
#include <errno.h>
#include <pthread.h>
#include <time.h>

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t set = PTHREAD_COND_INITIALIZER;
static int flag;

static void* worker(void* arg) {
  pthread_mutex_lock(&mutex);
  flag = 1;
  pthread_cond_signal(&set);
  pthread_mutex_unlock(&mutex);
  return arg;
}

int main(void) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 3600;
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  int status = 0;
  pthread_mutex_lock(&mutex);
  while (!flag && status == 0) {
    if (pthread_cond_timedwait(&set, &mutex, &deadline) == ETIMEDOUT) {
      status = 1;
    }
  }
  pthread_mutex_unlock(&mutex);
  pthread_join(thread, NULL);
  return status;
}
