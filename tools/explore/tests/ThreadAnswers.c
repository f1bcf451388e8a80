// What pthread_tryjoin_np, _timedjoin_np and _clockjoin_np, robust mutexes
// and cancellation answer, as glibc does: one case per run, named by
// argv[1], run alone and under vesk-explore. Each answer that differs
// prints a line and fails the exit status.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <threads.h>
#include <time.h>
#include <unistd.h>

// Set by expect and not cleared again, so one wrong answer fails the run while the checks after it
// still go on. Workers may set it too, and main reads it after joining them.
static int wrong;

// Takes longs so that error numbers, counts and the 0 or 1 of a comparison go through the same
// check.
static void expect(const char* what, long got, long want) {
  if (got != want) {
    printf("%s: %ld, expected %ld\n", what, got, want);
    wrong = 1;
  }
}

// A deadline on `clock`, `ns` from now.
static struct timespec after(clockid_t clock, long ns) {
  struct timespec time;
  clock_gettime(clock, &time);
  // Adds the part of ns below a second first, because the carry is taken from the sum. With
  // tv_nsec at 995000000 and ns at 20000000 the sum is 1015000000: one second is carried and
  // 15000000 stays. The carry has to come before the remainder is cut off.
  time.tv_nsec += ns % 1000000000L;
  time.tv_sec += ns / 1000000000L + time.tv_nsec / 1000000000L;
  time.tv_nsec %= 1000000000L;
  return time;
}

// Holds workers back until the case lets one go. Each post frees one sem_wait, so a case must post
// once for each worker it wants released.
static sem_t go;

// Hands its argument back as the thread's result, so that a join can be checked for passing on
// that very pointer.
static void* waitForGo(void* result) {
  sem_wait(&go);
  return result;
}

static pthread_t started(void* (*body)(void*), void* argument) {
  pthread_t thread;
  pthread_create(&thread, NULL, body, argument);
  return thread;
}

static void tryjoin(void) {
  static int value;
  const pthread_t thread = started(waitForGo, &value);
  void* result = NULL;
  expect("tryjoin of a waiting thread", pthread_tryjoin_np(thread, &result),
         EBUSY);
  // The caller is still running, so this is EBUSY like any thread that has not ended; the timed
  // join answers EDEADLK for the same mistake.
  expect("tryjoin of itself", pthread_tryjoin_np(pthread_self(), NULL), EBUSY);
  sem_post(&go);
  int answer = 0;
  // The post only lets the worker go on, it may not have ended yet, so EBUSY is retried. The call
  // that answers 0 has joined the thread, which must not be joined again.
  while ((answer = pthread_tryjoin_np(thread, &result)) == EBUSY) {
    sched_yield();
  }
  expect("tryjoin of an ended thread", answer, 0);
  expect("its result", result == &value, 1);
}

static void timedjoin(void) {
  static int value;
  pthread_t thread = started(waitForGo, &value);
  // Go is not posted until the checks below are done, so the thread cannot end and a 20 ms
  // deadline can only run out.
  struct timespec deadline = after(CLOCK_REALTIME, 20000000L);
  expect("timedjoin of a waiting thread",
         pthread_timedjoin_np(thread, NULL, &deadline), ETIMEDOUT);
  deadline = after(CLOCK_MONOTONIC, 20000000L);
  expect("clockjoin of a waiting thread",
         pthread_clockjoin_np(thread, NULL, CLOCK_MONOTONIC, &deadline),
         ETIMEDOUT);
  const struct timespec past = {0, 0};
  expect("timedjoin, deadline passed",
         pthread_timedjoin_np(thread, NULL, &past), ETIMEDOUT);
  // The clock is refused before the deadline counts: the same past time gave ETIMEDOUT above.
  expect("clockjoin on another clock",
         pthread_clockjoin_np(thread, NULL, CLOCK_PROCESS_CPUTIME_ID, &past),
         EINVAL);
  expect("timedjoin of itself",
         pthread_timedjoin_np(pthread_self(), NULL, &past), EDEADLK);
  sem_post(&go);
  void* result = NULL;
  int answer = 0;
  do {
    // The deadline is absolute, so each attempt needs a new one; with the old one kept, every
    // attempt after the first timeout would time out at once.
    deadline = after(CLOCK_REALTIME, 10L * 1000000000L);
    answer = pthread_timedjoin_np(thread, &result, &deadline);
  } while (answer == ETIMEDOUT);
  expect("timedjoin of a thread that ends", answer, 0);
  expect("its result", result == &value, 1);
  // The first thread is already joined, so the join without a deadline needs another one.
  thread = started(waitForGo, &value);
  sem_post(&go);
  expect("clockjoin without a deadline",
         pthread_clockjoin_np(thread, &result, CLOCK_MONOTONIC, NULL), 0);
}

static pthread_mutex_t robustMutex;

// Called again only after the mutex was destroyed, since initialising a live mutex is undefined.
static void makeRobust(int type) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, type);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&robustMutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

static void* lockAndEnd(void* unused) {
  (void)unused;
  // The thread ends without unlocking, which is what leaves the mutex to the next locker with
  // EOWNERDEAD.
  pthread_mutex_lock(&robustMutex);
  return NULL;
}

static sem_t ready;

static void* lockWaitAndEnd(void* unused) {
  (void)unused;
  pthread_mutex_lock(&robustMutex);
  // Posted after the lock, so whoever waits for ready knows that the mutex is held.
  sem_post(&ready);
  sem_wait(&go);
  return NULL;
}

static int waiterAnswer;

static void* lockRobust(void* unused) {
  (void)unused;
  // On EOWNERDEAD this thread owns the mutex, and it too ends without making it consistent or
  // unlocking it. The next locker is therefore told EOWNERDEAD again.
  waiterAnswer = pthread_mutex_lock(&robustMutex);
  return NULL;
}

// Joins before returning, so the holder has ended by the time the caller tries the mutex.
static void endHolding(void) { pthread_join(started(lockAndEnd, NULL), NULL); }

static void robust(void) {
  makeRobust(PTHREAD_MUTEX_NORMAL);
  expect("consistent of a consistent mutex",
         pthread_mutex_consistent(&robustMutex), EINVAL);
  endHolding();
  // The holder's death is only noticed by the next lock. Until a caller has been given EOWNERDEAD
  // there is nothing to make consistent.
  expect("consistent before the lock", pthread_mutex_consistent(&robustMutex),
         EINVAL);
  expect("lock after its holder ended", pthread_mutex_lock(&robustMutex),
         EOWNERDEAD);
  // EOWNERDEAD came with the lock held, so this must be done before the unlock to keep the mutex
  // usable.
  expect("consistent", pthread_mutex_consistent(&robustMutex), 0);
  expect("unlock", pthread_mutex_unlock(&robustMutex), 0);
  expect("lock once consistent", pthread_mutex_lock(&robustMutex), 0);
  pthread_mutex_unlock(&robustMutex);
  expect("unlock of a free robust mutex", pthread_mutex_unlock(&robustMutex),
         EPERM);

  endHolding();
  expect("trylock after its holder ended", pthread_mutex_trylock(&robustMutex),
         EOWNERDEAD);
  // Unlocked without pthread_mutex_consistent, the mutex is lost for good: each later lock fails,
  // and only destroying it is left.
  pthread_mutex_unlock(&robustMutex);
  expect("lock once unrecoverable", pthread_mutex_lock(&robustMutex),
         ENOTRECOVERABLE);
  expect("trylock once unrecoverable", pthread_mutex_trylock(&robustMutex),
         ENOTRECOVERABLE);
  pthread_mutex_destroy(&robustMutex);

  // A thread already waiting when the holder ends gets the lock.
  makeRobust(PTHREAD_MUTEX_RECURSIVE);
  const pthread_t holder = started(lockWaitAndEnd, NULL);
  sem_wait(&ready);
  const pthread_t waiter = started(lockRobust, NULL);
  sem_post(&go);
  pthread_join(holder, NULL);
  pthread_join(waiter, NULL);
  expect("lock of a waiter, its holder ended", waiterAnswer, EOWNERDEAD);
  expect("lock of a mutex its ended holder left inconsistent",
         pthread_mutex_lock(&robustMutex), EOWNERDEAD);
  // The lock that answered EOWNERDEAD counts as the first, so this makes two and two unlocks
  // follow. The mutex is made consistent before the last of them.
  expect("recursive lock", pthread_mutex_lock(&robustMutex), 0);
  expect("consistent", pthread_mutex_consistent(&robustMutex), 0);
  pthread_mutex_unlock(&robustMutex);
  expect("last unlock", pthread_mutex_unlock(&robustMutex), 0);
  expect("lock", pthread_mutex_lock(&robustMutex), 0);
  pthread_mutex_unlock(&robustMutex);
}

// Cancellation: each worker counts the cleanup handlers that ran.
static pthread_mutex_t mutex;
// Nothing signals it, so the workers that wait on it leave their loops only by being cancelled.
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
// Reset before each worker starts and read after it is joined, so no lock is needed.
static int cleanups;
static int heldInCleanup;
// The last point a worker got past. Its value after the join tells where the cancel acted.
static int passed;

static void cleanUp(void* unused) {
  (void)unused;
  ++cleanups;
}

static void unlockInCleanup(void* unused) {
  (void)unused;
  ++cleanups;
  // An error-checking mutex: EDEADLK when the caller holds it.
  heldInCleanup = pthread_mutex_lock(&mutex) == EDEADLK;
  // The mutex is held here either way: by the wait that took it back, or by the lock above if that
  // succeeded.
  pthread_mutex_unlock(&mutex);
}

// The argument only chooses the timed wait when it is not NULL; what it points to is not used.
static void* waitOnCondition(void* timed) {
  pthread_mutex_lock(&mutex);
  // Pushed with the mutex already locked and no cancellation point in between, so the handler does
  // not run for a thread that has yet to take it.
  pthread_cleanup_push(unlockInCleanup, NULL);
  for (;;) {
    if (timed != NULL) {
      const struct timespec deadline =
          after(CLOCK_REALTIME, 3600L * 1000000000L);
      pthread_cond_timedwait(&cond, &mutex, &deadline);
    } else {
      pthread_cond_wait(&cond, &mutex);
    }
  }
  // Not reached, but push and pop are macros that open and close one block, so the pair must stand
  // in the same scope.
  pthread_cleanup_pop(0);
  return NULL;
}

static void* waitOnSemaphore(void* unused) {
  (void)unused;
  pthread_cleanup_push(cleanUp, NULL);
  sem_wait(&go);
  pthread_cleanup_pop(0);
  return NULL;
}

// The cancel ends the sleep: none ends after it.
static atomic_int cancelMade;
static int sleptThrough;

static void* sleepLong(void* unused) {
  (void)unused;
  pthread_cleanup_push(cleanUp, NULL);
  for (;;) {
    sleep(3600);
    // A sleep that returns before the cancel reads 0 and changes nothing; a 1 read here stays in
    // sleptThrough.
    sleptThrough |= atomic_load(&cancelMade);
  }
  pthread_cleanup_pop(0);
  return NULL;
}

static void* joinWaiter(void* waiter) {
  pthread_cleanup_push(cleanUp, NULL);
  // A cancelled join leaves its target joinable, which cancel relies on when it joins the waiter
  // itself.
  pthread_join(*(pthread_t*)waiter, NULL);
  pthread_cleanup_pop(0);
  return NULL;
}

static void* testInLoop(void* unused) {
  (void)unused;
  pthread_cleanup_push(cleanUp, NULL);
  for (;;) {
    // The only cancellation point in the loop, as sched_yield is none; the yield gives the
    // canceller its turn.
    pthread_testcancel();
    sched_yield();
  }
  pthread_cleanup_pop(0);
  return NULL;
}

// Cancelled while cancellation is disabled: the wait is not cut short, and
// the cancel acts once enabled, at the next point; asynchronous, at once.
static void* disabled(void* asynchronous) {
  // Comes before the post to ready, since the cancel is sent as soon as ready is taken.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
  pthread_cleanup_push(cleanUp, NULL);
  sem_post(&ready);
  sem_wait(&go);
  // Reached with the cancel already pending, which shows that the disabled state let the wait
  // finish.
  passed = 1;
  int old = -1;
  if (asynchronous != NULL) {
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &old);
    expect("type before", old, PTHREAD_CANCEL_DEFERRED);
  }
  // With the asynchronous type the pending cancel acts in this call and passed stays 1. With the
  // deferred type the call returns, passed becomes 2 and pthread_testcancel ends the thread. A 3
  // or 4 would mean the cancel came too late.
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
  expect("state before", old, PTHREAD_CANCEL_DISABLE);
  passed = asynchronous == NULL ? 2 : 3;
  pthread_testcancel();
  passed = 4;
  pthread_cleanup_pop(0);
  return NULL;
}

// A C11 thread cancelled in cnd_wait, joined by thrd_join.
static mtx_t c11Mutex;
static cnd_t c11Condition;

static void unlockC11(void* unused) {
  (void)unused;
  ++cleanups;
  mtx_unlock(&c11Mutex);
}

static int waitC11(void* unused) {
  (void)unused;
  mtx_lock(&c11Mutex);
  pthread_cleanup_push(unlockC11, NULL);
  for (;;) {
    cnd_wait(&c11Condition, &c11Mutex);
  }
  pthread_cleanup_pop(0);
  return 0;
}

static void cancelC11(void) {
  mtx_init(&c11Mutex, mtx_plain);
  cnd_init(&c11Condition);
  cleanups = 0;
  thrd_t thread;
  thrd_create(&thread, waitC11, NULL);
  // In glibc a thrd_t is a pthread_t. A cancel sent before the worker reaches cnd_wait stays
  // pending until then, so the handler is in place whichever thread is faster.
  pthread_cancel(thread);
  thrd_join(thread, NULL);
  expect("cnd_wait's cleanup handler", cleanups, 1);
  expect("the C11 mutex free again", mtx_trylock(&c11Mutex), thrd_success);
  mtx_unlock(&c11Mutex);
}

// Joins the thread as well as checking it, so callers must not join it again.
static void expectCancelled(const char* what, pthread_t thread) {
  void* result = NULL;
  pthread_join(thread, &result);
  expect(what, result == PTHREAD_CANCELED, 1);
}

static void cancelled(void* (*body)(void*), void* argument, const char* what) {
  cleanups = 0;
  atomic_store(&cancelMade, 0);
  const pthread_t thread = started(body, argument);
  expect("cancel", pthread_cancel(thread), 0);
  // Set only once pthread_cancel has returned, so a worker that reads 1 knows the cancel was made.
  atomic_store(&cancelMade, 1);
  expectCancelled(what, thread);
  expect("its cleanup handlers", cleanups, 1);
}

static void cancel(void) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // unlockInCleanup needs this type: locking a normal mutex it already holds would hang instead of
  // answering EDEADLK.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  cancelled(waitOnCondition, NULL, "cond_wait");
  expect("the mutex held again in its cleanup handler", heldInCleanup, 1);
  cancelled(waitOnCondition, &mutex, "cond_timedwait");
  expect("the mutex held again in its cleanup handler", heldInCleanup, 1);
  expect("the mutex free again", pthread_mutex_trylock(&mutex), 0);
  pthread_mutex_unlock(&mutex);
  cancelled(waitOnSemaphore, NULL, "sem_wait");
  cancelled(sleepLong, NULL, "sleep");
  expect("a sleep that ended after the cancel", sleptThrough, 0);
  cancelled(testInLoop, NULL, "testcancel");
  pthread_t waiter = started(waitForGo, NULL);
  cancelled(joinWaiter, &waiter, "join");
  // Posted only now, so that the join could not finish by itself before it was cancelled.
  sem_post(&go);
  expect("join of the thread the cancelled one joined",
         pthread_join(waiter, NULL), 0);
  cancelC11();
}

static void cancelDisabled(void* asynchronous, int reached) {
  cleanups = 0;
  passed = 0;
  const pthread_t thread = started(disabled, asynchronous);
  // The order makes the cancel pending before the worker's wait ends: ready says cancellation is
  // disabled, and go is posted after the cancel.
  sem_wait(&ready);
  pthread_cancel(thread);
  sem_post(&go);
  expectCancelled("cancelled once enabled", thread);
  expect("where it acted", passed, reached);
  expect("its cleanup handlers", cleanups, 1);
}

// A once routine cancelled is run again by the next caller.
static pthread_once_t onceControl = PTHREAD_ONCE_INIT;
static int onceRuns;

static sem_t never;

static void waitFirstTime(void) {
  // The first run tells main it is inside the routine and then blocks; a second run returns at
  // once.
  if (++onceRuns == 1) {
    sem_post(&ready);
    sem_wait(&never);
  }
}

static void* runOnce(void* unused) {
  (void)unused;
  pthread_once(&onceControl, waitFirstTime);
  return NULL;
}

static void* cancelItself(void* unused) {
  (void)unused;
  pthread_cleanup_push(cleanUp, NULL);
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, NULL);
  // Acts before it returns, so passed keeps the 0 it was given before the start.
  pthread_cancel(pthread_self());
  passed = 5;
  pthread_cleanup_pop(0);
  return NULL;
}

// A sem_wait acts on a pending cancel though it would not wait.
static sem_t available;

static void* waitOnAvailable(void* unused) {
  (void)unused;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
  sem_post(&ready);
  sem_wait(&go);
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
  // The count is 1, so this could succeed at once. The cancel has to act before the count is
  // taken, and cancelLater checks that it is still 1.
  sem_wait(&available);
  passed = 6;
  return NULL;
}

// So does a write.
static void* writeOnceEnabled(void* unused) {
  (void)unused;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
  sem_post(&ready);
  sem_wait(&go);
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
  (void)!write(STDERR_FILENO, "", 0);
  passed = 7;
  return NULL;
}

static void cancelBeforeEnabled(void* (*body)(void*), const char* what) {
  passed = 0;
  const pthread_t thread = started(body, NULL);
  sem_wait(&ready);
  pthread_cancel(thread);
  sem_post(&go);
  expectCancelled(what, thread);
  // The bodies set 6 or 7 once their call returns, so 0 means the cancel acted at or before that
  // call.
  expect("where it acted", passed, 0);
}

static void cancelLater(void) {
  cancelDisabled(NULL, 2);
  // The address serves only as a non-NULL argument that selects the asynchronous type.
  cancelDisabled(&go, 1);
  sem_init(&available, 0, 1);
  cancelBeforeEnabled(waitOnAvailable, "sem_wait that would not wait");
  int value = 0;
  sem_getvalue(&available, &value);
  expect("its count, untouched", value, 1);
  cancelBeforeEnabled(writeOnceEnabled, "write");
  cleanups = 0;
  passed = 0;
  expectCancelled("cancelled itself, asynchronous",
                  started(cancelItself, NULL));
  expect("acted at once", passed, 0);
  expect("its cleanup handlers", cleanups, 1);
  const pthread_t thread = started(runOnce, NULL);
  sem_wait(&ready);
  pthread_cancel(thread);
  expectCancelled("cancelled in a once routine", thread);
  // The cancel put the control back to not run, so main runs the routine itself and onceRuns goes
  // from 1 to 2.
  pthread_once(&onceControl, waitFirstTime);
  expect("once routine runs", onceRuns, 2);
  expect("setcancelstate, a bad state", pthread_setcancelstate(7, NULL),
         EINVAL);
}

// A thread that sets asynchronous cancellation and is cancelled: the
// explorer refuses it.
static void* asynchronous(void* unused) {
  (void)unused;
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, NULL);
  sem_post(&ready);
  for (;;) {
    // Go is not posted in this case, so only the cancel ends the loop.
    sem_wait(&go);
  }
  return NULL;
}

static void cancelAsynchronous(void) {
  const pthread_t thread = started(asynchronous, NULL);
  sem_wait(&ready);
  pthread_cancel(thread);
  expectCancelled("asynchronous", thread);
}

// The main thread cancelled: the explorer refuses it.
static pthread_t mainThread;

static void* cancelMain(void* unused) {
  (void)unused;
  pthread_cancel(mainThread);
  return NULL;
}

static void cancelledMain(void) {
  // Stored before the thread is created, which is what makes it visible there.
  mainThread = pthread_self();
  started(cancelMain, NULL);
  // Nothing posts never, so this wait ends only through the cancel.
  sem_wait(&never);
}

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "";
  sem_init(&go, 0, 0);
  sem_init(&ready, 0, 0);
  sem_init(&never, 0, 0);
  const struct {
    const char* name;
    void (*run)(void);
  } cases[] = {{"tryjoin", tryjoin},
               {"timedjoin", timedjoin},
               {"robust", robust},
               {"cancel", cancel},
               {"cancel-later", cancelLater},
               {"cancel-asynchronous", cancelAsynchronous},
               {"cancel-main", cancelledMain}};
  for (size_t index = 0; index < sizeof cases / sizeof cases[0]; ++index) {
    if (strcmp(name, cases[index].name) == 0) {
      cases[index].run();
      // A process runs one case, so onceControl, the semaphores and the counters start fresh for
      // each. The status is 0 or 1 here, and 2 for an unknown name.
      return wrong;
    }
  }
  printf("no case %s\n", name);
  return 2;
}
