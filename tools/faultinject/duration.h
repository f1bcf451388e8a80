// The injector's time arithmetic, in nanoseconds held in int64_t. Every
// function saturates at INT64_MIN / INT64_MAX (about 292 years) instead of
// overflowing, so any deadline a program passes and any scaled sleep stay
// in range: a wait or sleep that long is as good as endless.
#ifndef VESK_FAULTINJECT_DURATION_H
#define VESK_FAULTINJECT_DURATION_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// a + b.
int64_t fiSum(int64_t a, int64_t b);
// count units of unitNs nanoseconds each; unitNs > 0.
int64_t fiTimes(uint64_t count, int64_t unitNs);
// The time as nanoseconds, whatever its fields hold.
int64_t fiNanoseconds(const struct timespec* time);
// ns as a time whose tv_nsec lies in [0, 1e9).
struct timespec fiTimespecOf(int64_t ns);
// ns >= 0 times factor >= 0, rounded down.
int64_t fiScaled(int64_t ns, double factor);

#ifdef __cplusplus
}
#endif

#endif  // VESK_FAULTINJECT_DURATION_H
