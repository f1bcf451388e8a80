/*
 * Emulates unnamed POSIX semaphores with a count of the runtime's own, kept in a table record
 * found by the semaphore's address. An operation looks up its record, passes through `step`, where
 * other threads may run, and only then tests or changes the count. A blocking wait leaves its
 * record in the thread, where the callbacks of `kSemWaiting` find it. Outcomes other than success
 * are also noted on the step's event.
 */
#include <errno.h>
#include <limits.h>

#include "runtime.h"

typedef struct {
  const sem_t* address;
  unsigned value;
  int named;
} Semaphore;

static RecordTable table = {.recordSize = sizeof(Semaphore),
                            .name = "semaphores"};

// A semaphore first met in a run was made before main, by the real
// sem_init: the runs start from the value glibc holds, which no call of a
// run changes.
static Semaphore* semOf(sem_t* sem, const char* call) {
  int made = 0;
  Semaphore* record = recordOf(&table, sem, &made);
  if (made) {
    int value = 0;
    real.semGetvalue(sem, &value);
    // POSIX lets sem_getvalue report waiters as a negative number; that counts as 0 here.
    record->value = value > 0 ? (unsigned)value : 0;
  }
  if (record->named) {
    fail(kFailUnseen,
         "thread %d calls %s on %p, a semaphore of sem_open: named "
         "semaphores are not emulated",
         self(), call, (void*)sem);
  }
  return record;
}

void semNamed(const sem_t* sem) {
  int made = 0;
  Semaphore* record = recordOf(&table, sem, &made);
  // Only marks the address: the failure comes when a later call reaches it through `semOf`.
  record->named = 1;
}

int semInit(sem_t* sem, unsigned value) {
  if (value > SEM_VALUE_MAX) {
    errno = EINVAL;
    return -1;
  }
  int made = 0;
  Semaphore* record = recordOf(&table, sem, &made);
  // Set even when the record already existed, so a new sem_init at a reused address drops the old
  // count and the named mark.
  record->value = value;
  record->named = 0;
  return 0;
}

static int waitCanGoOn(const Thread* thread) {
  return ((const Semaphore*)thread->record)->value != 0;
}

static int describeWait(char* text, size_t size, int number,
                        const Thread* thread) {
  return snprintf(text, size, "thread %d waits on semaphore %p (value 0)",
                  number,
                  (const void*)((const Semaphore*)thread->record)->address);
}

static const Blocking kSemWaiting = {.canGoOn = waitCanGoOn,
                                     .timeOut = blockingTimedOut,
                                     .canGoOnTimedOut = blockingAlways,
                                     .describe = describeWait,
                                     .cancel = blockingCancelled};

int semWait(sem_t* sem, int hasDeadline, int64_t deadline) {
  Semaphore* record = semOf(sem, hasDeadline ? "a timed sem_wait" : "sem_wait");
  Thread* thread = &threads[self()];
  // Must be set before the step: `waitCanGoOn` and `describeWait` read the semaphore from here.
  thread->record = record;
  thread->hasDeadline = hasDeadline;
  thread->deadline = deadline;
  // glibc acts on a pending cancel whether the wait would block or not.
  const int cancelled = threadCancelPending();
  // Clears what an earlier wait left; a cancel that arrives during the wait sets ECANCELED here
  // through `blockingCancelled`.
  thread->result = cancelled ? ECANCELED : 0;
  const uint32_t event =
      step(kCallSemWait, sem, cancelled ? &kRunning : &kSemWaiting);
  thread->hasDeadline = 0;
  if (thread->result == ECANCELED) {
    stepResult(event, ECANCELED);
    threadCancelNow();
  }
  if (thread->result == ETIMEDOUT) {
    stepResult(event, ETIMEDOUT);
    yieldMark();
    errno = ETIMEDOUT;
    return -1;
  }
  // Needs no test for 0: with result 0 the wait went on through `waitCanGoOn`, and a cancelled
  // thread has left through pthread_exit.
  --record->value;
  return 0;
}

int semTryWait(sem_t* sem) {
  Semaphore* record = semOf(sem, "sem_trywait");
  const uint32_t event = step(kCallSemWait, sem, &kRunning);
  // Tested after the step, since another thread may have posted or taken the last count during it.
  if (record->value == 0) {
    stepResult(event, EAGAIN);
    yieldMark();
    errno = EAGAIN;
    return -1;
  }
  --record->value;
  return 0;
}

int semPost(sem_t* sem) {
  Semaphore* record = semOf(sem, "sem_post");
  const uint32_t event = step(kCallSemPost, sem, &kRunning);
  // Next to the limit, which of two posts overflows is the order's.
  if (record->value >= SEM_VALUE_MAX - 1U) {
    stepUse(event, kExploreUseEverything);
  }
  if (record->value == SEM_VALUE_MAX) {
    stepResult(event, EOVERFLOW);
    errno = EOVERFLOW;
    return -1;
  }
  ++record->value;
  // A waiter may take the count before the poster goes on.
  step(kCallAfterRelease, sem, &kRunning);
  return 0;
}

int semValue(sem_t* sem, int* value) {
  Semaphore* record = semOf(sem, "sem_getvalue");
  step(kCallSemValue, sem, &kRunning);
  *value = (int)record->value;
  return 0;
}

void semDestroy(sem_t* sem) {
  const Semaphore* record = recordFind(&table, sem);
  for (int number = 0; record != NULL && number < threadCount; ++number) {
    // `record` outlives a wait and serves other kinds of blocking too, so `blocking` must match as
    // well.
    if (threads[number].blocking == &kSemWaiting &&
        threads[number].record == record) {
      fail(kFailDestroyWaited, "thread %d destroys %p while thread %d waits",
           self(), (void*)sem, number);
    }
  }
}
