// A thread that releases an object (argv[1]: rwlock, spin, sem, once,
// barrier) sets `after` just after, with no call in between; another thread
// that gets the object then reads it. The explorer makes a point right
// after each release, so some schedule lets the other thread see `after`
// still 0: that run exits with status 1.
#include <pthread.h>
#include <semaphore.h>
#include <string.h>

static pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
static pthread_spinlock_t spin;
static sem_t sem;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static pthread_t onceRunner;
static pthread_barrier_t barrier;
static const char* kind;
static int after;
static int seenEarly;

static int is(const char* name) { return strcmp(kind, name) == 0; }

static void lock(void) {
  if (is("rwlock")) {
    pthread_rwlock_wrlock(&rwlock);
  } else if (is("spin")) {
    pthread_spin_lock(&spin);
  } else if (is("sem")) {
    sem_wait(&sem);
  }
}

static void unlock(void) {
  if (is("rwlock")) {
    pthread_rwlock_unlock(&rwlock);
  } else if (is("spin")) {
    pthread_spin_unlock(&spin);
  } else if (is("sem")) {
    sem_post(&sem);
  }
}

static void runOnce(void) { onceRunner = pthread_self(); }

// Once and barrier: both threads meet there, and the one that releases
// the other (the once's runner, the barrier's serial thread) sets `after`.
static void meet(void) {
  int released = 0;
  if (is("once")) {
    pthread_once(&once, runOnce);
    released = pthread_equal(onceRunner, pthread_self());
  } else {
    // Not `== PTHREAD_BARRIER_SERIAL_THREAD`, which clang-tidy takes for a
    // negative value that the call never returns: the others get 0.
    released = pthread_barrier_wait(&barrier) != 0;
  }
  if (released) {
    after = 1;
  } else {
    seenEarly = after == 0;
  }
}

static void* other(void* arg) {
  (void)arg;
  if (is("once") || is("barrier")) {
    meet();
  } else {
    lock();
    seenEarly = after == 0;
    unlock();
  }
  return NULL;
}

int main(int argc, char** argv) {
  kind = argc > 1 ? argv[1] : "";
  pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
  sem_init(&sem, 0, 1);
  pthread_barrier_init(&barrier, NULL, 2);
  if (is("once") || is("barrier")) {
    pthread_t thread;
    pthread_create(&thread, NULL, other, NULL);
    meet();
    pthread_join(thread, NULL);
  } else {
    lock();
    pthread_t thread;
    pthread_create(&thread, NULL, other, NULL);
    unlock();
    after = 1;
    pthread_join(thread, NULL);
  }
  return seenEarly;
}
