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

void Condition::notify() { assertSucceeded(pthread_cond_signal(&cond)); }

void Condition::notifyAll() { assertSucceeded(pthread_cond_broadcast(&cond)); }

}  // namespace vesk
