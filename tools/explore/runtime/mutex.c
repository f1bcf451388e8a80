#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "runtime.h"

static RecordTable table = {.recordSize = sizeof(Mutex), .name = "mutexes"};

// glibc keeps the type in the low bits of __kind, and the robust bit
// beside it, also for the static initialisers. Read again whenever the
// mutex is free: libstdc++'s ~mutex never calls pthread_mutex_destroy, so
// another kind of mutex may be made at the same address without the
// runtime seeing it.
enum { kRobustBit = 16 };

static void readKind(Mutex* record) {
  const int kind = record->address->__data.__kind;
  record->type = kind & 3;
  record->robust = (kind & kRobustBit) != 0;
}

Mutex* mutexOf(const pthread_mutex_t* address) {
  int made = 0;
  Mutex* record = recordOf(&table, address, &made);
  if (made) {
    record->holder = -1;
  }
  if (record->holder == -1) {
    readKind(record);
  }
  return record;
}

void mutexForget(const pthread_mutex_t* address) {
  Mutex* record = mutexOf(address);
  record->holder = -1;
  record->count = 0;
  record->state = kConsistent;
}

// Reads the mutex from the thread's entry, which must therefore be set before the step.
static int lockCanGoOn(const Thread* thread) {
  return thread->mutex->holder == -1;
}

static int describeLock(char* text, size_t size, int number,
                        const Thread* thread) {
  const int holder = thread->mutex->holder;
  return snprintf(text, size, "thread %d locks %p held by thread %d%s", number,
                  (const void*)thread->mutex->address, holder,
                  threads[holder].finished ? ", which ended" : "");
}

static const Blocking kLocking = {.canGoOn = lockCanGoOn,
                                  .timeOut = blockingTimedOut,
                                  .canGoOnTimedOut = blockingAlways,
                                  .describe = describeLock};

// With no `timeOut`, the mutex coming free is the only condition given here for going on.
const Blocking kRelockAfterWait = {.canGoOn = lockCanGoOn,
                                   .describe = describeLock};

// Takes the free mutex: 0, or for a robust one EOWNERDEAD while it is not
// consistent, ENOTRECOVERABLE (not taken) once it cannot be.
static int take(Mutex* record, int me, int count) {
  if (record->state == kNotRecoverable) {
    return ENOTRECOVERABLE;
  }
  record->holder = me;
  record->count = count;
  record->site = callSite;
  ++threads[me].held;
  return record->state == kOwnerDied ? EOWNERDEAD : 0;
}

int mutexRetake(Mutex* mutex, int count) { return take(mutex, self(), count); }

int mutexLock(pthread_mutex_t* mutex, int hasDeadline, int64_t deadline) {
  const int me = self();
  Mutex* record = mutexOf(mutex);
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
  thread->result = 0;
  const uint32_t event = step(kCallMutexLock, mutex, &kLocking);
  thread->hasDeadline = 0;
  if (thread->result == ETIMEDOUT) {
    stepResult(event, ETIMEDOUT);
    yieldMark();
    return ETIMEDOUT;
  }
  const int result = take(record, me, 1);
  stepResult(event, result);
  return result;
}

int mutexTrylock(pthread_mutex_t* mutex) {
  const int me = self();
  Mutex* record = mutexOf(mutex);
  const uint32_t event = step(kCallMutexTrylock, mutex, &kRunning);
  if (record->holder == -1) {
    const int result = take(record, me, 1);
    stepResult(event, result);
    return result;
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
    // glibc checks the owner of every robust mutex too.
    if (record->type == PTHREAD_MUTEX_ERRORCHECK || record->robust) {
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
  // Unlocked before it was made consistent, a robust mutex can never be.
  const int died = record->state == kOwnerDied;
  if (--record->count != 0) {
    return died ? ENOTRECOVERABLE : 0;
  }
  if (died) {
    record->state = kNotRecoverable;
  }
  record->holder = -1;
  --threads[me].held;
  // And a point once the mutex is free: a thread waiting for it may take
  // it before the caller goes on.
  step(kCallAfterRelease, mutex, &kRunning);
  return 0;
}

int mutexConsistent(pthread_mutex_t* mutex) {
  Mutex* record = mutexOf(mutex);
  if (!record->robust || record->state != kOwnerDied || record->holder == -1) {
    return EINVAL;
  }
  record->state = kConsistent;
  return 0;
}

void mutexDestroy(pthread_mutex_t* mutex) {
  Mutex* record = mutexOf(mutex);
  if (record->holder != -1) {
    fail(kFailDestroyHeld, "thread %d destroys %p held by thread %d", self(),
         (void*)mutex, record->holder);
  }
}

static void releaseEnded(void* raw, int number) {
  Mutex* record = raw;
  if (record->holder != number) {
    return;
  }
  if (!record->robust) {
    threadWarnEnded(number, kCallMutexLock, record->address, record->site);
    return;
  }
  const uint32_t event =
      step(kCallMutexUnlock, (const void*)record->address, &kRunning);
  stepResult(event, EOWNERDEAD);
  record->holder = -1;
  record->count = 0;
  record->state = kOwnerDied;
  --threads[number].held;
  step(kCallAfterRelease, (const void*)record->address, &kRunning);
}

void mutexThreadEnded(int number) {
  if (threads[number].held != 0) {
    recordEach(&table, releaseEnded, number);
  }
}
