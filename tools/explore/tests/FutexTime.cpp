// libstdc++'s timed waits on futexes, against the virtual clock: an hour
// each of future::wait_for (a deadline on the steady clock),
// future::wait_until on the system clock (the realtime one) and
// counting_semaphore::try_acquire_for, none of them ended early by a
// notify, pass at once. Then a future is set and got.
#include <chrono>
#include <cstdio>
#include <future>
#include <semaphore>
#include <thread>

int main() {
  using std::chrono::hours;
  std::promise<int> promise;
  std::future<int> future = promise.get_future();
  const auto start = std::chrono::steady_clock::now();
  int wrong = future.wait_for(hours(1)) != std::future_status::timeout;
  wrong += future.wait_until(std::chrono::system_clock::now() + hours(1)) !=
           std::future_status::timeout;
  std::counting_semaphore<1> semaphore(0);
  wrong += semaphore.try_acquire_for(hours(1));
  wrong += std::chrono::steady_clock::now() - start < hours(3);
  std::thread setter([&promise] { promise.set_value(1); });
  wrong += future.get() != 1;
  setter.join();
  std::printf("wrong %d\n", wrong);
  return wrong == 0 ? 0 : 1;
}
