// A worker hands a result to main through std::atomic<int>::wait and
// notify_one. Broken: main notifies before it stores the flag; a worker
// that wakes in between sees the old value, waits again, and nobody wakes
// it (a deadlock). Twin: the store, then the notify.
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

std::atomic<int> ready{0};
int result;

void produce() {
  result = 42;
#if VESK_FIXTURE_BROKEN
  ready.notify_one();
  ready.store(1);
#else
  ready.store(1);
  ready.notify_one();
#endif
}

}  // namespace

int main() {
  std::thread consumer([] {
    ready.wait(0);
    std::printf("result %d\n", result);
  });
  std::thread producer(produce);
  producer.join();
  consumer.join();
  return result == 42 ? 0 : 1;
}
