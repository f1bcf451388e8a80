// A function-local static whose initialiser takes a mutex. Broken: one
// thread calls the function while it holds that mutex, and another thread
// is inside the initialiser waiting for the mutex: each waits for the
// other (a deadlock: the first in the guard of the static). Twin: the
// function is called before the mutex is taken.
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

std::mutex registryLock;
int registered;

struct Registry {
  Registry() {
    const std::lock_guard<std::mutex> guard(registryLock);
    ++registered;
  }
  int entries = 1;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

void withLockHeld() {
#if VESK_FIXTURE_BROKEN
  const std::lock_guard<std::mutex> guard(registryLock);
  const int entries = registry().entries;
#else
  const int entries = registry().entries;
  const std::lock_guard<std::mutex> guard(registryLock);
#endif
  registered += entries;
}

}  // namespace

int main() {
  std::thread user(withLockHeld);
  const int entries = registry().entries;
  user.join();
  std::printf("registered %d entries %d\n", registered, entries);
  return registered == 2 ? 0 : 1;
}
