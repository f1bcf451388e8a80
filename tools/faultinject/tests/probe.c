// Makes one kind of call that the injector interposes, and prints what it
// returned:
//
//   vesk_faultinject_probe idle        no interposed call at all
//   vesk_faultinject_probe far-wait    a timed wait whose deadline lies
//                                      centuries ahead, on either clock
//   vesk_faultinject_probe near-wait   a timed wait whose deadline lies
//                                      20 ms ahead, on either clock
//   vesk_faultinject_probe long-sleep  sleep(1), cut short after 50 ms by
//                                      a timer signal
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <sys/time.h>

static void onAlarm(int signal) { (void)signal; }

static int farWait(void) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  // Past any count of nanoseconds that an int64_t holds.
  const struct timespec deadline = {(time_t)(INT64_MAX / 1000000000) * 4,
                                    999999999};
  pthread_mutex_lock(&mutex);
  const int timed = pthread_cond_timedwait(&cond, &mutex, &deadline);
  const int clocked =
      pthread_cond_clockwait(&cond, &mutex, CLOCK_MONOTONIC, &deadline);
  pthread_mutex_unlock(&mutex);
  printf("timedwait %d clockwait %d\n", timed, clocked);
  return 0;
}

static struct timespec inTwentyMs(clockid_t clock) {
  struct timespec deadline;
  clock_gettime(clock, &deadline);
  deadline.tv_nsec += 20000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_nsec -= 1000000000;
    ++deadline.tv_sec;
  }
  return deadline;
}

static int nearWait(void) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  pthread_mutex_lock(&mutex);
  const struct timespec realtime = inTwentyMs(CLOCK_REALTIME);
  const int timed = pthread_cond_timedwait(&cond, &mutex, &realtime);
  const struct timespec monotonic = inTwentyMs(CLOCK_MONOTONIC);
  const int clocked =
      pthread_cond_clockwait(&cond, &mutex, CLOCK_MONOTONIC, &monotonic);
  pthread_mutex_unlock(&mutex);
  printf("timedwait %d clockwait %d\n", timed, clocked);
  return 0;
}

static int longSleep(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = onAlarm;
  sigaction(SIGALRM, &action, NULL);
  const struct itimerval timer = {{0, 0}, {0, 50000}};
  setitimer(ITIMER_REAL, &timer, NULL);
  const unsigned int left = sleep(1);
  printf("sleep left %u\n", left);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "idle") == 0) {
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "far-wait") == 0) {
    return farWait();
  }
  if (argc == 2 && strcmp(argv[1], "near-wait") == 0) {
    return nearWait();
  }
  if (argc == 2 && strcmp(argv[1], "long-sleep") == 0) {
    return longSleep();
  }
  fprintf(stderr,
          "usage: vesk_faultinject_probe idle|far-wait|near-wait|long-sleep\n");
  return 2;
}
