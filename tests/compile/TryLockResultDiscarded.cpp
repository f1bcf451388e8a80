// Must not compile: tryLock's result is dropped, so nobody knows whether the
// lock is held.
#include <vesk/MutexLock.h>

int main() {
  vesk::MutexLock mutex;
  mutex.tryLock();  // expected-warning {{ignoring return value of function declared with 'nodiscard' attribute}}
}
