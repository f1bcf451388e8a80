// A GoogleTest program for vesk-explore --gtest: two hand-offs of a flag
// from a thread to main. Handoff.LostWakeUp tests the flag outside the
// mutex and waits without looking again: a notify made between the test
// and the wait is lost, a deadlock at one preemption. Handoff.Predicate
// waits for the flag under the mutex and passes in every schedule. Each
// keeps HangGuard's watchdog, which an explored build (VESK_TEST_EXPLORED)
// leaves out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "HangGuard.h"

namespace {

struct Flag {
  std::mutex mutex;
  std::condition_variable raised;
  std::atomic<bool> up{false};

  void raise() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      up = true;
    }
    raised.notify_one();
  }
};

TEST(Handoff, LostWakeUp) {
  vesk::test::Watchdog watchdog(std::chrono::seconds(10));
  Flag flag;
  std::thread raiser([&flag] { flag.raise(); });
  if (!flag.up) {
    std::unique_lock<std::mutex> hold(flag.mutex);
    flag.raised.wait(hold);
  }
  raiser.join();
  EXPECT_TRUE(flag.up);
}

TEST(Handoff, Predicate) {
  vesk::test::Watchdog watchdog(std::chrono::seconds(10));
  Flag flag;
  std::thread raiser([&flag] { flag.raise(); });
  {
    std::unique_lock<std::mutex> hold(flag.mutex);
    flag.raised.wait(hold, [&flag] { return flag.up.load(); });
  }
  raiser.join();
  EXPECT_TRUE(flag.up);
}

#ifdef VESK_HANDOFF_RACE
TEST(Handoff, UnguardedFlag) {
  bool up = false;
  std::thread raiser([&up] { up = true; });
  const bool seen = up;
  raiser.join();
  static_cast<void>(seen);
}
#endif

TEST(Handoff, DISABLED_Fails) { FAIL() << "a disabled case ran"; }

}  // namespace
