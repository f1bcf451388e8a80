// A producer and a consumer share a ring of two slots, counted by two
// std::counting_semaphore: free slots and filled ones. Broken: the free
// count starts at three, one more than the ring holds, so a producer
// ahead of the consumer overwrites an item not yet taken. Twin: two.
#include <cstdio>
#include <semaphore>
#include <thread>

namespace {

constexpr int kSlots = 2;
constexpr int kItems = 3;
int ring[kSlots];
std::counting_semaphore<4> freeSlots(VESK_FIXTURE_BROKEN ? kSlots + 1 : kSlots);
std::counting_semaphore<4> filled(0);

void produce() {
  for (int item = 1; item <= kItems; ++item) {
    freeSlots.acquire();
    ring[item % kSlots] = item;
    filled.release();
  }
}

}  // namespace

int main() {
  std::thread producer(produce);
  int sum = 0;
  for (int item = 1; item <= kItems; ++item) {
    filled.acquire();
    sum += ring[item % kSlots];
    freeSlots.release();
  }
  producer.join();
  std::printf("sum %d\n", sum);
  return sum == kItems * (kItems + 1) / 2 ? 0 : 1;
}
