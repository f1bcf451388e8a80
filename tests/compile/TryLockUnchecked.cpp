// Must not compile: guarded data is touched after a tryLock whose result
// was not checked, so the lock may belong to another thread.
#include <vesk/MutexLock.h>

namespace {

struct Counter {
  vesk::MutexLock mutex;
  int value VESK_GUARDED_BY(mutex) = 0;
};

void incrementIfFree(Counter& counter) {
  const bool taken = counter.mutex.tryLock();
  ++counter.value;  // expected-warning {{writing variable 'value' requires holding mutex 'counter.mutex' exclusively}}
  if (taken) {
    counter.mutex.unlock();
  }
}

}  // namespace

int main() {
  Counter counter;
  incrementIfFree(counter);
}
