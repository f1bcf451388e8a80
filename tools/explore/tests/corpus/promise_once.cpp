// Two workers race to answer one std::promise; the first to finish sets
// it, main waits on its future. Broken: a worker tests a plain flag and
// sets it only after set_value, so both may set the value; the second
// set_value throws, and the uncaught exception aborts the program. Twin:
// the flag is taken with an atomic exchange before the value is set.
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

namespace {

std::promise<int> answer;
#if VESK_FIXTURE_BROKEN
bool answered;
#else
std::atomic<bool> answered{false};
#endif

void work(int value) {
#if VESK_FIXTURE_BROKEN
  if (!answered) {
    answer.set_value(value);
    answered = true;
  }
#else
  if (!answered.exchange(true)) {
    answer.set_value(value);
  }
#endif
}

}  // namespace

int main() {
  std::future<int> future = answer.get_future();
  std::thread first(work, 1);
  std::thread second(work, 2);
  const int value = future.get();
  first.join();
  second.join();
  std::printf("answer %d\n", value == 1 || value == 2 ? 1 : 0);
  return 0;
}
