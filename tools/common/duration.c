/*
 * Overflow is caught by the compiler builtins rather than by range tests, and the sign of an
 * operand then picks which end of the range to return.
 */
#include "common/duration.h"

int64_t veskNsSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? INT64_MAX : INT64_MIN;
  }
  return sum;
}

int64_t veskNsTimes(uint64_t count, int64_t unitNs) {
  int64_t product = 0;
  // The count is compared first because a cast of one above INT64_MAX would turn negative.
  if (count > (uint64_t)INT64_MAX ||
      __builtin_mul_overflow((int64_t)count, unitNs, &product)) {
    return INT64_MAX;
  }
  return product;
}

int64_t veskNsOf(const struct timespec* time) {
  int64_t seconds = 0;
  if (__builtin_mul_overflow((int64_t)time->tv_sec, (int64_t)kVeskNsPerSecond,
                             &seconds)) {
    return time->tv_sec > 0 ? INT64_MAX : INT64_MIN;
  }
  return veskNsSum(seconds, time->tv_nsec);
}

struct timespec veskTimespecOf(int64_t ns) {
  int64_t seconds = ns / kVeskNsPerSecond;
  int64_t rest = ns % kVeskNsPerSecond;
  // Division rounds toward zero, so -1 gives seconds 0 and rest -1, which this turns into -1 s and
  // 999999999 ns.
  if (rest < 0) {
    --seconds;
    rest += kVeskNsPerSecond;
  }
  struct timespec time = {(time_t)seconds, (long)rest};
  return time;
}

int64_t veskNsScaled(int64_t ns, double factor) {
  if (ns <= 0 || factor <= 0.0) {
    return 0;
  }
  const double scaled = (double)ns * factor;
  // 0x1p63 is the first double past INT64_MAX; an infinite factor lands
  // here too.
  if (!(scaled < 0x1p63)) {
    return INT64_MAX;
  }
  return (int64_t)scaled;
}
