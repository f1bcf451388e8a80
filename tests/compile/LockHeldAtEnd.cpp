// Must not compile: a function returns with a lock still held that it took.
#include <vesk/MutexLock.h>

namespace {

void lockAndReturn(vesk::MutexLock& mutex) {
  mutex.lock();  // expected-note {{mutex acquired here}}
}  // expected-warning {{mutex 'mutex' is still held at the end of function}}

}  // namespace

int main() {
  vesk::MutexLock mutex;
  lockAndReturn(mutex);
}
