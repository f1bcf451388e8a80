// A worker fills in a value and raises the last of twenty flags; main
// spins over all of them, without yielding, until one is up, then reads
// the value: each pass reads more values than a spin is told by alone.
// Broken: the flag goes up before the value is written.
#include <pthread.h>

#include <atomic>
#include <cstdio>

namespace {

constexpr int kFlags = 20;
std::atomic<int> flags[kFlags];
std::atomic<int> value;

void* fill(void*) {
  if (VESK_FIXTURE_BROKEN) {
    flags[kFlags - 1].store(1);
    value.store(42);
  } else {
    value.store(42);
    flags[kFlags - 1].store(1);
  }
  return nullptr;
}

bool anyRaised() {
  bool raised = false;
  for (const std::atomic<int>& flag : flags) {
    raised = flag.load() != 0 || raised;
  }
  return raised;
}

}  // namespace

int main() {
  pthread_t thread;
  pthread_create(&thread, nullptr, fill, nullptr);
  while (!anyRaised()) {
  }
  const int seen = value.load();
  pthread_join(thread, nullptr);
  std::printf("%d\n", seen);
  return seen == 42 ? 0 : 1;
}
