// Two workers fill a table in two phases, a std::barrier between them;
// main waits on a std::latch until both are done. In phase 2 each worker
// reads the cell its neighbour wrote in phase 1. Broken: a worker reads
// before it arrives at the barrier, where its neighbour may not have
// written yet. Twin: it reads after.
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
#if VESK_FIXTURE_BROKEN
  const int neighbour = first[(me + 1) % kWorkers];
  phase.arrive_and_wait();
#else
  phase.arrive_and_wait();
  const int neighbour = first[(me + 1) % kWorkers];
#endif
  second[me] = neighbour * 10;
  phase.arrive_and_wait();
  done.count_down();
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
