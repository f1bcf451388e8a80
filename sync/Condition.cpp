/*
 * Forwards each operation to one pthread call on cond and hands the result to checkResult, which
 * stops debug builds on an unexpected one. Both waits borrow the native mutex from the bound
 * MutexLock.
 */
#include <errno.h>
#include <time.h>

#include <vesk/Condition.h>

#include "PthreadResult.h"

namespace vesk {

namespace {

// EPERM comes from the error-checking mutex of debug builds.
constexpr Misuse kWaitWithoutLock{
    EPERM, "waiting without holding the lock the condition is bound to"};

}  // namespace

Condition::Condition(MutexLock& lock) : mutexLock(lock) {
  checkResult("Condition::Condition", pthread_cond_init(&cond, nullptr));
}

Condition::~Condition() {
  checkResult("Condition::~Condition", pthread_cond_destroy(&cond));
}

void Condition::wait() {
  checkResult("Condition::wait",
              pthread_cond_wait(&cond, mutexLock.getMutexLockPtr()),
              kWaitWithoutLock);
}

bool Condition::timedWait(Clock::time_point deadline) {
  // steady_clock is CLOCK_MONOTONIC; the deadline lies ahead, so it is not
  // negative.
  constexpr long kNanosecondsPerSecond = 1000000000L;
  const auto sinceStart = deadline.time_since_epoch().count();
  timespec until{};
  // A count of 2,500,000,000 splits into 2 s and 500,000,000 ns; a negative remainder would make
  // tv_nsec invalid.
  until.tv_sec = static_cast<time_t>(sinceStart / kNanosecondsPerSecond);
  until.tv_nsec = static_cast<long>(sinceStart % kNanosecondsPerSecond);
  const int result = pthread_cond_clockwait(&cond, mutexLock.getMutexLockPtr(),
                                            CLOCK_MONOTONIC, &until);
  // Timing out is an expected outcome, so ETIMEDOUT passes the check and becomes false below.
  checkResult("Condition::waitUntil", result, kWaitWithoutLock, ETIMEDOUT);
  return result == 0;
}

void Condition::notify() {
  checkResult("Condition::notify", pthread_cond_signal(&cond));
}

void Condition::notifyAll() {
  checkResult("Condition::notifyAll", pthread_cond_broadcast(&cond));
}

}  // namespace vesk
