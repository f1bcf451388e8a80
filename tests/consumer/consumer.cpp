// A worker hands a value to the main thread through a vesk lock and
// condition; the main thread waits for it with a bounded wait.
#include <chrono>
#include <cstdio>
#include <thread>

#include <vesk/Condition.h>
#include <vesk/MutexLock.h>

int main() {
  vesk::MutexLock lock;
  vesk::Condition ready(lock);
  int value = 0;  // guarded by lock

  std::thread worker([&] {
    vesk::MutexLockGuard guard(lock);
    value = 42;
    ready.notify();
  });

  bool received = false;
  {
    vesk::MutexLockGuard guard(lock);
    received =
        ready.waitFor(std::chrono::seconds(10), [&] { return value == 42; });
  }
  worker.join();
  std::printf("consumer: %s\n", received ? "received 42" : "timed out");
  return received ? 0 : 1;
}
