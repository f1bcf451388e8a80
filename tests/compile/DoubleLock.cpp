// Must not compile: a thread locks a lock it already holds.
#include <vesk/MutexLock.h>

namespace {

void lockTwice(vesk::MutexLock& mutex) {
  vesk::MutexLockGuard guard(mutex);  // expected-note {{mutex acquired here}}
  mutex.lock();                       // expected-warning {{acquiring mutex 'mutex' that is already held}}
}

}  // namespace

int main() {
  vesk::MutexLock mutex;
  lockTwice(mutex);
}
