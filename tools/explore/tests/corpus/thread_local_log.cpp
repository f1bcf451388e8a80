// Each worker keeps a thread_local log that its destructor flushes into a
// shared total under a mutex, at the thread's end. Broken: the destructor
// leaves the mutex locked, and the other thread that locks it waits for
// ever.
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

std::mutex lock;
int total = 0;

struct Log {
  int entries = 0;
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log() {
    lock.lock();
    total += entries;
    if (!VESK_FIXTURE_BROKEN) {
      lock.unlock();
    }
  }
};

thread_local Log log;

void work(int entries) {
  for (int entry = 0; entry < entries; ++entry) {
    ++log.entries;
  }
}

}  // namespace

int main() {
  std::thread first(work, 2);
  std::thread second(work, 3);
  first.join();
  second.join();
  const std::lock_guard<std::mutex> guard(lock);
  std::printf("total %d\n", total);
  return total == 5 ? 0 : 1;
}
