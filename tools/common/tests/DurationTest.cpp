// The tools' time arithmetic at the edges of its range. A sanitizer
// build (asan-ubsan) stops at any overflow on the way.
#include <cstdint>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "common/duration.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kSecond = 1000000000;

TEST(Duration, SumSaturatesBothWays) {
  EXPECT_EQ(veskNsSum(1, 2), 3);
  EXPECT_EQ(veskNsSum(kMax, 1), kMax);
  EXPECT_EQ(veskNsSum(kMax - 5, 10), kMax);
  EXPECT_EQ(veskNsSum(kMin, -1), kMin);
  // Operands of opposite sign cannot overflow, so the two extremes give a plain sum.
  EXPECT_EQ(veskNsSum(kMax, kMin), -1);
}

TEST(Duration, TimesSaturates) {
  EXPECT_EQ(veskNsTimes(3, 1000), 3000);
  EXPECT_EQ(veskNsTimes(0, kSecond), 0);
  EXPECT_EQ(veskNsTimes(static_cast<uint64_t>(kMax) / 1000, 1000),
            kMax / 1000 * 1000);
  // kMax / 1000 is 9223372036854775, whose product lies 807 below kMax; one more unit of 1000
  // passes it.
  EXPECT_EQ(veskNsTimes(static_cast<uint64_t>(kMax) / 1000 + 1, 1000), kMax);
  EXPECT_EQ(veskNsTimes(std::numeric_limits<uint64_t>::max(), 1), kMax);
  // The largest sleep(3) and usleep(3) requests fit exactly.
  EXPECT_EQ(veskNsTimes(std::numeric_limits<unsigned>::max(), kSecond),
            int64_t{std::numeric_limits<unsigned>::max()} * kSecond);
}

TEST(Duration, NanosecondsOfAnyTimeSaturate) {
  struct Case {
    time_t seconds;
    long ns;
    int64_t expected;
  };
  const time_t maxSeconds = std::numeric_limits<time_t>::max();
  const time_t minSeconds = std::numeric_limits<time_t>::min();
  // kMax is 9223372036 s and 854775807 ns. One nanosecond more saturates in the final sum, one
  // second more already in the multiplication.
  const Case cases[] = {
      {0, 0, 0},
      {1, 5, kSecond + 5},
      {kMax / kSecond, kMax % kSecond, kMax},
      {kMax / kSecond, kMax % kSecond + 1, kMax},
      {kMax / kSecond + 1, 0, kMax},
      {maxSeconds, 999999999, kMax},
      {-1, 0, -kSecond},
      {minSeconds, 0, kMin},
      {minSeconds, -1, kMin},
      {0, std::numeric_limits<long>::max(), std::numeric_limits<long>::max()},
  };
  for (const Case& c : cases) {
    const timespec time{c.seconds, c.ns};
    EXPECT_EQ(veskNsOf(&time), c.expected)
        << "tv_sec " << c.seconds << " tv_nsec " << c.ns;
  }
}

// The round trip must give back the same count. For -1 the time is {-1, 999999999}. For kMin it is
// {-9223372037, 145224192}, whose seconds alone are out of range, so veskNsOf returns kMin by
// saturating.
TEST(Duration, TimespecOfKeepsNanosecondsInRange) {
  for (const int64_t ns : {int64_t{0}, int64_t{1}, kSecond - 1, kSecond,
                           int64_t{-1}, -kSecond - 1, kMax, kMin}) {
    const timespec time = veskTimespecOf(ns);
    EXPECT_GE(time.tv_nsec, 0) << ns;
    EXPECT_LT(time.tv_nsec, kSecond) << ns;
    EXPECT_EQ(veskNsOf(&time), ns);
  }
}

TEST(Duration, ScaledSaturatesAndNeverGoesNegative) {
  EXPECT_EQ(veskNsScaled(kSecond, 0.01), kSecond / 100);
  EXPECT_EQ(veskNsScaled(kSecond, 0.0), 0);
  // Zero has to be handled before the multiplication, since zero times infinity is NaN.
  EXPECT_EQ(veskNsScaled(0, std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(veskNsScaled(kSecond, 1e10), kMax);
  EXPECT_EQ(veskNsScaled(kMax, 1.0), kMax);
  EXPECT_EQ(veskNsScaled(kMax, 1e300), kMax);
  EXPECT_EQ(veskNsScaled(1, std::numeric_limits<double>::infinity()), kMax);
  // As a double, kMax rounds up to 2^63, so half of it is 2^62, one more than kMax / 2. The same
  // rounding makes the factor 1.0 saturate above.
  EXPECT_EQ(veskNsScaled(kMax, 0.5), kMax / 2 + 1);
}

}  // namespace
