// The injector preloaded into a probe program: waits and sleeps at the far
// end of the range, and the word it gives when no call reached it.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"

namespace vesk::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Preloaded, the injector comes before a sanitizer runtime, which
// AddressSanitizer must be told to accept.
ChildResult runProbe(const std::string& mode, Env env) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.emplace_back("ASAN_OPTIONS",
                   (asan != nullptr ? std::string(asan) + ":" : "") +
                       "verify_asan_link_order=0");
  env.emplace_back("LD_PRELOAD", VESK_FAULTINJECT_PATH);
  ChildOptions options;
  options.args = {mode};
  options.env = std::move(env);
  options.timeout = std::chrono::seconds(10);
  return runChild(VESK_PROBE_PATH, options);
}

std::string output(const ChildResult& result) {
  return result.lines.empty() ? "" : result.lines.front().text;
}

// A deadline past what nanoseconds in 64 bits can count is still ahead, so
// the wait is still woken early, by either mode.
TEST(FarDeadline, IsStillWokenEarly) {
  for (const char* mode : {"relock", "timed"}) {
    const ChildResult result =
        runProbe("far-wait",
                 {{"VESK_FI_SPURIOUS", "1"}, {"VESK_FI_SPURIOUS_MODE", mode}});
    ASSERT_TRUE(result.exited) << mode << ": " << describe(result);
    EXPECT_EQ(output(result), "timedwait 0 clockwait 0") << mode;
    EXPECT_EQ(result.err, "") << mode;
  }
}

// An injected wake-up that would last past the caller's deadline ends at
// it, and the wait reports the time-out that a real one would have. With
// seed 0 the two waits draw pauses of about 2.6 and 2.4 s, far past their
// 20 ms deadlines.
TEST(NearDeadline, TimesOutAtItsDeadlineDuringAnInjectedWakeUp) {
  const std::string timedOut = std::to_string(ETIMEDOUT);
  const std::string expected =
      "timedwait " + timedOut + " clockwait " + timedOut;
  for (const char* mode : {"relock", "timed"}) {
    const ChildResult result =
        runProbe("near-wait", {{"VESK_FI_SPURIOUS", "1"},
                               {"VESK_FI_SPURIOUS_MODE", mode},
                               {"VESK_FI_SPURIOUS_US", "5000000"},
                               {"VESK_FI_SEED", "0"}});
    ASSERT_TRUE(result.exited) << mode << ": " << describe(result);
    EXPECT_EQ(output(result), expected) << mode;
    EXPECT_GE(result.elapsed().count(), 0.04) << mode;
    EXPECT_LT(result.elapsed().count(), 2.0) << mode;
  }
}

// A sleep scaled past that range lasts as long as can be, and an
// interruption still reports what is left of the time asked for.
TEST(ScaledSleep, SaturatesInsteadOfEndingAtOnce) {
  const ChildResult result =
      runProbe("long-sleep", {{"VESK_FI_SLEEP_FACTOR", "1e10"}});
  ASSERT_TRUE(result.exited) << describe(result);
  EXPECT_EQ(output(result), "sleep left 1");
  // It slept until the 50 ms timer, and not much longer.
  EXPECT_GE(result.elapsed().count(), 0.04);
  EXPECT_LT(result.elapsed().count(), 5.0);
}

struct Unreached {
  const char* name;
  Env settings;
  bool warned;

  friend void PrintTo(const Unreached& unreached, std::ostream* out) {
    *out << unreached.name;
  }
};

class UnreachedInjector : public ::testing::TestWithParam<Unreached> {};

TEST_P(UnreachedInjector, SaysSoWhenASettingAskedForAnEffect) {
  const ChildResult result = runProbe("idle", GetParam().settings);
  ASSERT_TRUE(result.exited) << describe(result);
  EXPECT_EQ(result.exitStatus, 0);
  if (GetParam().warned) {
    ASSERT_EQ(result.errLines().size(), 1u) << result.err;
    EXPECT_NE(result.err.find("vesk_faultinject: preloaded, but the program "
                              "made none of the calls it interposes"),
              std::string::npos)
        << result.err;
  } else {
    EXPECT_EQ(result.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UnreachedInjector,
    ::testing::Values(
        Unreached{"None", {}, false},
        Unreached{"SeedOnly", {{"VESK_FI_SEED", "3"}}, false},
        Unreached{"SleepFactorOne", {{"VESK_FI_SLEEP_FACTOR", "1"}}, false},
        Unreached{"Spurious", {{"VESK_FI_SPURIOUS", "1"}}, true},
        Unreached{"ShortSleep", {{"VESK_FI_SLEEP_FACTOR", "0.01"}}, true},
        Unreached{"FailCreate", {{"VESK_FI_FAIL_CREATE", "1"}}, true},
        Unreached{"Log", {{"VESK_FI_LOG", "/dev/null"}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With a call seen, nothing is said.
TEST(ReachedInjector, SaysNothing) {
  const ChildResult result = runProbe("far-wait", {{"VESK_FI_SPURIOUS", "1"}});
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace vesk::test
