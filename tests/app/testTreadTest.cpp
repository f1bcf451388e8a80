#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "Injection.h"
#include "Transcript.h"

namespace vesk::test {
namespace {

using Seconds = std::chrono::duration<double>;

const std::string kTestTread = VESK_TESTTREAD_PATH;

// One run of the program at its real pace, shared by the checks that need it.
class RealPacing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { run.emplace(runChild(kTestTread, {})); }
  static void TearDownTestSuite() { run.reset(); }

  static std::optional<ChildResult> run;
};

std::optional<ChildResult> RealPacing::run;

TEST_F(RealPacing, PrintsTwentyLinesInStrictTurns) {
  EXPECT_TRUE(isStrictTurnTaking(*run));
}

TEST_F(RealPacing, ExitsZeroWithNothingOnStderr) {
  EXPECT_TRUE(run->exited);
  EXPECT_EQ(run->exitStatus, 0);
  EXPECT_EQ(run->err, "");
}

TEST_F(RealPacing, PrintsOnePairASecond) {
  ASSERT_EQ(run->lines.size(), kLines) << describe(*run);
  const auto at = [](const TimedLine& line) { return line.arrived; };
  EXPECT_LT(Seconds(at(run->lines[0]) - run->started).count(), 2.0);
  for (size_t pair = 0; pair < kLines / 2; ++pair) {
    const TimedLine& first = run->lines[2 * pair];
    const TimedLine& second = run->lines[2 * pair + 1];
    EXPECT_LT(Seconds(at(second) - at(first)).count(), 0.5)
        << "lines " << 2 * pair + 1 << " and " << 2 * pair + 2;
    if (pair > 0) {
      const Seconds pause = at(first) - at(run->lines[2 * pair - 1]);
      EXPECT_GE(pause.count(), 0.9) << "before line " << 2 * pair + 1;
      EXPECT_LT(pause.count(), 3.0) << "before line " << 2 * pair + 1;
    }
  }
  // The last pause comes after the last line.
  EXPECT_GE(Seconds(run->ended - at(run->lines.back())).count(), 0.9);
  EXPECT_GE(run->elapsed().count(), 9.9);
  EXPECT_LT(run->elapsed().count(), 25.0);
}

TEST(ProgramArguments, MakeNoDifference) {
  ChildOptions options;
  options.args = {"20", "--help", "-v", ""};
  const InjectedRun run = runInjected(kTestTread, shortSleep(), options);
  EXPECT_TRUE(isStrictTurnTaking(run.result));
  EXPECT_EQ(run.result.err, "");
}

// A reader that leaves early, as `testTread | head -3` does: the next
// write raises SIGPIPE, whose default action ends the program at once and
// silently. The reader closes after line 3; line 5 comes a second later.
TEST(ReaderGoneEarly, EndsTheProgramBySigpipeWithNoMessage) {
  ChildOptions options;
  options.closeOutAfterLines = 3;
  const ChildResult result = runChild(kTestTread, options);
  EXPECT_FALSE(result.exited) << describe(result);
  EXPECT_EQ(result.termSignal, SIGPIPE) << describe(result);
  EXPECT_EQ(result.err, "");
  EXPECT_GE(result.lines.size(), 3u);
  EXPECT_LT(result.elapsed().count(), 6.0);
}

// Standard output that cannot be written: the workers still make all their
// passes, then main says so once on stderr and returns 1.
class UnwritableOutput : public ::testing::TestWithParam<Stdout> {};

TEST_P(UnwritableOutput, IsReportedOnceAfterAllPasses) {
  ChildOptions options;
  options.out = GetParam();
  const InjectedRun run = runInjected(kTestTread, shortSleep(), options);
  const ChildResult& result = run.result;
  ASSERT_TRUE(result.exited) << describe(result);
  EXPECT_EQ(result.exitStatus, 1) << describe(result);
  EXPECT_EQ(result.errLines().size(), 1u) << describe(result);
  EXPECT_EQ(run.named("sleep").size(), 10u);
  const long lastEnd = run.find([](const Event& event) {
    return event.name == "end" && event.thread == kThread2;
  });
  const long firstEnd = run.find([](const Event& event) {
    return event.name == "end" && event.thread == kThread1;
  });
  EXPECT_NE(lastEnd, -1) << "thread 2 did not finish";
  EXPECT_NE(firstEnd, -1) << "thread 1 did not finish";
  // The report comes after both workers are done.
  const long report = run.find([](const Event& event) {
    return event.name == "flush" && event.field("fd") == "2";
  });
  EXPECT_GT(report, std::max(firstEnd, lastEnd));
}

INSTANTIATE_TEST_SUITE_P(StdoutOn, UnwritableOutput,
                         ::testing::Values(Stdout::kDevFull, Stdout::kClosed),
                         [](const auto& info) {
                           return info.param == Stdout::kDevFull ? "DevFull"
                                                                 : "Closed";
                         });

struct CreateFailure {
  long call;
  const char* worker;
  const char* other;

  friend void PrintTo(const CreateFailure& failure, std::ostream* out) {
    *out << "pthread_create call " << failure.call;
  }
};

class WorkerNotCreated : public ::testing::TestWithParam<CreateFailure> {};

TEST_P(WorkerNotCreated, NamesTheWorkerAndEndsAtOnce) {
  ChildOptions options;
  options.timeout = std::chrono::seconds(10);
  const InjectedRun run = runInjected(
      kTestTread, {{"VESK_FI_FAIL_CREATE", std::to_string(GetParam().call)}},
      options);
  const ChildResult& result = run.result;
  ASSERT_TRUE(result.exited) << describe(result);
  EXPECT_NE(result.exitStatus, 0);
  // At once: long before the first of thread 2's one-second pauses ends.
  EXPECT_LT(result.elapsed().count(), 0.9);
  const auto errLines = result.errLines();
  ASSERT_EQ(errLines.size(), 1u) << describe(result);
  EXPECT_NE(errLines[0].find(GetParam().worker), std::string::npos)
      << errLines[0];
  EXPECT_EQ(errLines[0].find(GetParam().other), std::string::npos)
      << errLines[0];
  EXPECT_NE(errLines[0].find(std::strerror(EAGAIN)), std::string::npos)
      << errLines[0];
  EXPECT_EQ(run.named("create_failed").size(), 1u);
  // Nothing is destroyed while the worker that did start may still run.
  EXPECT_TRUE(run.named("cond_destroy").empty());
  EXPECT_TRUE(run.named("mutex_destroy").empty());
}

INSTANTIATE_TEST_SUITE_P(
    EitherWorker, WorkerNotCreated,
    ::testing::Values(CreateFailure{kThread1, "thread 1", "thread 2"},
                      CreateFailure{kThread2, "thread 2", "thread 1"}),
    [](const auto& info) { return "Thread" + std::to_string(info.index + 1); });

}  // namespace
}  // namespace vesk::test
