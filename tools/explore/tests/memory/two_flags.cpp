// Two workers each fill in a slot and raise a flag of their own; main
// spins on both flags, without yielding, until one is up, then reads that
// worker's slot. Broken: the second worker raises its flag before it fills
// its slot.
#include <pthread.h>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<int> flags[2];
std::atomic<int> slots[2];

void* produce(void* which) {
  const int index = *static_cast<const int*>(which);
  if (VESK_FIXTURE_BROKEN && index == 1) {
    flags[index].store(1);
    slots[index].store(42);
  } else {
    slots[index].store(42);
    flags[index].store(1);
  }
  return nullptr;
}

}  // namespace

int main() {
  static const int indices[2] = {0, 1};
  pthread_t threads[2];
  for (int index = 0; index < 2; ++index) {
    pthread_create(&threads[index], nullptr, produce,
                   const_cast<int*>(&indices[index]));
  }
  while (flags[0].load() == 0 && flags[1].load() == 0) {
  }
  const int seen = flags[0].load() != 0 ? slots[0].load() : slots[1].load();
  for (pthread_t thread : threads) {
    pthread_join(thread, nullptr);
  }
  std::printf("%d\n", seen);
  return seen == 42 ? 0 : 1;
}
