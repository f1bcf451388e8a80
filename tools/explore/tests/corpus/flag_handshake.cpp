// A worker takes a job that main posts under a mutex and raises an atomic
// flag once it is done; main spins on the flag with
// std::this_thread::yield(). Broken: a worker that finds no job yet gives
// up without raising the flag, and main spins for good.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

std::mutex jobMutex;
int job = 0;
int result = 0;
std::atomic<bool> done{false};

void work() {
  std::unique_lock<std::mutex> guard(jobMutex);
  while (job == 0) {
#if VESK_FIXTURE_BROKEN
    return;
#else
    guard.unlock();
    std::this_thread::yield();
    guard.lock();
#endif
  }
  result = job * 2;
  guard.unlock();
  done.store(true);
}

}  // namespace

int main() {
  std::thread worker(work);
  {
    const std::lock_guard<std::mutex> guard(jobMutex);
    job = 21;
  }
  while (!done.load()) {
    std::this_thread::yield();
  }
  worker.join();
  std::printf("result=%d\n", result);
  return result == 42 ? 0 : 1;
}
