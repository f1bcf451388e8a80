#include <errno.h>

#include "runtime.h"

// glibc keeps a condition's clock in bit 1 of __wrefs, set by
// pthread_cond_init from the attribute; the static initialiser leaves it 0,
// CLOCK_REALTIME. The runtime never passes a condition to the real calls
// during a run, so the bit stays as the program made it.
clockid_t condClock(const pthread_cond_t* cond) {
  return (cond->__data.__wrefs & 2U) != 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
}

static void wakeUp(Thread* thread, int result) {
  thread->blocking = &kRelockAfterWait;
  thread->hasDeadline = 0;
  thread->result = result;
}

static void waitTimeOut(Thread* thread) { wakeUp(thread, ETIMEDOUT); }

static int mutexFree(const Thread* thread) {
  return thread->mutex->holder == -1;
}

static int untimedAndMutexFree(const Thread* thread) {
  return !thread->hasDeadline && mutexFree(thread);
}

static void wakeSpuriously(Thread* thread) { wakeUp(thread, 0); }

static void waitCancelled(Thread* thread) { wakeUp(thread, ECANCELED); }

static int describeWait(char* text, size_t size, int number,
                        const Thread* thread) {
  return snprintf(text, size, "thread %d waits on %p", number,
                  (const void*)thread->cond);
}

static const Blocking kWaiting = {.canGoOn = blockingNever,
                                  .timeOut = waitTimeOut,
                                  .canGoOnTimedOut = mutexFree,
                                  .canWakeSpuriously = untimedAndMutexFree,
                                  .wakeSpuriously = wakeSpuriously,
                                  .describe = describeWait,
                                  .cancel = waitCancelled};

int condWait(pthread_cond_t* cond, pthread_mutex_t* mutex, int hasDeadline,
             int64_t deadline) {
  const int me = self();
  Mutex* record = mutexOf(mutex);
  if (record->holder != me) {
    fail(kFailWaitWithoutMutex,
         "thread %d waits on %p with %p, which it does not hold", me,
         (void*)cond, (void*)mutex);
  }
  // A point while the caller still holds the mutex: between its test of
  // the predicate and its wait, threads that need no lock may run.
  stepWith(kCallCondWait, cond, mutex, &kRunning);
  const int count = record->count;
  record->holder = -1;
  record->count = 0;
  --threads[me].held;
  // The mutex is let go without a step of its own.
  memoryStepped(kCallMutexUnlock, mutex);
  Thread* thread = &threads[me];
  static uint64_t waitSequence;
  thread->mutex = record;
  thread->cond = cond;
  thread->hasDeadline = hasDeadline;
  thread->deadline = deadline;
  thread->waitSequence = ++waitSequence;
  thread->result = 0;
  // A cancel already pending ends the wait at once: the mutex is let go
  // and taken again.
  const int cancelled = threadCancelPending();
  if (cancelled) {
    wakeUp(thread, ECANCELED);
  }
  const uint32_t event = stepWith(kCallCondWake, mutex, cond,
                                  cancelled ? &kRelockAfterWait : &kWaiting);
  const int woken = thread->result;
  const int taken = mutexRetake(record, count);
  stepResult(event, taken != 0 ? taken : woken);
  // The cleanup handlers run with the mutex held again.
  if (woken == ECANCELED) {
    threadCancelNow();
  }
  return taken != 0 ? taken : woken;
}

static int waitsOn(const Thread* thread, const void* cond) {
  return thread->cond == cond;
}

// The waiters of `cond` in the order they began to wait.
static int waitersOf(const pthread_cond_t* cond, int* numbers) {
  return waitersWhere(&kWaiting, waitsOn, cond, numbers);
}

int condSignal(pthread_cond_t* cond) {
  step(kCallCondSignal, cond, &kRunning);
  int numbers[kExploreMaxThreads];
  const int count = waitersOf(cond, numbers);
  if (count != 0) {
    const int choice = count > 1 ? decideWaiter(count) : 0;
    wakeUp(&threads[numbers[choice]], 0);
  }
  return 0;
}

int condBroadcast(pthread_cond_t* cond) {
  step(kCallCondBroadcast, cond, &kRunning);
  int numbers[kExploreMaxThreads];
  const int count = waitersOf(cond, numbers);
  for (int index = 0; index < count; ++index) {
    wakeUp(&threads[numbers[index]], 0);
  }
  return 0;
}

void condDestroy(pthread_cond_t* cond) {
  int numbers[kExploreMaxThreads];
  if (waitersOf(cond, numbers) != 0) {
    fail(kFailDestroyWaited, "thread %d destroys %p while thread %d waits",
         self(), (void*)cond, numbers[0]);
  }
}
