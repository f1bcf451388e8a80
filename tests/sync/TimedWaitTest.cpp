// The timed waits at their edges: every kind of duration a caller can pass,
// deadlines on both sides of now, the predicate's calls, and the lock kept
// by a wait that must not block.
//
// Nothing notifies the condition while a wait here is meant to time out.
// glibc wakes a waiter early only in a race with a notify, so those waits
// end by their time-out alone and the predicate's calls can be counted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <ratio>
#include <string>
#include <thread>
#include <vector>

#include <vesk/Condition.h>
#include <vesk/MutexLock.h>

#include <gtest/gtest.h>

#include "HangGuard.h"
#include "WaitHandshake.h"

namespace {

using namespace std::chrono_literals;
using vesk::test::eventually;
using Clock = std::chrono::steady_clock;
using Predicate = std::function<bool()>;

// What a wait does when nobody notifies it.
enum class Outcome {
  kAtOnce,    // returns before waiting, without releasing the lock
  kTimesOut,  // returns false after `atLeast`, well under a second later
  kBlocks,    // still waits `atLeast` after it began and when notified,
              // and then returns true
};

struct WaitCase {
  std::string name;
  Outcome outcome;
  std::chrono::nanoseconds atLeast;
  std::function<bool(vesk::Condition&)> plain;
  std::function<bool(vesk::Condition&, const Predicate&)> withPredicate;
};

void PrintTo(const WaitCase& waitCase, std::ostream* out) {
  *out << waitCase.name;
}

// A wait that blocks is notified `stillWaiting` after it began.
template <class Rep, class Period>
WaitCase forCase(const std::string& name,
                 std::chrono::duration<Rep, Period> timeout, Outcome outcome,
                 std::chrono::nanoseconds stillWaiting = 0ns) {
  std::chrono::nanoseconds atLeast = stillWaiting;
  if (outcome == Outcome::kTimesOut) {
    atLeast = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::nano>(timeout));
  }
  return {"waitFor_" + name, outcome, atLeast,
          [timeout](vesk::Condition& cond) { return cond.waitFor(timeout); },
          [timeout](vesk::Condition& cond, const Predicate& pred) {
            return cond.waitFor(timeout, pred);
          }};
}

// The deadline is taken when the wait starts.
WaitCase untilCase(const std::string& name, Clock::time_point (*deadline)(),
                   Outcome outcome, std::chrono::nanoseconds atLeast = 0ns) {
  return {
      "waitUntil_" + name, outcome, atLeast,
      [deadline](vesk::Condition& cond) { return cond.waitUntil(deadline()); },
      [deadline](vesk::Condition& cond, const Predicate& pred) {
        return cond.waitUntil(deadline(), pred);
      }};
}

// Lowest, zero and smallest positive wait at once or barely; largest and
// near the top of the nanosecond range must not overflow into the past.
template <class Rep, class Period>
void addLimits(std::vector<WaitCase>& cases, const std::string& type) {
  using Duration = std::chrono::duration<Rep, Period>;
  using Limits = std::numeric_limits<Rep>;
  cases.push_back(
      forCase(type + "_lowest", Duration(Limits::lowest()), Outcome::kAtOnce));
  cases.push_back(forCase(type + "_zero", Duration::zero(), Outcome::kAtOnce));
  cases.push_back(forCase(type + "_max", Duration::max(), Outcome::kBlocks));
  const Rep smallest = Limits::is_integer ? Rep(1) : Limits::denorm_min();
  const bool smallestIsLong = Duration(smallest) >= 1s;
  cases.push_back(
      forCase(type + "_smallest", Duration(smallest),
              smallestIsLong ? Outcome::kBlocks : Outcome::kTimesOut));
}

std::vector<WaitCase> waitCases() {
  using std::chrono::duration;
  std::vector<WaitCase> cases;
  addLimits<float, std::ratio<1>>(cases, "floatSeconds");
  addLimits<double, std::ratio<1>>(cases, "doubleSeconds");
  addLimits<long double, std::ratio<1>>(cases, "longDoubleSeconds");
  addLimits<std::int32_t, std::milli>(cases, "int32Milliseconds");
  addLimits<std::int64_t, std::ratio<1>>(cases, "int64Seconds");
  addLimits<std::int64_t, std::ratio<1, 3>>(cases, "int64Thirds");
  addLimits<std::int64_t, std::ratio<1000>>(cases, "int64Kiloseconds");
  addLimits<std::int64_t, std::nano>(cases, "int64Nanoseconds");
  addLimits<std::uint64_t, std::micro>(cases, "uint64Microseconds");
  // One picosecond rounds up to a nanosecond, not down to no wait at all.
  addLimits<long long, std::pico>(cases, "longLongPicoseconds");
  addLimits<float, std::ratio<1, 1000000000000000000>>(cases,
                                                       "floatAttoseconds");
  const float inf = std::numeric_limits<float>::infinity();
  cases.push_back(
      forCase("floatInfinity", duration<float>(inf), Outcome::kBlocks));
  cases.push_back(
      forCase("floatMinusInfinity", duration<float>(-inf), Outcome::kAtOnce));
  cases.push_back(forCase(
      "doubleNaN", duration<double>(std::numeric_limits<double>::quiet_NaN()),
      Outcome::kAtOnce));
  // Just below 2^63 ns in float, which rounds to 2^63 when converted in
  // float.
  cases.push_back(
      forCase("floatNearTop", duration<float>(9223371776.F), Outcome::kBlocks));
  // Exactly 2^63 ns, one past the largest count: converted to a 64-bit
  // count unclamped, it overflows (on x86-64 to the most negative one).
  cases.push_back(forCase("doubleNanosecondsTop",
                          duration<double, std::nano>(0x1p63),
                          Outcome::kBlocks));
  // 18446744074 s are just above 2^64 ns, and wrap in 64 bits to 0.29 s,
  // which the wait must outlast.
  cases.push_back(forCase("secondsPast2To64Ns",
                          std::chrono::seconds(18446744074LL), Outcome::kBlocks,
                          500ms));
  // 27670116110 thirds of a second are just above 2^63 ns.
  cases.push_back(forCase("thirdsNearTop",
                          duration<long long, std::ratio<1, 3>>(27670116110LL),
                          Outcome::kBlocks));
  cases.push_back(forCase("minus1s", -1s, Outcome::kAtOnce));
  cases.push_back(forCase("50ms", 50ms, Outcome::kTimesOut));
  cases.push_back(
      forCase("doubleTenthSecond", duration<double>(0.1), Outcome::kTimesOut));
  cases.push_back(forCase("1min", 1min, Outcome::kBlocks));

  cases.push_back(untilCase(
      "min", [] { return Clock::time_point::min(); }, Outcome::kAtOnce));
  cases.push_back(untilCase(
      "epoch", [] { return Clock::time_point(); }, Outcome::kAtOnce));
  cases.push_back(untilCase(
      "anHourAgo", [] { return Clock::now() - 1h; }, Outcome::kAtOnce));
  cases.push_back(untilCase(
      "now", [] { return Clock::now(); }, Outcome::kAtOnce));
  cases.push_back(untilCase(
      "in50ms", [] { return Clock::now() + 50ms; }, Outcome::kTimesOut, 50ms));
  cases.push_back(untilCase(
      "inAnHour", [] { return Clock::now() + 1h; }, Outcome::kBlocks));
  cases.push_back(untilCase(
      "max", [] { return Clock::time_point::max(); }, Outcome::kBlocks));
  return cases;
}

class TimedWaitTest : public ::testing::TestWithParam<WaitCase> {
 protected:
  template <class Done>
  bool eventuallyUnderLock(Done done) {
    return vesk::test::eventuallyUnderLock(lock, done);
  }

  bool resultWhenNotified(const std::function<bool(bool& go)>& wait,
                          std::chrono::nanoseconds stillWaiting) {
    return vesk::test::resultWhenNotified(lock, cond, wait, stillWaiting);
  }

  vesk::test::Watchdog watchdog{20s};
  vesk::MutexLock lock;
  vesk::Condition cond{lock};
};

TEST_P(TimedWaitTest, ReturnsAsItsTimeoutSays) {
  const WaitCase& param = GetParam();
  int calls = 0;
  const auto counted = [&calls](bool value) {
    return [&calls, value] {
      ++calls;
      return value;
    };
  };
  switch (param.outcome) {
    case Outcome::kAtOnce: {
      vesk::MutexLockGuard guard(lock);
      const auto start = Clock::now();
      EXPECT_FALSE(param.plain(cond));
      EXPECT_FALSE(param.withPredicate(cond, counted(false)));
      EXPECT_EQ(calls, 1) << "predicate calls for a wait that did not wait";
      EXPECT_TRUE(param.withPredicate(cond, counted(true)));
      EXPECT_EQ(calls, 2) << "predicate calls for a predicate already true";
      EXPECT_LT(Clock::now() - start, 1s);
      break;
    }
    case Outcome::kTimesOut: {
      vesk::MutexLockGuard guard(lock);
      for (const bool withPredicate : {false, true}) {
        calls = 0;
        const auto start = Clock::now();
        EXPECT_FALSE(withPredicate ? param.withPredicate(cond, counted(false))
                                   : param.plain(cond));
        const auto elapsed = Clock::now() - start;
        EXPECT_GE(elapsed, param.atLeast);
        EXPECT_LT(elapsed, param.atLeast + 900ms);
        if (withPredicate) {
          EXPECT_EQ(calls, 2) << "one call before the wait, one after it";
        }
      }
      break;
    }
    case Outcome::kBlocks: {
      EXPECT_TRUE(resultWhenNotified([&](bool&) { return param.plain(cond); },
                                     param.atLeast))
          << "did not return as woken";
      EXPECT_TRUE(resultWhenNotified(
          [&](bool& go) {
            return param.withPredicate(cond, [&calls, &go] {
              ++calls;
              return go;
            });
          },
          param.atLeast))
          << "did not return the predicate made true";
      EXPECT_EQ(calls, 2) << "one call before the wait, one after the notify";
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TimedWaitTest, ::testing::ValuesIn(waitCases()),
                         [](const ::testing::TestParamInfo<WaitCase>& info) {
                           return info.param.name;
                         });

// At the deadline the predicate form returns the predicate as it stands
// then, although the wait itself timed out.
TEST_F(TimedWaitTest, PredicateMadeTrueAtTheDeadlineCounts) {
  vesk::MutexLockGuard guard(lock);
  for (const auto& form : {
           std::function<bool(const Predicate&)>(
               [&](const Predicate& pred) { return cond.waitFor(10ms, pred); }),
           std::function<bool(const Predicate&)>([&](const Predicate& pred) {
             return cond.waitUntil(Clock::now() + 10ms, pred);
           }),
       }) {
    int calls = 0;
    // False before the wait, true once it has timed out.
    EXPECT_TRUE(form([&] { return ++calls > 1; }));
    EXPECT_EQ(calls, 2);
  }
}

// A wait that returns at once keeps the lock throughout: another thread that
// tries for it all along never gets it.
TEST_F(TimedWaitTest, WaitThatDoesNotBlockKeepsTheLock) {
  const std::function<void()> forms[] = {
      [&] { EXPECT_FALSE(cond.waitFor(0s)); },
      [&] { EXPECT_FALSE(cond.waitFor(-1ms)); },
      [&] { EXPECT_FALSE(cond.waitFor(0s, [] { return false; })); },
      [&] { EXPECT_FALSE(cond.waitFor(-1ms, [] { return false; })); },
      [&] { EXPECT_FALSE(cond.waitUntil(Clock::now())); },
      [&] {
        EXPECT_FALSE(cond.waitUntil(Clock::now() - 1s, [] { return false; }));
      },
  };
  std::atomic<bool> trying{false};
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  std::thread other([&] {
    trying = true;
    while (!stop) {
      if (lock.tryLock()) {
        ++taken;
        lock.unlock();
      }
    }
  });
  EXPECT_TRUE(eventually([&] { return trying.load(); }));
  {
    vesk::MutexLockGuard guard(lock);
    const int takenBefore = taken;
    // Many rounds, so that a release of a few microseconds meets a try.
    for (int round = 0; round < 2000; ++round) {
      for (const auto& form : forms) {
        form();
      }
    }
    EXPECT_EQ(taken, takenBefore)
        << "another thread took the lock during the waits";
  }
  stop = true;
  other.join();
}

}  // namespace
