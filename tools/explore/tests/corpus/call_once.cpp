// A logger opened on first use by any of two threads. Twin: std::call_once
// opens it. Broken: an atomic flag tested and then set after the opening,
// so both threads may open it. main checks it was opened once.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

int gOpened = 0;

void openLog() {
  std::printf("opening the log\n");
  ++gOpened;
}

#if VESK_FIXTURE_BROKEN
std::atomic<bool> gOpen{false};

void ensureLog() {
  if (!gOpen.load()) {
    openLog();
    gOpen.store(true);
  }
}
#else
std::once_flag gOnce;

void ensureLog() { std::call_once(gOnce, openLog); }
#endif

void work(int number) {
  ensureLog();
  std::printf("thread %d logs\n", number);
}

}  // namespace

int main() {
  std::thread first(work, 1);
  std::thread second(work, 2);
  first.join();
  second.join();
  return gOpened == 1 ? 0 : 1;
}
