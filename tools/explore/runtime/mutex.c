/*
 * Keeps the runtime's own record of who holds each mutex and how deep, and decides from it what
 * lock, trylock and unlock return. An operation finds the record by address, passes through
 * `step`, where other threads may run, and then changes the record. A holder of -1 means free.
 * `held` in the thread's entry counts the mutexes it holds, so the check at a thread's end can
 * skip the table.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "runtime.h"

static RecordTable table = {.recordSize = sizeof(Mutex), .name = "mutexes"};

// glibc keeps the type in the low bits of __kind, also for the static
// initialisers. Read again whenever the mutex is free: libstdc++'s ~mutex
// never calls pthread_mutex_destroy, so another kind of mutex may be made
// at the same address without the runtime seeing it.
static int typeOf(const pthread_mutex_t* address) {
  // The mask drops the flag bits above the type: a kind of 33 gives 1, PTHREAD_MUTEX_RECURSIVE.
  return address->__data.__kind & 3;
}

Mutex* mutexOf(const pthread_mutex_t* address) {
  int made = 0;
  Mutex* record = recordOf(&table, address, &made);
  // Thread numbers start at 0, so a holder of 0 would mean held by the first thread.
  if (made) {
    record->holder = -1;
  }
  if (record->holder == -1) {
    record->type = typeOf(address);
  }
  return record;
}

void mutexForget(const pthread_mutex_t* address) {
  Mutex* record = mutexOf(address);
  record->holder = -1;
  record->count = 0;
}

// Reads the mutex from the thread's entry, which must therefore be set before the step.
static int lockCanGoOn(const Thread* thread) {
  return thread->mutex->holder == -1;
}

static int describeLock(char* text, size_t size, int number,
                        const Thread* thread) {
  return snprintf(text, size, "thread %d locks %p held by thread %d", number,
                  (const void*)thread->mutex->address, thread->mutex->holder);
}

static const Blocking kLocking = {.canGoOn = lockCanGoOn,
                                  .timeOut = blockingTimedOut,
                                  .canGoOnTimedOut = blockingAlways,
                                  .describe = describeLock};

// With no `timeOut`, the mutex coming free is the only condition given here for going on.
const Blocking kRelockAfterWait = {.canGoOn = lockCanGoOn,
                                   .describe = describeLock};

// Counts the mutex once in `held`, however often it is locked again: lock, lock, unlock gives
// counts 1, 2, 1 while `held` stays 1.
static void take(Mutex* record, int me, int count) {
  record->holder = me;
  record->count = count;
  ++threads[me].held;
}

int mutexLock(pthread_mutex_t* mutex, int hasDeadline, int64_t deadline) {
  const int me = self();
  Mutex* record = mutexOf(mutex);
  // Handled before the waiting step: `lockCanGoOn` would wait for a holder of -1 that only this
  // thread can bring about.
  if (record->holder == me) {
    if (record->type == PTHREAD_MUTEX_RECURSIVE) {
      step(kCallMutexLock, mutex, &kRunning);
      ++record->count;
      return 0;
    }
    if (record->type == PTHREAD_MUTEX_ERRORCHECK) {
      return EDEADLK;
    }
    fail(kFailRelock, "thread %d locks %p again", me, (void*)mutex);
  }
  Thread* thread = &threads[me];
  thread->mutex = record;
  thread->hasDeadline = hasDeadline;
  thread->deadline = deadline;
  // Cleared so that an ETIMEDOUT left by an earlier wait is not taken for this one's.
  thread->result = 0;
  const uint32_t event = step(kCallMutexLock, mutex, &kLocking);
  thread->hasDeadline = 0;
  if (thread->result == ETIMEDOUT) {
    stepResult(event, ETIMEDOUT);
    yieldMark();
    return ETIMEDOUT;
  }
  take(record, me, 1);
  return 0;
}

int mutexTrylock(pthread_mutex_t* mutex) {
  const int me = self();
  Mutex* record = mutexOf(mutex);
  const uint32_t event = step(kCallMutexTrylock, mutex, &kRunning);
  // Looked at only after the step, as another thread may have taken or freed the mutex during it.
  if (record->holder == -1) {
    take(record, me, 1);
    return 0;
  }
  if (record->holder == me && record->type == PTHREAD_MUTEX_RECURSIVE) {
    ++record->count;
    return 0;
  }
  stepResult(event, EBUSY);
  yieldMark();
  return EBUSY;
}

int mutexUnlock(pthread_mutex_t* mutex) {
  const int me = self();
  Mutex* record = mutexOf(mutex);
  if (record->holder != me) {
    if (record->type == PTHREAD_MUTEX_ERRORCHECK) {
      return EPERM;
    }
    if (record->holder == -1) {
      fail(kFailUnlockNotHeld, "thread %d unlocks %p, which is not held", me,
           (void*)mutex);
    }
    fail(kFailUnlockNotHeld, "thread %d unlocks %p held by thread %d", me,
         (void*)mutex, record->holder);
  }
  step(kCallMutexUnlock, mutex, &kRunning);
  // Only the last unlock of a recursive mutex frees it; until then the holder stays.
  if (--record->count == 0) {
    record->holder = -1;
    --threads[me].held;
    // And a point once the mutex is free: a thread waiting for it may take
    // it before the caller goes on.
    step(kCallAfterRelease, mutex, &kRunning);
  }
  return 0;
}

void mutexDestroy(pthread_mutex_t* mutex) {
  Mutex* record = mutexOf(mutex);
  if (record->holder != -1) {
    fail(kFailDestroyHeld, "thread %d destroys %p held by thread %d", self(),
         (void*)mutex, record->holder);
  }
}

static void checkHeld(void* raw, int number) {
  const Mutex* record = raw;
  if (record->holder == number) {
    fail(kFailExitHolding, "thread %d ends holding %p", number,
         (const void*)record->address);
  }
}

void mutexCheckNothingHeld(int number) {
  if (threads[number].held != 0) {
    recordEach(&table, checkHeld, number);
  }
}
