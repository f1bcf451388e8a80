// Must not compile: a lock is released that the caller does not hold.
#include <vesk/MutexLock.h>

namespace {

void lockAndUnlock(vesk::MutexLock& mutex) {
  mutex.lock();
  mutex.unlock();
}

void unlockOnly(vesk::MutexLock& mutex) {
  mutex.unlock();  // expected-warning {{releasing mutex 'mutex' that was not held}}
}

}  // namespace

int main() {
  vesk::MutexLock mutex;
  lockAndUnlock(mutex);
  unlockOnly(mutex);
}
