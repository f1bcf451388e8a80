// Hang guards for the concurrency tests: a test that would block forever
// fails within a bounded time instead.
//
//   - Watchdog: lives for one test. If it is still alive after its limit, it
//     names the test on standard error and ends the process with a failure
//     status. Its own thread and std:: primitives are independent of vesk,
//     and it synchronises only with the thread that owns it, so it neither
//     relies on nor hides anything about the locks under test.
//     Built for vesk-explore (VESK_TEST_EXPLORED defined), it starts no
//     thread: the explorer times a timed wait out early as one of its
//     schedules, which would fire the watchdog in a test that does not
//     hang, and it ends a run that hangs itself (deadlock, livelock, step
//     limit, timeout).
//   - eventually(done): polls done() until it returns true or the limit
//     passes, and returns its last result. For handshakes on atomics set by
//     a thread the test cannot otherwise wait for (one blocked in lock()).
#ifndef VESK_TESTS_HANG_GUARD_H
#define VESK_TESTS_HANG_GUARD_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vesk::test {

#ifdef VESK_TEST_EXPLORED

class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds /*limit*/) {}

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};

#else

class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : what(currentTestName()), thread([this, limit] { guard(limit); }) {}

  ~Watchdog() {
    {
      // Notified under the mutex, which valgrind's thread checkers expect.
      std::lock_guard<std::mutex> hold(mutex);
      done = true;
      finished.notify_one();
    }
    thread.join();
  }

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  static std::string currentTestName() {
    const ::testing::TestInfo* info =
        ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) {
      return "the test";
    }
    return std::string(info->test_suite_name()) + "." + info->name();
  }

  void guard(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(mutex);
    if (!finished.wait_for(hold, limit, [this] { return done; })) {
      std::fprintf(stderr,
                   "watchdog: %s still running after %lld s; it hangs\n",
                   what.c_str(), static_cast<long long>(limit.count()));
      std::fflush(nullptr);
      std::_Exit(EXIT_FAILURE);
    }
  }

  const std::string what;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread thread;
};

#endif

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit =
                               std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return done();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace vesk::test

#endif  // VESK_TESTS_HANG_GUARD_H
