// Two workers fill a table in two phases, a std::barrier between them;
// main waits on a std::latch until both are done. In phase 2 each worker
// reads the cell its neighbour wrote in phase 1. Broken: a worker counts
// the latch down before its last write, and main, woken, may read the
// table before it. Twin: it counts down after.
#include <barrier>
#include <cstdio>
#include <latch>
#include <thread>

namespace {

constexpr int kWorkers = 2;
int first[kWorkers];
int second[kWorkers];
std::barrier<> phase(kWorkers);
std::latch done(kWorkers);

void work(int me) {
  first[me] = me + 1;
  phase.arrive_and_wait();
  const int neighbour = first[(me + 1) % kWorkers];
  phase.arrive_and_wait();
#if VESK_FIXTURE_BROKEN
  done.count_down();
  second[me] = neighbour * 10;
#else
  second[me] = neighbour * 10;
  done.count_down();
#endif
}

}  // namespace

int main() {
  std::thread workers[kWorkers];
  for (int me = 0; me < kWorkers; ++me) {
    workers[me] = std::thread(work, me);
  }
  done.wait();
  int wrong = 0;
  for (int me = 0; me < kWorkers; ++me) {
    std::printf("%d ", second[me]);
    wrong += second[me] != ((me + 1) % kWorkers + 1) * 10;
  }
  std::printf("\n");
  for (auto& worker : workers) {
    worker.join();
  }
  return wrong == 0 ? 0 : 1;
}
