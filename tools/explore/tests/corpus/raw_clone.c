// A thread made with clone(), as a runtime of another language might make
// one, beside one made with pthread_create. The explorer cannot schedule
// it. Broken: the raw thread exists while main goes on (main waits for it
// to say it started, spinning as such code does). Twin: no raw thread.
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

static atomic_int started;

static void* worker(void* unused) { return unused; }

#if VESK_FIXTURE_BROKEN
static int raw(void* unused) {
  (void)unused;
  atomic_store(&started, 1);
  for (;;) {
    pause();
  }
  return 0;
}
#endif

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  pthread_join(thread, NULL);
#if VESK_FIXTURE_BROKEN
  enum { kStack = 64 * 1024 };
  char* stack = malloc(kStack);
  if (stack == NULL || clone(raw, stack + kStack,
                             CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND |
                                 CLONE_THREAD | CLONE_SYSVSEM,
                             NULL) < 0) {
    return 1;
  }
  while (atomic_load(&started) == 0) {
  }
  for (;;) {
  }
#else
  atomic_store(&started, 1);
  return atomic_load(&started) == 1 ? 0 : 1;
#endif
}
