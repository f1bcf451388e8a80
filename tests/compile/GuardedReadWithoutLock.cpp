// Must not compile: a guarded variable is read after its guard has gone.
#include <vesk/MutexLock.h>

namespace {

struct Counter {
  vesk::MutexLock mutex;
  int value VESK_GUARDED_BY(mutex) = 0;
};

int readAfterGuard(Counter& counter) {
  {
    vesk::MutexLockGuard guard(counter.mutex);
    ++counter.value;
  }
  return counter.value;  // expected-warning {{reading variable 'value' requires holding mutex 'counter.mutex'}}
}

}  // namespace

int main() {
  Counter counter;
  return readAfterGuard(counter);
}
