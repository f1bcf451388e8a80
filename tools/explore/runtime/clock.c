/*
 * Gives the program a virtual time that stands still unless the runtime moves `now`, so sleeps
 * take no real waiting here. Deadlines on either clock are converted to the monotonic scale of
 * `now`, and a sleep is a scheduling step that can go on once `now` reaches its deadline.
 */
#include <errno.h>

#include "common/duration.h"
#include "runtime.h"

// The virtual monotonic clock starts here; the realtime clock is a fixed
// epoch (2026-01-01 00:00:00 UTC) plus the same elapsed time.
static const int64_t kMonotonicStart = 1000LL * kVeskNsPerSecond;
// Less the 1000 s start, so realtime reads 1767225600 s when `now` is 1000 s.
static const int64_t kRealtimeOffset =
    (1767225600LL - 1000LL) * kVeskNsPerSecond;

void clockStart(void) { now = kMonotonicStart; }

static int isRealtime(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE ||
         clock == CLOCK_TAI;
}

// Realtime 1767225605 s becomes 1005 s; times before the offset become 0, already past.
int64_t virtualDeadline(clockid_t clock, const struct timespec* time) {
  const int64_t ns = veskNsOf(time);
  if (isRealtime(clock)) {
    return ns > kRealtimeOffset ? ns - kRealtimeOffset : 0;
  }
  return ns;
}

int virtualTime(clockid_t clock, int64_t* ns) {
  switch (clock) {
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
      *ns = now;
      break;
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_TAI:
      *ns = now + kRealtimeOffset;
      break;
    default:
      // An unhandled clock leaves `*ns` unwritten and records no read.
      return 0;
  }
  recordClockRead();
  return 1;
}

static int sleepCanGoOn(const Thread* thread) {
  return thread->deadline <= now;
}

static void sleepTimeOut(Thread* thread) {
  thread->hasDeadline = 0;
  thread->blocking = &kRunning;
}

static const Blocking kSleeping = {.canGoOn = sleepCanGoOn,
                                   .timeOut = sleepTimeOut,
                                   .canGoOnTimedOut = blockingAlways,
                                   .cancel = blockingCancelled};

void sleepUntil(int64_t deadline) {
  Thread* thread = &threads[self()];
  thread->hasDeadline = 1;
  thread->deadline = deadline;
  // With a cancellation already pending, the step uses kRunning and does not wait for the
  // deadline.
  const int cancelled = threadCancelPending();
  thread->result = cancelled ? ECANCELED : 0;
  const uint32_t event =
      step(kCallSleep, NULL, cancelled ? &kRunning : &kSleeping);
  // A sleep that reaches its deadline normally skips sleepTimeOut, so the flag is cleared here
  // too.
  thread->hasDeadline = 0;
  if (thread->result == ECANCELED) {
    stepResult(event, ECANCELED);
    threadCancelNow();
  }
}
