// Main fills a value after it has started a worker and tries to join it
// before it has run; the worker, once a cancellation point has passed,
// reads the value. The try that fails orders nothing: the race shows in
// the first schedule, where main's try comes first.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>

static int value;

static void* worker(void* unused) {
  pthread_testcancel();
  printf("%d\n", value);  // races
  return unused;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  value = 42;  // races
  while (pthread_tryjoin_np(thread, NULL) == EBUSY) {
    sched_yield();
  }
  return 0;
}
