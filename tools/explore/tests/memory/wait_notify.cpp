// A worker announces that it waits, then waits with std::atomic<int>::wait
// for main to raise a flag; main raises it and notifies. Broken: main skips
// notify_one() when it has not seen the worker announce itself, though the
// worker may announce itself and block between main's look and its store.
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

std::atomic<int> ready{0};
std::atomic<bool> waiting{false};

}  // namespace

int main() {
  std::thread worker([] {
    waiting.store(true);
    ready.wait(0);
  });
  const bool seen = waiting.load();
  ready.store(1);
  if (!VESK_FIXTURE_BROKEN || seen) {
    ready.notify_one();
  }
  worker.join();
  std::puts("done");
  return 0;
}
