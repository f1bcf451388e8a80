// testTread under injected faults: spurious wake-ups, late thread starts,
// and what the event log shows of its locking. A copy of the protocol with
// a planted fault shows that these checks can fail.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "Injection.h"
#include "Transcript.h"

namespace vesk::test {
namespace {

const std::string kTestTread = VESK_TESTTREAD_PATH;
const std::string kPlantedFault = VESK_PLANTED_FAULT_PATH;

constexpr int kSeeds = 50;

struct Spurious {
  const char* mode;
  const char* share;

  friend void PrintTo(const Spurious& spurious, std::ostream* out) {
    *out << spurious.mode << " at share " << spurious.share;
  }
};

std::string nameOf(const ::testing::TestParamInfo<Spurious>& info) {
  std::string share = info.param.share;
  share.erase(std::remove(share.begin(), share.end(), '.'), share.end());
  return std::string(info.param.mode) + "Share" + share;
}

// One run with spurious wake-ups, stopped as soon as a line comes out of
// turn (a worker that passed out of turn may leave the other waiting for
// good, spinning through injected wake-ups, which floods a log).
InjectedRun runSpurious(const std::string& program, const Spurious& spurious,
                        int seed, Log log) {
  Settings settings = shortSleep();
  settings.emplace_back("VESK_FI_SPURIOUS", spurious.share);
  settings.emplace_back("VESK_FI_SPURIOUS_MODE", spurious.mode);
  settings.emplace_back("VESK_FI_SEED", std::to_string(seed));
  ChildOptions options;
  options.timeout = std::chrono::seconds(10);
  options.stopWhen = anyLineOutOfTurn;
  return runInjected(program, settings, options, log);
}

// The waits the injector cut short. In timed mode a notify may come while
// the short wait lasts and wake it for real: whether it does is the
// scheduler's doing (on an idle machine the other worker, just notified,
// nearly always notifies back in time), so such a wait counts too.
size_t injectedWakeUps(const InjectedRun& run) {
  size_t count = 0;
  for (const Event& event : run.named("wake")) {
    count += event.has("injected") || event.has("overtaken") ? 1 : 0;
  }
  return count;
}

class SpuriousWakeUps : public ::testing::TestWithParam<Spurious> {};

TEST_P(SpuriousWakeUps, NeverLetAWorkerPassOutOfTurn) {
  int outOfTurn = 0;
  size_t injected = 0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    const InjectedRun run =
        runSpurious(kTestTread, GetParam(), seed, Log::kKeep);
    injected += injectedWakeUps(run);
    const auto clean = isStrictTurnTaking(run.result);
    if (!clean) {
      ++outOfTurn;
      ADD_FAILURE() << "seed " << seed << ": " << clean.message();
    }
  }
  // The injector did cut waits short.
  EXPECT_GE(injected, static_cast<size_t>(kSeeds / 5));
  RecordProperty("seeds", kSeeds);
  RecordProperty("injected_wake_ups", std::to_string(injected));
  RecordProperty("out_of_turn_runs", outOfTurn);
}

const Spurious kSpurious[] = {
    {"relock", "0.5"}, {"relock", "1"}, {"timed", "0.5"}, {"timed", "1"}};

INSTANTIATE_TEST_SUITE_P(BothModes, SpuriousWakeUps,
                         ::testing::ValuesIn(kSpurious), nameOf);

// The same checks catch a worker that waits with `if` instead of `while`.
TEST(PlantedFault, PassesWithoutInjection) {
  EXPECT_TRUE(isStrictTurnTaking(
      runInjected(kPlantedFault, shortSleep(), ChildOptions{}).result));
}

struct Detection {
  Spurious spurious;
  // The share of seeds, in percent, whose run must come out wrong.
  int minCaughtPercent;

  friend void PrintTo(const Detection& detection, std::ostream* out) {
    PrintTo(detection.spurious, out);
  }
};

class PlantedFaultUnderSpuriousWakeUps
    : public ::testing::TestWithParam<Detection> {};

TEST_P(PlantedFaultUnderSpuriousWakeUps, IsCaught) {
  int caught = 0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    caught += isStrictTurnTaking(runSpurious(kPlantedFault, GetParam().spurious,
                                             seed, Log::kNone)
                                     .result)
                  ? 0
                  : 1;
  }
  RecordProperty("seeds", kSeeds);
  RecordProperty("caught", caught);
  EXPECT_GE(caught * 100, kSeeds * GetParam().minCaughtPercent)
      << "caught in " << caught << " of " << kSeeds << " seeds";
}

// A relocking wake-up takes the mutex straight back, with the turn still
// the other thread's: the planted fault shows nearly every time. A timed
// wait hands the mutex to thread 2, already woken and wanting it, and
// whether thread 1 gets it back first is the scheduler's choice: the fault
// then shows in about half the runs natively and in a few percent under
// AddressSanitizer, too unsteady a rate to hold a test to, so timed mode is
// proved on the real program above but does not gate the planted fault.
INSTANTIATE_TEST_SUITE_P(Relock, PlantedFaultUnderSpuriousWakeUps,
                         ::testing::Values(Detection{{"relock", "1"}, 90},
                                           Detection{{"relock", "0.5"}, 80}),
                         [](const auto& info) {
                           return nameOf(::testing::TestParamInfo<Spurious>(
                               info.param.spurious, info.index));
                         });

// Whichever worker starts late, thread 1 prints first, with value 1.
class LateStart : public ::testing::TestWithParam<int> {};

TEST_P(LateStart, StillLetsThreadOneGoFirst) {
  const long late = GetParam() == 1 ? kThread1 : kThread2;
  const long early = GetParam() == 1 ? kThread2 : kThread1;
  Settings settings = shortSleep();
  settings.emplace_back("VESK_FI_DELAY_THREAD", std::to_string(late));
  settings.emplace_back("VESK_FI_DELAY_MS", "100");
  const InjectedRun run = runInjected(kTestTread, settings);
  EXPECT_TRUE(isStrictTurnTaking(run.result));
  // The early worker really did get going before the late one: thread 2
  // was waiting for its turn, or thread 1 had printed its first line.
  const long lateStarted = run.find([late](const Event& event) {
    return event.thread == late && event.name == "delayed";
  });
  const long earlyActed = run.find([early](const Event& event) {
    return event.thread == early &&
           (event.name == "wait" ||
            (event.name == "flush" && event.field("fd") == "1"));
  });
  ASSERT_NE(lateStarted, -1);
  ASSERT_NE(earlyActed, -1);
  EXPECT_LT(earlyActed, lateStarted);
}

INSTANTIATE_TEST_SUITE_P(EitherWorker, LateStart, ::testing::Values(1, 2),
                         [](const auto& info) {
                           return "Thread" + std::to_string(info.param);
                         });

// What the log shows of one run's locking.
class Locking : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run = new InjectedRun(runInjected(kTestTread, shortSleep()));
    const std::vector<Event> sleeps = run->named("sleep");
    const std::vector<Event> signals = run->named("signal");
    if (!sleeps.empty() && !signals.empty()) {
      mutex = new std::string(sleeps.front().field("held"));
      condition = new std::string(signals.front().field("c"));
    }
  }
  static void TearDownTestSuite() {
    delete run;
    delete mutex;
    delete condition;
  }
  void SetUp() override {
    ASSERT_TRUE(isStrictTurnTaking(run->result));
    ASSERT_NE(mutex, nullptr) << "no sleep or no signal in the log";
  }

  static long position(const char* name, const char* key,
                       const std::string& address) {
    return run->find([&](const Event& event) {
      return event.name == name && event.field(key) == address;
    });
  }
  // Position of the last line the workers wrote out.
  static long lastLine() {
    long last = -1;
    for (size_t i = 0; i < run->events.size(); ++i) {
      const Event& event = run->events[i];
      if (event.name == "flush" && event.field("fd") == "1" &&
          event.thread != 0) {
        last = static_cast<long>(i);
      }
    }
    return last;
  }

  static InjectedRun* run;
  static std::string* mutex;
  static std::string* condition;
};

InjectedRun* Locking::run = nullptr;
std::string* Locking::mutex = nullptr;
std::string* Locking::condition = nullptr;

TEST_F(Locking, MakesTheMutexFirstAndDestroysItLastAfterTheLastLine) {
  const long mutexInit = position("mutex_init", "m", *mutex);
  const long conditionInit = position("cond_init", "c", *condition);
  const long conditionDestroy = position("cond_destroy", "c", *condition);
  const long mutexDestroy = position("mutex_destroy", "m", *mutex);
  ASSERT_NE(mutexInit, -1);
  ASSERT_NE(conditionInit, -1);
  ASSERT_NE(conditionDestroy, -1);
  ASSERT_NE(mutexDestroy, -1);
  EXPECT_LT(mutexInit, conditionInit);
  EXPECT_LT(conditionDestroy, mutexDestroy);
  EXPECT_GT(conditionDestroy, lastLine());
  EXPECT_EQ(run->named("mutex_init").size(), 1u);
  EXPECT_EQ(run->named("cond_init").size(), 1u);
}

TEST_F(Locking, TakesTenOneSecondSleepsInThreadTwoWithTheMutexHeld) {
  const std::vector<Event> sleeps = run->named("sleep");
  EXPECT_EQ(sleeps.size(), 10u);
  for (const Event& sleep : sleeps) {
    EXPECT_EQ(sleep.thread, kThread2);
    EXPECT_EQ(sleep.field("ns"), "1000000000");
    EXPECT_EQ(sleep.field("held"), *mutex);
  }
}

TEST_F(Locking, NotifiesOnceAPassAndNeverAll) {
  EXPECT_TRUE(run->named("broadcast").empty());
  // Each pass writes its line, then notifies once, in the same thread.
  std::vector<const Event*> passes;
  for (const Event& event : run->events) {
    if ((event.name == "flush" && event.field("fd") == "1" &&
         event.thread != 0) ||
        event.name == "signal") {
      passes.push_back(&event);
    }
  }
  ASSERT_EQ(passes.size(), 2 * kLines);
  for (size_t i = 0; i < passes.size(); i += 2) {
    EXPECT_EQ(passes[i]->name, "flush") << "pass " << i / 2 + 1;
    EXPECT_EQ(passes[i + 1]->name, "signal") << "pass " << i / 2 + 1;
    EXPECT_EQ(passes[i + 1]->field("c"), *condition);
    EXPECT_EQ(passes[i]->thread, passes[i + 1]->thread);
    EXPECT_EQ(passes[i]->thread, i / 2 % 2 == 0 ? kThread1 : kThread2);
  }
}

TEST_F(Locking, WaitsOnlyOnTheConditionWithTheMutex) {
  for (const Event& wait : run->named("wait")) {
    EXPECT_EQ(wait.field("c"), *condition);
    EXPECT_EQ(wait.field("m"), *mutex);
  }
}

}  // namespace
}  // namespace vesk::test
