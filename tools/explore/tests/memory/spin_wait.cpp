// A worker fills in a value and raises a flag; main spins on the flag,
// without yielding, then reads the value. Broken: the flag goes up before
// the value is written.
#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstdio>

namespace {

int value;
std::atomic<bool> ready{false};

void* worker(void*) {
  if (VESK_FIXTURE_BROKEN) {
    ready.store(true);
  }
  value = 42;  // races
  ready.store(true);
  return nullptr;
}

}  // namespace

int main() {
  pthread_t thread;
  pthread_create(&thread, nullptr, worker, nullptr);
  while (!ready.load()) {
  }
  const int seen = value;  // races
  assert(seen == 42);
  pthread_join(thread, nullptr);
  std::printf("%d\n", seen);
  return 0;
}
