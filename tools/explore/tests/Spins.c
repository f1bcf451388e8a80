// A worker spins until main lets a mutex go, in the way argv[1] names:
//   yield      sched_yield until an atomic flag is set (main sets it
//              once it has unlocked);
//   trylock    pthread_mutex_trylock alone;
//   timedlock  pthread_mutex_timedlock with a deadline 1 ms ahead.
// Each turn of the spin is a yield. Main first sleeps for 10 ms, which
// passes while the worker spins. VESK_SPINS_FOREVER 0: main unlocks, then
// joins. 1: main joins while it holds the mutex, and the worker spins for
// good.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static atomic_int released;
static const char* kind;

static void* worker(void* unused) {
  if (strcmp(kind, "yield") == 0) {
    while (atomic_load(&released) == 0) {
      sched_yield();
    }
  } else if (strcmp(kind, "trylock") == 0) {
    while (pthread_mutex_trylock(&mutex) == EBUSY) {
    }
    pthread_mutex_unlock(&mutex);
  } else {
    for (;;) {
      struct timespec deadline;
      clock_gettime(CLOCK_REALTIME, &deadline);
      deadline.tv_nsec += 1000000;
      if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_nsec -= 1000000000;
        ++deadline.tv_sec;
      }
      if (pthread_mutex_timedlock(&mutex, &deadline) == 0) {
        break;
      }
    }
    pthread_mutex_unlock(&mutex);
  }
  return unused;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s yield|trylock|timedlock\n", argv[0]);
    return 2;
  }
  kind = argv[1];
  pthread_mutex_lock(&mutex);
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  usleep(10000);
#if !VESK_SPINS_FOREVER
  pthread_mutex_unlock(&mutex);
  atomic_store(&released, 1);
#endif
  pthread_join(thread, NULL);
#if VESK_SPINS_FOREVER
  pthread_mutex_unlock(&mutex);
#endif
  return 0;
}
