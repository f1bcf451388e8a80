// The C11 <threads.h> entry points. glibc implements them on its internal
// pthread functions, not on the interposed symbols, so each is translated
// here: mtx_t is glibc's pthread_mutex_t, cnd_t its pthread_cond_t.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "common/duration.h"
#include "runtime.h"

static pthread_mutex_t* mutexIn(mtx_t* mutex) {
  return (pthread_mutex_t*)(void*)mutex;
}

static pthread_cond_t* condIn(cnd_t* cond) {
  return (pthread_cond_t*)(void*)cond;
}

// Errors that C11 has no code for, such as EINVAL and EPERM, become thrd_error, so the caller
// cannot tell them apart.
static int c11Result(int error) {
  switch (error) {
    case 0:
      return thrd_success;
    case EBUSY:
      return thrd_busy;
    case ETIMEDOUT:
      return thrd_timedout;
    case ENOMEM:
    case EAGAIN:
      return thrd_nomem;
    default:
      return thrd_error;
  }
}

// Carries the C11 function through threadCreate, whose start function returns a pointer. It is on
// the heap because the new thread may read it after thrd_create has returned. The thread frees it,
// or thrd_create does when no thread was made.
typedef struct {
  thrd_start_t start;
  void* argument;
} C11Start;

static void* startC11(void* raw) {
  const C11Start start = *(C11Start*)raw;
  // Freed before the call, from which `start` was copied: the function may leave through thrd_exit
  // and never come back here.
  free(raw);
  // As glibc's own C11 threads: the int result in the pthread result.
  const intptr_t result = start.start(start.argument);
  void* pointer = NULL;
  // The int was widened to intptr_t first, so that every byte of the pointer is set: -1 becomes
  // all one bits.
  memcpy(&pointer, &result, sizeof pointer);
  return pointer;
}

int thrd_create(thrd_t* thread, thrd_start_t start, void* argument) {
  if (!inRun()) {
    return real.thrdCreate(thread, start, argument);
  }
  ENTRY_SITE();
  C11Start* startData = malloc(sizeof *startData);
  if (startData == NULL) {
    return thrd_nomem;
  }
  *startData = (C11Start){.start = start, .argument = argument};
  const int result = threadCreate(thread, NULL, startC11, startData);
  if (result != 0) {
    free(startData);
  }
  return c11Result(result);
}

int thrd_join(thrd_t thread, int* result) {
  if (inRun()) {
    ENTRY_SITE();
    // The runtime's join comes first, and the real join below then fetches the result.
    threadJoin(thread);
  }
  return real.thrdJoin(thread, result);
}

void thrd_exit(int result) {
  if (inRun() && self() == 0) {
    threadEnd();
  }
  real.thrdExit(result);
  __builtin_unreachable();
}

int thrd_sleep(const struct timespec* duration, struct timespec* remaining) {
  if (!inRun()) {
    return real.thrdSleep(duration, remaining);
  }
  if (!veskTimespecValid(duration)) {
    // C11 keeps -1 for a sleep cut short by a signal, so a bad duration gives another negative
    // value.
    return -2;
  }
  ENTRY_SITE();
  // The duration is relative, so it is added to the runtime's `now`. `remaining` stays unwritten:
  // C11 fills it only for an interrupted sleep.
  sleepUntil(veskNsSum(now, veskNsOf(duration)));
  return 0;
}

// sched_yield through its symbol, so that it is the yield the runtime
// makes of it.
void thrd_yield(void) { sched_yield(); }

// C11's clock for the deadlines of mtx_timedlock and cnd_timedwait.
int timespec_get(struct timespec* time, int base) {
  int64_t ns = 0;
  // The real clock answers while no exploration is on, for a base other than TIME_UTC, and when
  // virtualTime gives no time.
  if (!exploring || base != TIME_UTC || !virtualTime(CLOCK_REALTIME, &ns)) {
    return real.timespecGet(time, base);
  }
  *time = veskTimespecOf(ns);
  return base;
}

int mtx_init(mtx_t* mutex, int type) {
  // Called in a run or out of one. The return address is taken here and not in a helper, so that
  // it is the program's own call.
  memoryObjectWritten(mutex, sizeof(mtx_t),
                      (uintptr_t)__builtin_return_address(0));
  const int result = real.mtxInit(mutex, type);
  if (inRun() && result == thrd_success) {
    mutexForget(mutexIn(mutex));
  }
  return result;
}

int mtx_lock(mtx_t* mutex) {
  if (!inRun()) {
    return real.mtxLock(mutex);
  }
  ENTRY_SITE();
  return c11Result(mutexLock(mutexIn(mutex), 0, 0));
}

int mtx_timedlock(mtx_t* restrict mutex, const struct timespec* restrict time) {
  if (!inRun()) {
    return real.mtxTimedlock(mutex, time);
  }
  // A bad time is refused before the lock is tried, so the mutex is not taken even when it is
  // free.
  if (!veskTimespecValid(time)) {
    return thrd_error;
  }
  ENTRY_SITE();
  return c11Result(
      mutexLock(mutexIn(mutex), 1, virtualDeadline(CLOCK_REALTIME, time)));
}

int mtx_trylock(mtx_t* mutex) {
  if (!inRun()) {
    return real.mtxTrylock(mutex);
  }
  ENTRY_SITE();
  return c11Result(mutexTrylock(mutexIn(mutex)));
}

int mtx_unlock(mtx_t* mutex) {
  if (!inRun()) {
    return real.mtxUnlock(mutex);
  }
  ENTRY_SITE();
  return c11Result(mutexUnlock(mutexIn(mutex)));
}

void mtx_destroy(mtx_t* mutex) {
  memoryObjectWritten(mutex, sizeof(mtx_t),
                      (uintptr_t)__builtin_return_address(0));
  if (inRun()) {
    mutexDestroy(mutexIn(mutex));
  }
  real.mtxDestroy(mutex);
}

int cnd_wait(cnd_t* cond, mtx_t* mutex) {
  if (!inRun()) {
    return real.cndWait(cond, mutex);
  }
  ENTRY_SITE();
  return c11Result(condWait(condIn(cond), mutexIn(mutex), 0, 0));
}

int cnd_timedwait(cnd_t* restrict cond, mtx_t* restrict mutex,
                  const struct timespec* restrict time) {
  if (!inRun()) {
    return real.cndTimedwait(cond, mutex, time);
  }
  // Refused before condWait can let go of the mutex, so the caller still holds it.
  if (!veskTimespecValid(time)) {
    return thrd_error;
  }
  ENTRY_SITE();
  return c11Result(condWait(condIn(cond), mutexIn(mutex), 1,
                            virtualDeadline(CLOCK_REALTIME, time)));
}

int cnd_signal(cnd_t* cond) {
  if (!inRun()) {
    return real.cndSignal(cond);
  }
  ENTRY_SITE();
  return c11Result(condSignal(condIn(cond)));
}

int cnd_broadcast(cnd_t* cond) {
  if (!inRun()) {
    return real.cndBroadcast(cond);
  }
  ENTRY_SITE();
  return c11Result(condBroadcast(condIn(cond)));
}

int cnd_init(cnd_t* cond) {
  memoryObjectWritten(cond, sizeof(cnd_t),
                      (uintptr_t)__builtin_return_address(0));
  // The runtime has nothing to reset: waiters are found by the condition's address, which each
  // keeps in its own Thread.
  return real.cndInit(cond);
}

void cnd_destroy(cnd_t* cond) {
  memoryObjectWritten(cond, sizeof(cnd_t),
                      (uintptr_t)__builtin_return_address(0));
  if (inRun()) {
    // condDestroy fails the run if a thread still waits here, so it must look before the real call
    // ends the condition.
    condDestroy(condIn(cond));
  }
  real.cndDestroy(cond);
}

// glibc's once_flag holds a pthread_once_t, with the same states.
void call_once(once_flag* flag, void (*function)(void)) {
  if (!inRun()) {
    real.callOnce(flag, function);
    return;
  }
  ENTRY_SITE();
  onceRun((pthread_once_t*)&flag->__data, function);
}
