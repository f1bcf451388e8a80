/*
 * Converts between timespec and nanosecond counts, and adds, multiplies and scales such counts,
 * testing for overflow before a result is used. fiNanoseconds ends in fiSum, so it can clamp at
 * either step.
 */
#include "duration.h"

enum { kNsPerSecond = 1000000000 };

int64_t fiSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Only operands of the same sign can overflow, so the sign of b tells which end was passed.
    return b > 0 ? INT64_MAX : INT64_MIN;
  }
  return sum;
}

int64_t fiTimes(uint64_t count, int64_t unitNs) {
  int64_t product = 0;
  if (count > (uint64_t)INT64_MAX ||
      __builtin_mul_overflow((int64_t)count, unitNs, &product)) {
    return INT64_MAX;
  }
  return product;
}

int64_t fiNanoseconds(const struct timespec* time) {
  int64_t seconds = 0;
  if (__builtin_mul_overflow((int64_t)time->tv_sec, (int64_t)kNsPerSecond,
                             &seconds)) {
    return time->tv_sec > 0 ? INT64_MAX : INT64_MIN;
  }
  return fiSum(seconds, time->tv_nsec);
}

struct timespec fiTimespecOf(int64_t ns) {
  int64_t seconds = ns / kNsPerSecond;
  int64_t rest = ns % kNsPerSecond;
  // Division truncates toward zero: -1 gives 0 and -1, corrected to -1 s and 999999999 ns.
  if (rest < 0) {
    --seconds;
    rest += kNsPerSecond;
  }
  struct timespec time = {(time_t)seconds, (long)rest};
  return time;
}

int64_t fiScaled(int64_t ns, double factor) {
  if (ns <= 0 || factor <= 0.0) {
    return 0;
  }
  const double scaled = (double)ns * factor;
  // 0x1p63 is the first double past INT64_MAX; an infinite factor lands
  // here too.
  if (!(scaled < 0x1p63)) {
    // The negated comparison also sends a NaN product here.
    return INT64_MAX;
  }
  return (int64_t)scaled;
}
