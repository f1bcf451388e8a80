// The pthread, sleep and clock entry points: outside a run the real
// function; inside one the emulated object's call.
#include <errno.h>
#include <sched.h>

#include "common/duration.h"
#include "runtime.h"

// Sends thread, cancellation, mutex, condition variable, sleep and clock calls to the emulation
// while a run goes on. A timed wait refuses bad arguments with EINVAL, executes ENTRY_SITE() and
// calls the same emulated function as its untimed form, with a flag and a deadline in virtual
// time. Joins need both sides: the emulation answers for the thread's end, then real.join collects
// the result. Sleeps count from the shared `now`, and the clock readers ask virtualTime.
int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                   void* (*start)(void*), void* argument) {
  if (!inRun()) {
    return real.create(thread, attr, start, argument);
  }
  ENTRY_SITE();
  return threadCreate(thread, attr, start, argument);
}

// threadJoin returns nothing, so the result and any error come from real.join. It goes first so
// that the wait takes place in the emulation and not inside the real call.
int pthread_join(pthread_t thread, void** result) {
  if (inRun()) {
    ENTRY_SITE();
    threadJoin(thread);
  }
  return real.join(thread, result);
}

int pthread_tryjoin_np(pthread_t thread, void** result) {
  if (inRun()) {
    ENTRY_SITE();
    // Zero means that the thread has ended for the emulation, a positive answer is an error number
    // for the program, and a negative one leaves the question to the real function.
    const int answer = threadTryJoin(thread);
    if (answer == 0) {
      // join and not tryjoin: the real thread may still be on its way out, and tryjoin could then
      // answer EBUSY for a thread that the run counts as ended.
      return real.join(thread, result);
    }
    if (answer > 0) {
      return answer;
    }
  }
  return real.tryjoin(thread, result);
}

// The clocks in which the program may give a deadline here; the callers answer EINVAL for others.
static int validClock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC;
}

// glibc waits without a deadline when it has none, and, finding its
// nanoseconds out of range, until the thread has ended.
static int timedJoin(pthread_t thread, void** result, clockid_t clock,
                     const struct timespec* deadline) {
  const int timed = deadline != NULL && veskTimespecValid(deadline);
  // virtualDeadline is reached only with a valid timespec. Without one the deadline is 0 and the
  // flag says not to use it.
  const int answer = threadTimedJoin(
      thread, timed, timed ? virtualDeadline(clock, deadline) : 0);
  // Only 0 leads to the real join. A negative answer is handed up as it is, and both callers take
  // it as the sign to use the real function.
  return answer == 0 ? real.join(thread, result) : answer;
}

int pthread_timedjoin_np(pthread_t thread, void** result,
                         const struct timespec* deadline) {
  if (!inRun()) {
    return real.timedjoin(thread, result, deadline);
  }
  ENTRY_SITE();
  const int answer = timedJoin(thread, result, CLOCK_REALTIME, deadline);
  return answer >= 0 ? answer : real.timedjoin(thread, result, deadline);
}

int pthread_clockjoin_np(pthread_t thread, void** result, clockid_t clock,
                         const struct timespec* deadline) {
  if (!inRun()) {
    return real.clockjoin(thread, result, clock, deadline);
  }
  // Only the clock is checked here; a null or invalid deadline is no error for a join and is dealt
  // with in timedJoin.
  if (!validClock(clock)) {
    return EINVAL;
  }
  ENTRY_SITE();
  const int answer = timedJoin(thread, result, clock, deadline);
  return answer >= 0 ? answer : real.clockjoin(thread, result, clock, deadline);
}

int pthread_cancel(pthread_t thread) {
  if (!inRun()) {
    return real.cancel(thread);
  }
  ENTRY_SITE();
  return threadCancel(thread);
}

int pthread_setcancelstate(int state, int* old) {
  if (!inRun()) {
    return real.setCancelState(state, old);
  }
  // No ENTRY_SITE() here or in pthread_setcanceltype, unlike pthread_testcancel, where a pending
  // cancellation can take effect.
  return threadSetCancelState(state, old);
}

int pthread_setcanceltype(int type, int* old) {
  if (!inRun()) {
    return real.setCancelType(type, old);
  }
  return threadSetCancelType(type, old);
}

void pthread_testcancel(void) {
  if (!inRun()) {
    real.testCancel();
    return;
  }
  ENTRY_SITE();
  threadTestCancel();
}

int pthread_mutex_init(pthread_mutex_t* mutex,
                       const pthread_mutexattr_t* attr) {
  memoryObjectWritten(mutex, sizeof(pthread_mutex_t),
                      (uintptr_t)__builtin_return_address(0));
  const int result = real.mutexInit(mutex, attr);
  // The same memory may have held another mutex before, so after a successful init the emulation
  // drops what it keeps for this address.
  if (inRun() && result == 0) {
    mutexForget(mutex);
  }
  return result;
}

int pthread_mutex_destroy(pthread_mutex_t* mutex) {
  memoryObjectWritten(mutex, sizeof(pthread_mutex_t),
                      (uintptr_t)__builtin_return_address(0));
  // The emulation goes first, while the real mutex's fields still stand: glibc's destroy marks its
  // kind as invalid.
  if (inRun()) {
    mutexDestroy(mutex);
  }
  return real.mutexDestroy(mutex);
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (!inRun()) {
    return real.mutexLock(mutex);
  }
  ENTRY_SITE();
  return mutexLock(mutex, 0, 0);
}

int pthread_mutex_timedlock(pthread_mutex_t* mutex,
                            const struct timespec* deadline) {
  if (!inRun()) {
    return real.mutexTimedlock(mutex, deadline);
  }
  // The timespec is judged before the mutex is tried, so a bad one gives EINVAL even when the
  // mutex is free.
  if (!veskTimespecValid(deadline)) {
    return EINVAL;
  }
  ENTRY_SITE();
  return mutexLock(mutex, 1, virtualDeadline(CLOCK_REALTIME, deadline));
}

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                            const struct timespec* deadline) {
  if (!inRun()) {
    return real.mutexClocklock(mutex, clock, deadline);
  }
  if (!validClock(clock) || !veskTimespecValid(deadline)) {
    return EINVAL;
  }
  ENTRY_SITE();
  return mutexLock(mutex, 1, virtualDeadline(clock, deadline));
}

int pthread_mutex_consistent(pthread_mutex_t* mutex) {
  if (!inRun()) {
    return real.mutexConsistent(mutex);
  }
  return mutexConsistent(mutex);
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  if (!inRun()) {
    return real.mutexTrylock(mutex);
  }
  ENTRY_SITE();
  return mutexTrylock(mutex);
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  if (!inRun()) {
    return real.mutexUnlock(mutex);
  }
  ENTRY_SITE();
  return mutexUnlock(mutex);
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  if (!inRun()) {
    return real.condWait(cond, mutex);
  }
  ENTRY_SITE();
  return condWait(cond, mutex, 0, 0);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* deadline) {
  if (!inRun()) {
    return real.condTimedwait(cond, mutex, deadline);
  }
  if (!veskTimespecValid(deadline)) {
    return EINVAL;
  }
  ENTRY_SITE();
  // The deadline is in the clock that the condition variable was set up with, so it is asked for
  // by condClock. pthread_cond_clockwait takes the caller's clock instead.
  return condWait(cond, mutex, 1, virtualDeadline(condClock(cond), deadline));
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           clockid_t clock, const struct timespec* deadline) {
  if (!inRun()) {
    return real.condClockwait(cond, mutex, clock, deadline);
  }
  if (!validClock(clock) || !veskTimespecValid(deadline)) {
    return EINVAL;
  }
  ENTRY_SITE();
  return condWait(cond, mutex, 1, virtualDeadline(clock, deadline));
}

int pthread_cond_signal(pthread_cond_t* cond) {
  if (!inRun()) {
    return real.condSignal(cond);
  }
  ENTRY_SITE();
  return condSignal(cond);
}

int pthread_cond_broadcast(pthread_cond_t* cond) {
  if (!inRun()) {
    return real.condBroadcast(cond);
  }
  ENTRY_SITE();
  return condBroadcast(cond);
}

int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) {
  memoryObjectWritten(cond, sizeof(pthread_cond_t),
                      (uintptr_t)__builtin_return_address(0));
  // The attributes go to the real object only, so the real init is needed in a run too.
  return real.condInit(cond, attr);
}

int pthread_cond_destroy(pthread_cond_t* cond) {
  memoryObjectWritten(cond, sizeof(pthread_cond_t),
                      (uintptr_t)__builtin_return_address(0));
  if (inRun()) {
    condDestroy(cond);
  }
  return real.condDestroy(cond);
}

int sched_yield(void) {
  if (!inRun()) {
    return real.schedYield();
  }
  ENTRY_SITE();
  yieldNow();
  return 0;
}

unsigned sleep(unsigned seconds) {
  if (!inRun()) {
    return real.sleep(seconds);
  }
  ENTRY_SITE();
  // Widened before multiplying: 5 seconds are already 5000000000 ns, more than 32 bits hold. The
  // largest unsigned value, 4294967295 seconds, still fits in 64 bits as nanoseconds.
  sleepUntil(veskNsSum(now, (int64_t)seconds * kVeskNsPerSecond));
  // The emulated sleep reports no seconds left over.
  return 0;
}

int usleep(useconds_t microseconds) {
  if (!inRun()) {
    return real.usleep(microseconds);
  }
  ENTRY_SITE();
  // usleep(2500) sleeps until 2500000 ns after `now`.
  sleepUntil(veskNsSum(now, (int64_t)microseconds * 1000));
  return 0;
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
  if (!inRun()) {
    return real.nanosleep(request, remaining);
  }
  if (!veskTimespecValid(request)) {
    errno = EINVAL;
    return -1;
  }
  ENTRY_SITE();
  sleepUntil(veskNsSum(now, veskNsOf(request)));
  // `remaining` is left unwritten, as it has a meaning only for an interrupted sleep.
  return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                    struct timespec* remaining) {
  if (!inRun()) {
    return real.clockNanosleep(clock, flags, request, remaining);
  }
  if (!veskTimespecValid(request)) {
    // clock_nanosleep returns its error number, where nanosleep sets errno.
    return EINVAL;
  }
  ENTRY_SITE();
  // An absolute time is read on the given clock and converted; a relative one is added to `now`,
  // whatever the clock.
  if ((flags & TIMER_ABSTIME) != 0) {
    sleepUntil(virtualDeadline(clock, request));
  } else {
    sleepUntil(veskNsSum(now, veskNsOf(request)));
  }
  return 0;
}

int clock_gettime(clockid_t clock, struct timespec* time) {
  int64_t ns = 0;
  // virtualTime also decides which clocks it answers for; a zero from it sends the call to the
  // real clock.
  if (!exploring || !virtualTime(clock, &ns)) {
    return real.clockGettime(clock, time);
  }
  *time = veskTimespecOf(ns);
  return 0;
}

int gettimeofday(struct timeval* time, void* zone) {
  int64_t ns = 0;
  if (!exploring || !virtualTime(CLOCK_REALTIME, &ns)) {
    return real.gettimeofday(time, zone);
  }
  time->tv_sec = (time_t)(ns / kVeskNsPerSecond);
  // The remainder below a second, cut to microseconds: 1234567890123 ns give 1234 seconds and
  // 567890 microseconds.
  time->tv_usec = (suseconds_t)(ns % kVeskNsPerSecond / 1000);
  return 0;
}

time_t time(time_t* result) {
  int64_t ns = 0;
  if (!exploring || !virtualTime(CLOCK_REALTIME, &ns)) {
    return real.time(result);
  }
  // Cut, not rounded: 1999999999 ns are 1 second.
  const time_t seconds = (time_t)(ns / kVeskNsPerSecond);
  if (result != NULL) {
    *result = seconds;
  }
  return seconds;
}
