// Preloaded into a test, this library makes clock_gettime report
// CLOCK_REALTIME shifted by VESK_TEST_REALTIME_SHIFT seconds (default 0),
// while the kernel, whose futexes time a wait, keeps the true time. To a
// wait on the realtime clock that looks like the system clock moving by the
// shift between reading the time and sleeping until the deadline: it then
// ends that much early or late. The monotonic clock is left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*ClockGettime)(clockid_t, struct timespec*);

static ClockGettime realClockGettime;
static time_t shiftSeconds;

// Resolved at the first call, which a sanitizer runtime can make before
// this library's constructors run.
static void initialise(void) {
  void* address = dlsym(RTLD_NEXT, "clock_gettime");
  memcpy(&realClockGettime, &address, sizeof realClockGettime);
  const char* text = getenv("VESK_TEST_REALTIME_SHIFT");
  if (text != NULL) {
    shiftSeconds = (time_t)strtol(text, NULL, 10);
  }
}

int clock_gettime(clockid_t clock, struct timespec* time) {
  if (realClockGettime == NULL) {
    initialise();
  }
  const int result = realClockGettime(clock, time);
  if (result == 0 &&
      (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
    time->tv_sec += shiftSeconds;
  }
  return result;
}
