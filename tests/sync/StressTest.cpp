// Long runs of the library's basic uses, each counting every pass so that
// one fault in a million shows. Shared state is plain data guarded by the
// lock under test, so a race detector sees each access the tests make.
//
// VESK_STRESS_SCALE=<n> divides every iteration count by n, for tools that
// run the threads many times slower (valgrind).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <vesk/Condition.h>
#include <vesk/MutexLock.h>

#include <gtest/gtest.h>

#include "HangGuard.h"

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kHangLimit = 30s;
// How long one round of wake-ups may take before the test calls it lost.
constexpr std::chrono::seconds kRoundLimit = 10s;

int stressScale() {
  static const int scale = [] {
    const char* text = std::getenv("VESK_STRESS_SCALE");
    if (text == nullptr || *text == '\0') {
      return 1;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 1000000) {
      std::fprintf(stderr, "VESK_STRESS_SCALE=%s: want a whole number >= 1\n",
                   text);
      std::exit(EXIT_FAILURE);
    }
    return static_cast<int>(value);
  }();
  return scale;
}

int scaled(int count) { return std::max(1, count / stressScale()); }

// Two threads take strict turns through one Condition, as the program's
// workers do, for many passes. Each pass checks who passed last, a record
// that does not rely on the turn flag the wait loop tests. Both stop at the
// same count, so that a fault ends the test with its figures, not in a hang.
TEST(StressTest, TurnTakingHandsOverStrictly) {
  vesk::test::Watchdog watchdog{kHangLimit};
  const int total = scaled(200000);
  vesk::MutexLock lock;
  vesk::Condition cond(lock);
  int turn = 0;
  int lastPasser = 1;
  int handOffs = 0;
  int outOfTurn = 0;
  int wakeUpsOutOfTurn = 0;
  auto worker = [&](int me) {
    for (;;) {
      vesk::MutexLockGuard guard(lock);
      while (turn != me && handOffs < total) {
        cond.wait();
        if (turn != me && handOffs < total) {
          ++wakeUpsOutOfTurn;
        }
      }
      if (handOffs == total) {
        return;
      }
      if (lastPasser == me) {
        ++outOfTurn;
      }
      lastPasser = me;
      ++handOffs;
      turn = 1 - me;
      cond.notify();
    }
  };
  std::thread second(worker, 1);
  std::thread first(worker, 0);
  first.join();
  second.join();
  std::printf(
      "hand-offs: %d, out-of-turn passes: %d, wake-ups that found the "
      "other's turn: %d\n",
      handOffs, outOfTurn, wakeUpsOutOfTurn);
  EXPECT_EQ(outOfTurn, 0) << "out-of-turn passes in " << handOffs
                          << " hand-offs";
}

class StressExclusionTest : public ::testing::TestWithParam<int> {};

TEST_P(StressExclusionTest, GuardedIncrementsLoseNone) {
  vesk::test::Watchdog watchdog{kHangLimit};
  const int threadCount = GetParam();
  const int incrementsEach = scaled(1000000) / threadCount;
  vesk::MutexLock lock;
  long counter = 0;
  int inside = 0;
  int overlaps = 0;
  std::vector<std::thread> threads;
  {
    // Every thread queues up on the lock before any of them starts.
    vesk::MutexLockGuard gate(lock);
    for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < incrementsEach; ++i) {
          vesk::MutexLockGuard guard(lock);
          if (++inside != 1) {
            ++overlaps;
          }
          ++counter;
          --inside;
        }
      });
    }
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter, static_cast<long>(threadCount) * incrementsEach);
  EXPECT_EQ(overlaps, 0) << "threads inside the lock at the same time";
}

INSTANTIATE_TEST_SUITE_P(Threads, StressExclusionTest,
                         ::testing::Values(2, 4, 10),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param);
                         });

// Rounds of one wake-up call to a crowd of waiters. A round hands out as
// many tickets as the call should wake waiters; a waiter passes with a
// ticket, at most once a round, and waits again after a wake-up that finds
// none. The contract allows such extra wake-ups and glibc makes a few in
// some races, so they fail no round; a notify that woke every waiter would
// make nine a round, far above the bound on them here. A round whose
// tickets are not all taken in time has lost a wake-up.
struct WakeUpCase {
  const char* name;
  void (vesk::Condition::*wakeUp)();
  int roundsBeforeScale;
  int passesPerRound;
};

void PrintTo(const WakeUpCase& wakeUpCase, std::ostream* out) {
  *out << wakeUpCase.name;
}

class StressWakeUpTest : public ::testing::TestWithParam<WakeUpCase> {};

TEST_P(StressWakeUpTest, EachRoundLetsThroughTheRightWaitersOnce) {
  vesk::test::Watchdog watchdog{kHangLimit};
  constexpr int kWaiters = 10;
  const WakeUpCase& param = GetParam();
  const int rounds = scaled(param.roundsBeforeScale);
  vesk::MutexLock lock;
  vesk::Condition wakeUp(lock);
  vesk::Condition backInWait(lock);
  int inWait = 0;
  int round = 0;
  int tickets = 0;
  int passes = 0;
  int extraWakeUps = 0;
  bool stop = false;
  int stopped = 0;
  std::vector<int> lastRound(kWaiters, 0);
  auto waiter = [&](int me) {
    vesk::MutexLockGuard guard(lock);
    for (;;) {
      ++inWait;
      backInWait.notify();
      wakeUp.wait();
      --inWait;
      if (stop) {
        ++stopped;
        backInWait.notify();
        return;
      }
      if (tickets > 0 && lastRound[me] != round) {
        --tickets;
        lastRound[me] = round;
        ++passes;
      } else {
        ++extraWakeUps;
      }
    }
  };
  std::vector<std::thread> waiters;
  waiters.reserve(kWaiters);
  for (int me = 0; me < kWaiters; ++me) {
    waiters.emplace_back(waiter, me);
  }
  {
    vesk::MutexLockGuard guard(lock);
    auto roundDone = [&] { return inWait == kWaiters && tickets == 0; };
    backInWait.wait(roundDone);
    for (int r = 1; r <= rounds; ++r) {
      ++round;
      tickets = param.passesPerRound;
      (wakeUp.*param.wakeUp)();
      if (!backInWait.waitFor(kRoundLimit, roundDone)) {
        ADD_FAILURE() << "round " << round << " let "
                      << param.passesPerRound - tickets
                      << " waiters through, not " << param.passesPerRound;
        break;
      }
    }
    // Ends the waiters with the same call that woke them each round.
    stop = true;
    while (stopped < kWaiters) {
      const int before = stopped;
      (wakeUp.*param.wakeUp)();
      backInWait.wait([&] { return stopped > before; });
    }
  }
  for (std::thread& thread : waiters) {
    thread.join();
  }
  std::printf("rounds: %d, passes: %d, extra wake-ups: %d\n", rounds, passes,
              extraWakeUps);
  EXPECT_EQ(passes, param.passesPerRound * rounds);
  EXPECT_LE(extraWakeUps, rounds / 10)
      << "wake-ups beyond those the calls should make";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StressWakeUpTest,
    ::testing::Values(WakeUpCase{"notify", &vesk::Condition::notify, 10000, 1},
                      WakeUpCase{"notifyAll", &vesk::Condition::notifyAll, 1000,
                                 10}),
    [](const ::testing::TestParamInfo<WakeUpCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
