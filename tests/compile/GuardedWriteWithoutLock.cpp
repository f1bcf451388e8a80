// Must not compile: a guarded variable is written without its lock.
#include <vesk/MutexLock.h>

namespace {

struct Counter {
  vesk::MutexLock mutex;
  int value VESK_GUARDED_BY(mutex) = 0;
};

void incrementWithLock(Counter& counter) {
  vesk::MutexLockGuard guard(counter.mutex);
  ++counter.value;
}

void incrementWithoutLock(Counter& counter) {
  ++counter.value;  // expected-warning {{writing variable 'value' requires holding mutex 'counter.mutex' exclusively}}
}

}  // namespace

int main() {
  Counter counter;
  incrementWithLock(counter);
  incrementWithoutLock(counter);
}
