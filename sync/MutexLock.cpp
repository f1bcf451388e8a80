#include <vesk/MutexLock.h>

#include "PthreadResult.h"

namespace vesk {

MutexLock::MutexLock() : locked(false) {
  assertSucceeded(pthread_mutex_init(&mutex, nullptr));
}

MutexLock::~MutexLock() { assertSucceeded(pthread_mutex_destroy(&mutex)); }

void MutexLock::lock() {
  assertSucceeded(pthread_mutex_lock(&mutex));
  locked = true;
}

bool MutexLock::tryLock() {
  if (pthread_mutex_trylock(&mutex) != 0) {
    return false;
  }
  locked = true;
  return true;
}

void MutexLock::unlock() {
  locked = false;
  assertSucceeded(pthread_mutex_unlock(&mutex));
}

}  // namespace vesk
