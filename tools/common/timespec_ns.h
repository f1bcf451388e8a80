// Conversions between struct timespec and signed 64-bit nanosecond counts
// for the preloaded tools, saturating instead of overflowing: a deadline
// "never" (a huge tv_sec) stays the largest count, not a wrapped one.
#ifndef VESK_TOOLS_TIMESPEC_NS_H
#define VESK_TOOLS_TIMESPEC_NS_H

#include <stdint.h>
#include <time.h>

enum { kVeskNsPerSecond = 1000000000 };

// 1 when tv_nsec lies in [0, 1e9) and tv_sec is not negative, as the
// pthread and sleep calls require; 0 otherwise.
static inline int veskTimespecValid(const struct timespec* time) {
  return time->tv_nsec >= 0 && time->tv_nsec < kVeskNsPerSecond &&
         time->tv_sec >= 0;
}

// A valid timespec as nanoseconds, INT64_MAX past the range.
static inline int64_t veskNsOfTimespec(const struct timespec* time) {
  if (time->tv_sec >= INT64_MAX / kVeskNsPerSecond) {
    return INT64_MAX;
  }
  return (int64_t)time->tv_sec * kVeskNsPerSecond + time->tv_nsec;
}

static inline struct timespec veskTimespecOfNs(int64_t ns) {
  struct timespec time = {(time_t)(ns / kVeskNsPerSecond),
                          (long)(ns % kVeskNsPerSecond)};
  return time;
}

// a + b for counts that are not negative, INT64_MAX past the range.
static inline int64_t veskNsAdd(int64_t a, int64_t b) {
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}

#endif  // VESK_TOOLS_TIMESPEC_NS_H
