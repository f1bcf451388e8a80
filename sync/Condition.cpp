#include <errno.h>

#include <cassert>
#include <limits>

#include <vesk/Condition.h>

#include "PthreadResult.h"

namespace vesk {

Condition::Condition(MutexLock& lock) : mutexLock(lock) {
  assertSucceeded(pthread_cond_init(&cond, nullptr));
}

Condition::~Condition() { assertSucceeded(pthread_cond_destroy(&cond)); }

void Condition::wait() {
  assertSucceeded(pthread_cond_wait(&cond, mutexLock.getMutexLockPtr()));
}

timespec Condition::monotonicDeadline(std::chrono::nanoseconds timeout) {
  constexpr long kNanosecondsPerSecond = 1000000000L;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto seconds = timeout.count() / kNanosecondsPerSecond;
  deadline.tv_nsec +=
      static_cast<long>(timeout.count() % kNanosecondsPerSecond);
  if (deadline.tv_nsec >= kNanosecondsPerSecond) {
    deadline.tv_nsec -= kNanosecondsPerSecond;
    ++deadline.tv_sec;
  }
  const time_t latest = std::numeric_limits<time_t>::max();
  deadline.tv_sec =
      seconds > latest - deadline.tv_sec ? latest : deadline.tv_sec + seconds;
  return deadline;
}

bool Condition::waitUntil(const timespec& deadline) {
  const int rc = pthread_cond_clockwait(&cond, mutexLock.getMutexLockPtr(),
                                        CLOCK_MONOTONIC, &deadline);
  assert(rc == 0 || rc == ETIMEDOUT);
  return rc != ETIMEDOUT;
}

void Condition::notify() { assertSucceeded(pthread_cond_signal(&cond)); }

void Condition::notifyAll() { assertSucceeded(pthread_cond_broadcast(&cond)); }

}  // namespace vesk
