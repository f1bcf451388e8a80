// Time arithmetic for the preloaded tools (the fault injector, the
// explorer's runtime), in nanoseconds held in int64_t. Every function
// saturates at INT64_MIN / INT64_MAX (about 292 years) instead of
// overflowing, so any deadline a program passes and any scaled sleep stay
// in range: a wait or sleep that long is as good as endless.
#ifndef VESK_TOOLS_DURATION_H
#define VESK_TOOLS_DURATION_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { kVeskNsPerSecond = 1000000000 };

// a + b.
int64_t veskNsSum(int64_t a, int64_t b);
// count units of unitNs nanoseconds each; unitNs > 0.
int64_t veskNsTimes(uint64_t count, int64_t unitNs);
// The time as nanoseconds, whatever its fields hold.
int64_t veskNsOf(const struct timespec* time);
// ns as a time whose tv_nsec lies in [0, 1e9).
struct timespec veskTimespecOf(int64_t ns);
// ns >= 0 times factor >= 0, rounded down.
int64_t veskNsScaled(int64_t ns, double factor);

// 1 when tv_nsec lies in [0, 1e9) and tv_sec is not negative, as the
// pthread and sleep calls require; 0 otherwise.
static inline int veskTimespecValid(const struct timespec* time) {
  return time->tv_nsec >= 0 && time->tv_nsec < kVeskNsPerSecond &&
         time->tv_sec >= 0;
}

#ifdef __cplusplus
}
#endif

#endif  // VESK_TOOLS_DURATION_H
