// The library of library_init.c: its constructor calls, before main, the
// functions a library's set-up is likely to call.
#define _GNU_SOURCE
#include <sched.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <linux/futex.h>
#include <sys/syscall.h>

#include "library_init.h"

// Has no static initialiser: it becomes usable only once libraryInit has run makeLock.
static pthread_mutex_t lock;
static pthread_mutex_t setUp = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ready = PTHREAD_COND_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static int failures;
static int helped;

static void makeLock(void) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // With this type, a relock by the holder returns EDEADLK instead of hanging.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  failures += pthread_mutex_init(&lock, &attr) != 0;
  pthread_mutexattr_destroy(&attr);
}

static void* helper(void* unused) {
  pthread_mutex_lock(&setUp);
  helped = 1;
  pthread_cond_signal(&ready);
  pthread_mutex_unlock(&setUp);
  return unused;
}

__attribute__((constructor)) static void libraryInit(void) {
  struct timespec now;
  failures += clock_gettime(CLOCK_MONOTONIC, &now) != 0;
  failures += pthread_once(&once, makeLock) != 0;
  failures += pthread_mutex_lock(&setUp) != 0;
  failures += pthread_cond_signal(&ready) != 0;
  // Must come before the join below: helper takes setUp too, and would block for good.
  failures += pthread_mutex_unlock(&setUp) != 0;
  failures += sched_yield() != 0;
  int word = 0;
  // FUTEX_WAKE returns how many waiters it woke; nothing waits on this local word, so success is
  // 0, and -1 counts as a failure.
  failures +=
      syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0) != 0;
  pthread_t thread;
  // The join orders helper's write before the unlocked read of helped; if creation fails, || skips
  // the join on an unset thread.
  if (pthread_create(&thread, NULL, helper, NULL) != 0 ||
      pthread_join(thread, NULL) != 0 || !helped) {
    ++failures;
  }
  // printf returns the characters written, negative on error, hence <= 0 here.
  failures += printf("library set up\n") <= 0;
  fflush(stdout);
}

pthread_mutex_t* libraryLock(void) { return &lock; }

int libraryInitFailures(void) { return failures; }
