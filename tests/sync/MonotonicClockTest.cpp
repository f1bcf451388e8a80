// Run with RealtimeShift preloaded (see tests/support/RealtimeShift.c):
// what clock_gettime reports for CLOCK_REALTIME is off by an hour from the
// time the kernel keeps. A wait timed on the monotonic clock does not see
// it; one timed on the realtime clock ends an hour early or an hour late.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sys/syscall.h>
#include <thread>

#include <vesk/Condition.h>
#include <vesk/MutexLock.h>

#include <gtest/gtest.h>

#include "HangGuard.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(MonotonicClockTest, TimedWaitsIgnoreAShiftedRealtimeClock) {
  vesk::test::Watchdog watchdog{30s};
  const char* text = std::getenv("VESK_TEST_REALTIME_SHIFT");
  ASSERT_NE(text, nullptr) << "run with VESK_TEST_REALTIME_SHIFT and the shim";
  const long shift = std::strtol(text, nullptr, 10);
  timespec reported{};
  timespec kernel{};
  clock_gettime(CLOCK_REALTIME, &reported);
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &kernel);
  ASSERT_NEAR(static_cast<double>(reported.tv_sec - kernel.tv_sec),
              static_cast<double>(shift), 5.0)
      << "the shim is not preloaded";

  vesk::MutexLock lock;
  vesk::Condition cond(lock);
  bool rescued = false;
  const std::function<bool()> forms[] = {
      [&] { return cond.waitFor(100ms); },
      [&] { return cond.waitFor(100ms, [&] { return rescued; }); },
      [&] { return cond.waitUntil(Clock::now() + 100ms); },
      [&] {
        return cond.waitUntil(Clock::now() + 100ms, [&] { return rescued; });
      },
  };
  for (const auto& form : forms) {
    // Ends a wait that runs an hour late, so that it fails in seconds.
    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool finished = false;
    std::thread rescuer([&] {
      std::unique_lock<std::mutex> hold(mutex);
      while (!finishedChanged.wait_for(hold, 3s, [&] { return finished; })) {
        vesk::MutexLockGuard guard(lock);
        rescued = true;
        cond.notifyAll();
      }
    });
    bool result = false;
    std::chrono::nanoseconds elapsed{};
    {
      vesk::MutexLockGuard guard(lock);
      rescued = false;
      const auto start = Clock::now();
      result = form();
      elapsed = Clock::now() - start;
    }
    {
      std::lock_guard<std::mutex> hold(mutex);
      finished = true;
      finishedChanged.notify_one();
    }
    rescuer.join();
    EXPECT_FALSE(result) << "the wait was ended from outside, not timed out";
    EXPECT_GE(elapsed, 100ms);
    EXPECT_LT(elapsed, 1s);
  }
}

}  // namespace
