// Workers started and joined one after another, as a loop over tasks
// does: glibc hands each new thread the pthread_t of the one just joined.
// Broken: the sixth worker returns with the lock still held, and the
// seventh waits for it for ever.
#include <cstdio>
#include <mutex>
#include <thread>

int main() {
  std::mutex lock;
  int total = 0;
  for (int task = 0; task < 8; ++task) {
    std::thread worker([&lock, &total, task] {
      lock.lock();
      total += task;
      if (!VESK_FIXTURE_BROKEN || task != 5) {
        lock.unlock();
      }
    });
    worker.join();
  }
  std::printf("total %d\n", total);
  return total == 28 ? 0 : 1;
}
