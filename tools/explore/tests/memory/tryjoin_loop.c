// A worker fills a value and ends; main tries to join it until a try
// succeeds, yielding in between, and then reads the value, which the
// successful try orders after all the worker did. Broken: main reads the
// value after a try that failed, which orders nothing.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>

static int value;

static void* worker(void* unused) {
  value = 42;  // races
  return unused;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  int seen = 0;
  while (pthread_tryjoin_np(thread, NULL) == EBUSY) {
    if (VESK_FIXTURE_BROKEN) {
      seen = value;  // races
    }
    sched_yield();
  }
  printf("%d %d\n", value, seen);
  return 0;
}
