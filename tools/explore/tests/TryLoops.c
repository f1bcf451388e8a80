// A worker spins until main lets go of an object, by the failing call that
// argv[1] names: spin-trylock, tryrdlock or trywrlock (of a rwlock main
// holds for writing or reading), timedwrlock (1 ms ahead), trywait or
// timedwait (of a semaphore at 0 that main posts). Each failure is a
// yield. Main first sleeps for 10 ms, then lets go and joins; with argv[2]
// `forever` it joins without letting go, and the worker spins for good.
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static pthread_spinlock_t spin;
static pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
static sem_t sem;
static const char* kind;

static int is(const char* name) { return strcmp(kind, name) == 0; }

static struct timespec inOneMillisecond(void) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_nsec -= 1000000000;
    ++deadline.tv_sec;
  }
  return deadline;
}

// Once: whether the worker got the object.
static int attempt(void) {
  if (is("spin-trylock")) {
    return pthread_spin_trylock(&spin) == 0;
  }
  if (is("tryrdlock")) {
    return pthread_rwlock_tryrdlock(&rwlock) == 0;
  }
  if (is("trywrlock")) {
    return pthread_rwlock_trywrlock(&rwlock) == 0;
  }
  const struct timespec deadline = inOneMillisecond();
  if (is("timedwrlock")) {
    return pthread_rwlock_timedwrlock(&rwlock, &deadline) == 0;
  }
  if (is("trywait")) {
    return sem_trywait(&sem) == 0;
  }
  return sem_timedwait(&sem, &deadline) == 0;
}

static void* worker(void* unused) {
  while (!attempt()) {
  }
  if (is("spin-trylock")) {
    pthread_spin_unlock(&spin);
  } else if (!is("trywait") && !is("timedwait")) {
    pthread_rwlock_unlock(&rwlock);
  }
  return unused;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s KIND [forever]\n", argv[0]);
    return 2;
  }
  kind = argv[1];
  const int forever = argc > 2 && strcmp(argv[2], "forever") == 0;
  pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
  sem_init(&sem, 0, 0);
  if (is("spin-trylock")) {
    pthread_spin_lock(&spin);
  } else if (is("trywrlock")) {
    pthread_rwlock_rdlock(&rwlock);
  } else if (!is("trywait") && !is("timedwait")) {
    pthread_rwlock_wrlock(&rwlock);
  }
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  usleep(10000);
  if (!forever) {
    if (is("spin-trylock")) {
      pthread_spin_unlock(&spin);
    } else if (is("trywait") || is("timedwait")) {
      sem_post(&sem);
    } else {
      pthread_rwlock_unlock(&rwlock);
    }
  }
  pthread_join(thread, NULL);
  return 0;
}
