// A waiter gives a notifier ten seconds on the monotonic clock, as a
// condition made with pthread_condattr_setclock(CLOCK_MONOTONIC) measures
// them; a time-out is an error. Explored without preemptions (no time-out
// comes early, as a slow system could have it), the notify always comes in
// time. Broken: the notifier signals but forgets to set the flag, so the
// waiter waits again and times out.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed;
static int ready;

static void* notifier(void* unused) {
  pthread_mutex_lock(&lock);
  ready = !VESK_FIXTURE_BROKEN;
  pthread_cond_signal(&changed);
  pthread_mutex_unlock(&lock);
  return unused;
}

int main(void) {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&changed, &attributes);
  pthread_condattr_destroy(&attributes);
  pthread_t thread;
  pthread_create(&thread, NULL, notifier, NULL);
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 10;
  int result = 0;
  pthread_mutex_lock(&lock);
  while (!ready && result == 0) {
    result = pthread_cond_timedwait(&changed, &lock, &deadline);
  }
  pthread_mutex_unlock(&lock);
  pthread_join(thread, NULL);
  pthread_cond_destroy(&changed);
  printf("%s\n", result == ETIMEDOUT ? "timed out" : "notified");
  return result == 0 ? 0 : 1;
}
