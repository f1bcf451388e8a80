// Must draw clang-tidy's bugprone-unused-raii under the project's own
// .clang-tidy: the guard is a temporary, destroyed at the end of its
// statement, so the increment runs without the lock.
#include <vesk/MutexLock.h>

namespace {

vesk::MutexLock mutex;
int value = 0;

void increment() {
  vesk::MutexLockGuard{mutex};
  ++value;
}

}  // namespace

int main() {
  increment();
  return value == 1 ? 0 : 1;
}
