#include <errno.h>

#include <vesk/MutexLock.h>

#include "PthreadResult.h"

namespace vesk {

// Release builds keep the default attributes; debug builds make the mutex
// error-checking, so that each misuse returns an error instead of hanging
// or passing unseen.
MutexLock::MutexLock() : locked(false) {
#ifdef NDEBUG
  pthread_mutex_init(&mutex, nullptr);
#else
  pthread_mutexattr_t attributes;
  checkResult("MutexLock::MutexLock", pthread_mutexattr_init(&attributes));
  checkResult("MutexLock::MutexLock",
              pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK));
  checkResult("MutexLock::MutexLock", pthread_mutex_init(&mutex, &attributes));
  checkResult("MutexLock::MutexLock", pthread_mutexattr_destroy(&attributes));
#endif
}

MutexLock::~MutexLock() {
  checkResult("MutexLock::~MutexLock", pthread_mutex_destroy(&mutex),
              {EBUSY, "destroying a lock that is held"});
}

void MutexLock::lock() {
  checkResult("MutexLock::lock", pthread_mutex_lock(&mutex),
              {EDEADLK, "locking a lock the calling thread already holds"});
  locked = true;
}

bool MutexLock::tryLock() {
  const int result = pthread_mutex_trylock(&mutex);
  checkResult("MutexLock::tryLock", result, {}, EBUSY);
  if (result != 0) {
    return false;
  }
  locked = true;
  return true;
}

void MutexLock::unlock() {
  locked = false;
  checkResult("MutexLock::unlock", pthread_mutex_unlock(&mutex),
              {EPERM, "unlocking a lock the calling thread does not hold"});
}

}  // namespace vesk
