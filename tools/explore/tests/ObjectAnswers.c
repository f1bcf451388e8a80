// What the emulated rwlocks, semaphores, barriers, spin locks and once
// controls answer, as glibc does: run alone, then under vesk-explore. Each
// answer that differs prints a line and fails the exit status.
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <time.h>

// Becomes the exit status of main, so one differing answer is enough to fail the run, while later
// checks still go on and print.
static int wrong;

static void expect(const char* what, int got, int want) {
  if (got != want) {
    printf("%s: %d, expected %d\n", what, got, want);
    wrong = 1;
  }
}

// Initialised before main: the runs inherit them.
static sem_t early;
static pthread_barrier_t earlyBarrier;
static pthread_once_t earlyOnce = PTHREAD_ONCE_INIT;
// Shared by both once controls: `earlyOnce` adds one before main and `once` adds one later, hence
// the 2 expected at the end.
static int onceRuns;

static void countRun(void) { ++onceRuns; }

// Leaves state for main's checks to find: `early` at 1 (2 less one wait), a barrier for a single
// thread, and a once control already used up.
__attribute__((constructor)) static void beforeMain(void) {
  sem_init(&early, 0, 2);
  sem_wait(&early);
  pthread_barrier_init(&earlyBarrier, NULL, 1);
  pthread_once(&earlyOnce, countRun);
}

// A deadline that passes, alone, in a twentieth of a second.
static struct timespec soon(clockid_t clock) {
  struct timespec time;
  clock_gettime(clock, &time);
  time.tv_nsec += 50000000L;
  // Carries into the seconds, since timed waits reject nanoseconds of a full second or more:
  // 980000000 + 50000000 becomes one second more and 30000000.
  if (time.tv_nsec >= 1000000000L) {
    time.tv_nsec -= 1000000000L;
    ++time.tv_sec;
  }
  return time;
}

static pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;

// Runs while the caller holds the lock for reading, twice. The read lock taken here is given back
// first, so the timed write lock waits on the caller's holds alone.
static void* tryWhileRead(void* unused) {
  (void)unused;
  expect("trywrlock of a read lock", pthread_rwlock_trywrlock(&rwlock), EBUSY);
  expect("tryrdlock of a read lock", pthread_rwlock_tryrdlock(&rwlock), 0);
  pthread_rwlock_unlock(&rwlock);
  const struct timespec deadline = soon(CLOCK_REALTIME);
  expect("timedwrlock of a read lock",
         pthread_rwlock_timedwrlock(&rwlock, &deadline), ETIMEDOUT);
  return NULL;
}

// Needs a thread other than the writer, which would get EDEADLK from a blocking read lock instead
// of a timeout.
static void* tryWhileWritten(void* unused) {
  (void)unused;
  expect("tryrdlock of a write lock", pthread_rwlock_tryrdlock(&rwlock), EBUSY);
  const struct timespec deadline = soon(CLOCK_MONOTONIC);
  expect("clockrdlock of a write lock",
         pthread_rwlock_clockrdlock(&rwlock, CLOCK_MONOTONIC, &deadline),
         ETIMEDOUT);
  return NULL;
}

// Joins before returning, so the caller's locks stay held for the whole of the body and the two
// never call `expect` at once.
static void inThread(void* (*body)(void*)) {
  pthread_t thread;
  pthread_create(&thread, NULL, body, NULL);
  pthread_join(thread, NULL);
}

static void rwlocks(void) {
  expect("rdlock", pthread_rwlock_rdlock(&rwlock), 0);
  expect("rdlock again", pthread_rwlock_rdlock(&rwlock), 0);
  inThread(tryWhileRead);
  // One unlock for each rdlock above; with a read hold left, the wrlock below could not succeed.
  pthread_rwlock_unlock(&rwlock);
  pthread_rwlock_unlock(&rwlock);
  expect("wrlock", pthread_rwlock_wrlock(&rwlock), 0);
  expect("wrlock by the writer", pthread_rwlock_wrlock(&rwlock), EDEADLK);
  expect("rdlock by the writer", pthread_rwlock_rdlock(&rwlock), EDEADLK);
  inThread(tryWhileWritten);
  // The two EDEADLK answers took no hold, so a single unlock frees the lock, as the trywrlock that
  // follows confirms.
  expect("unlock", pthread_rwlock_unlock(&rwlock), 0);
  expect("trywrlock of a free lock", pthread_rwlock_trywrlock(&rwlock), 0);
  pthread_rwlock_unlock(&rwlock);
}

// Semaphore calls return -1 and set errno, where the pthread calls return the error itself; this
// brings both to the form `expect` compares.
static int semAnswer(int result) { return result == 0 ? 0 : errno; }

static void semaphores(void) {
  int value = -1;
  sem_getvalue(&early, &value);
  expect("value of a semaphore made before main", value, 1);
  sem_t sem;
  // The sum is done in unsigned, as adding 1 to the largest int would overflow. The refused call
  // leaves `sem` unusable until the next sem_init.
  expect("sem_init past SEM_VALUE_MAX",
         semAnswer(sem_init(&sem, 0, (unsigned)SEM_VALUE_MAX + 1U)), EINVAL);
  sem_init(&sem, 0, 1);
  expect("trywait of 1", semAnswer(sem_trywait(&sem)), 0);
  expect("trywait of 0", semAnswer(sem_trywait(&sem)), EAGAIN);
  struct timespec deadline = soon(CLOCK_REALTIME);
  expect("timedwait of 0", semAnswer(sem_timedwait(&sem, &deadline)),
         ETIMEDOUT);
  deadline = soon(CLOCK_MONOTONIC);
  expect("clockwait of 0",
         semAnswer(sem_clockwait(&sem, CLOCK_MONOTONIC, &deadline)), ETIMEDOUT);
  sem_post(&sem);
  sem_post(&sem);
  sem_getvalue(&sem, &value);
  // Exactly 2 also shows that the failed and timed-out waits took nothing from the count.
  expect("value after two posts", value, 2);
  sem_destroy(&sem);
  sem_init(&sem, 0, SEM_VALUE_MAX);
  expect("post at SEM_VALUE_MAX", semAnswer(sem_post(&sem)), EOVERFLOW);
  sem_destroy(&sem);
}

static pthread_barrier_t barrier;

// clang-tidy takes pthread_barrier_wait for a call that returns no
// negative value, but PTHREAD_BARRIER_SERIAL_THREAD is -1.
static int isSerial(int result) {
  return result == PTHREAD_BARRIER_SERIAL_THREAD;
}

static pthread_once_t once = PTHREAD_ONCE_INIT;
static int serial;

// Run by three threads, as many as the barrier counts. Each round names one of them serial, so two
// rounds on the same barrier give 2.
static void* atBarrier(void* unused) {
  (void)unused;
  pthread_once(&once, countRun);
  serial += isSerial(pthread_barrier_wait(&barrier));
  serial += isSerial(pthread_barrier_wait(&barrier));
  return NULL;
}

static void barriersAndOnce(void) {
  expect("barrier of 0", pthread_barrier_init(&barrier, NULL, 0), EINVAL);
  pthread_barrier_init(&barrier, NULL, 3);
  pthread_t threads[2];
  for (int index = 0; index < 2; ++index) {
    pthread_create(&threads[index], NULL, atBarrier, NULL);
  }
  // Main is the third party; without it the two threads would never leave the first wait.
  atBarrier(NULL);
  for (int index = 0; index < 2; ++index) {
    pthread_join(threads[index], NULL);
  }
  expect("serial threads in two rounds", serial, 2);
  pthread_barrier_destroy(&barrier);
  expect("barrier made before main",
         isSerial(pthread_barrier_wait(&earlyBarrier)), 1);
  // The control was used before main, so this call must not run the routine again.
  pthread_once(&earlyOnce, countRun);
  expect("once routines run", onceRuns, 2);
}

static void spinLocks(void) {
  pthread_spinlock_t lock;
  pthread_spin_init(&lock, PTHREAD_PROCESS_PRIVATE);
  expect("spin trylock", pthread_spin_trylock(&lock), 0);
  // The holder itself tries again: trylock answers at once, where pthread_spin_lock would spin on
  // its own lock.
  expect("spin trylock of a held lock", pthread_spin_trylock(&lock), EBUSY);
  pthread_spin_unlock(&lock);
  expect("spin lock", pthread_spin_lock(&lock), 0);
  pthread_spin_unlock(&lock);
  pthread_spin_destroy(&lock);
}

int main(void) {
  rwlocks();
  semaphores();
  barriersAndOnce();
  spinLocks();
  return wrong;
}
