// A POSIX timer with SIGEV_THREAD: glibc runs the notify function in a
// thread of its own, made without pthread_create's public symbol, and the
// main thread waits for it on a condition, or with argument `spin` on an
// atomic flag, which the function sets without an interposed call. The
// explorer cannot schedule that thread: it must say so, not report a
// deadlock, nor that every schedule passed. Twin: a thread made with
// pthread_create notifies instead (joined first where main spins).
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static atomic_int fired;
static int spin;

// A spinning main needs only the flag.
static void notify(void) {
  if (spin) {
    atomic_store(&fired, 1);
    return;
  }
  pthread_mutex_lock(&lock);
  atomic_store(&fired, 1);
  pthread_cond_signal(&changed);
  pthread_mutex_unlock(&lock);
}

#if VESK_FIXTURE_BROKEN
static void expired(union sigval unused) {
  (void)unused;
  notify();
}
#else
static void* worker(void* unused) {
  notify();
  return unused;
}
#endif

int main(int argc, char** argv) {
  spin = argc > 1 && strcmp(argv[1], "spin") == 0;
#if VESK_FIXTURE_BROKEN
  struct sigevent event = {.sigev_notify = SIGEV_THREAD,
                           .sigev_notify_function = expired};
  timer_t timer;
  const struct itimerspec soon = {.it_value = {.tv_nsec = 1000000}};
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 ||
      timer_settime(timer, 0, &soon, NULL) != 0) {
    return 2;
  }
#else
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  if (spin) {
    pthread_join(thread, NULL);
  }
#endif
  if (spin) {
    while (atomic_load(&fired) == 0) {
    }
  } else {
    pthread_mutex_lock(&lock);
    while (atomic_load(&fired) == 0) {
      pthread_cond_wait(&changed, &lock);
    }
    pthread_mutex_unlock(&lock);
  }
#if !VESK_FIXTURE_BROKEN
  if (!spin) {
    pthread_join(thread, NULL);
  }
#endif
  printf("fired\n");
  return 0;
}
