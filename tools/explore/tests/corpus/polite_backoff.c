// Two threads each need both locks, and take them in opposite orders.
// Each politely yields once it has its first lock, to let the other get
// through first; to avoid a deadlock, a thread that then finds its second
// lock taken lets its first one go, yields and starts again. Broken: both
// back off, so they can keep stepping aside for each other for good.
// Twin: only the second thread backs off; the first waits for its second
// lock.
#include <pthread.h>
#include <sched.h>
#include <stdio.h>

static pthread_mutex_t locks[2] = {PTHREAD_MUTEX_INITIALIZER,
                                   PTHREAD_MUTEX_INITIALIZER};
static int uses;

static void both(int first, int politely) {
  for (;;) {
    pthread_mutex_lock(&locks[first]);
    sched_yield();
    if (!politely) {
      pthread_mutex_lock(&locks[1 - first]);
      break;
    }
    if (pthread_mutex_trylock(&locks[1 - first]) == 0) {
      break;
    }
    pthread_mutex_unlock(&locks[first]);
    sched_yield();
  }
  ++uses;
  pthread_mutex_unlock(&locks[1 - first]);
  pthread_mutex_unlock(&locks[first]);
}

static void* other(void* unused) {
  both(1, 1);
  return unused;
}

int main(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, other, NULL);
  both(0, VESK_FIXTURE_BROKEN);
  pthread_join(thread, NULL);
  printf("uses=%d\n", uses);
  return uses == 2 ? 0 : 1;
}
