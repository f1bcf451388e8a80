// vesk_faultinject: preloaded into an unmodified pthread program, it makes
// the rare events of concurrent code happen on demand (spurious wake-ups,
// late thread starts, failed thread creation, scheduling noise), shortens
// sleeps, and logs the program's synchronisation. Settings come from
// VESK_FI_* environment variables; README.md describes them.
//
// Every interposed function calls the next definition in the lookup order,
// found with dlsym(RTLD_NEXT): libc natively and under valgrind, g++'s TSan
// interceptors when libtsan is loaded after this library. The version
// script gives the definitions the versions that programs and clang's TSan
// interceptors ask for.
//
// The injector keeps no state shared between threads beyond its settings,
// written before the program starts threads, and the count of created
// threads: it adds no synchronisation of its own that could hide a race
// from a race detector. Log lines go out with one write(2) each, on a file
// opened with O_APPEND, so the log's order is an order the program's own
// synchronisation allows.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <sys/syscall.h>

#define TLS __thread __attribute__((tls_model("initial-exec")))

enum { kNsPerSecond = 1000000000L, kMaxHeld = 16 };

typedef enum { kRelock, kTimed } SpuriousMode;

static struct {
  int ready;
  uint64_t seed;
  double spurious;
  SpuriousMode spuriousMode;
  long spuriousUs;
  long delayThread;
  long delayMs;
  long failCreate;
  double sleepFactor;
  double noise;
  long noiseUs;
  int logFd;
  struct timespec start;
} config;

static struct {
  int (*create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  int (*mutexInit)(pthread_mutex_t*, const pthread_mutexattr_t*);
  int (*mutexDestroy)(pthread_mutex_t*);
  int (*mutexLock)(pthread_mutex_t*);
  int (*mutexTrylock)(pthread_mutex_t*);
  int (*mutexUnlock)(pthread_mutex_t*);
  int (*condInit)(pthread_cond_t*, const pthread_condattr_t*);
  int (*condDestroy)(pthread_cond_t*);
  int (*condWait)(pthread_cond_t*, pthread_mutex_t*);
  int (*condTimedwait)(pthread_cond_t*, pthread_mutex_t*,
                       const struct timespec*);
  int (*condClockwait)(pthread_cond_t*, pthread_mutex_t*, clockid_t,
                       const struct timespec*);
  int (*condSignal)(pthread_cond_t*);
  int (*condBroadcast)(pthread_cond_t*);
  int (*nanosleep)(const struct timespec*, struct timespec*);
  ssize_t (*write)(int, const void*, size_t);
  int (*fflush)(FILE*);
} next;

static long createCalls;

// 0 for the main thread (and threads created before the injector loaded),
// otherwise the number of the pthread_create call that made the thread.
static TLS long threadNumber;
static TLS long pendingDelayMs;
static TLS int rngSeeded;
static TLS uint64_t rngState;
static TLS pthread_mutex_t* held[kMaxHeld];
static TLS int heldCount;
static TLS int heldOverflow;

static void fail(const char* name, const char* value, const char* expected) {
  char text[512];
  const int length =
      snprintf(text, sizeof text, "vesk_faultinject: %s=\"%s\": expected %s\n",
               name, value, expected);
  if (length > 0) {
    syscall(SYS_write, 2, text, (size_t)length);
  }
  _exit(2);
}

static double readShare(const char* name) {
  const char* value = getenv(name);
  if (value == NULL || *value == '\0') {
    return 0.0;
  }
  char* end = NULL;
  const double share = strtod(value, &end);
  if (*end != '\0' || !(share >= 0.0 && share <= 1.0)) {
    fail(name, value, "a number from 0 to 1");
  }
  return share;
}

static long readCount(const char* name, long fallback) {
  const char* value = getenv(name);
  if (value == NULL || *value == '\0') {
    return fallback;
  }
  char* end = NULL;
  errno = 0;
  const long count = strtol(value, &end, 10);
  if (*end != '\0' || errno != 0 || count < 0) {
    fail(name, value, "a whole number, 0 or more");
  }
  return count;
}

#define RESOLVE(field, symbol)                        \
  do {                                                \
    void* address = dlsym(RTLD_NEXT, symbol);         \
    if (address == NULL) {                            \
      fail("symbol", symbol, "a next definition");    \
    }                                                 \
    memcpy(&next.field, &address, sizeof next.field); \
  } while (0)

static void initialise(void) {
  if (config.ready) {
    return;
  }
  RESOLVE(create, "pthread_create");
  RESOLVE(mutexInit, "pthread_mutex_init");
  RESOLVE(mutexDestroy, "pthread_mutex_destroy");
  RESOLVE(mutexLock, "pthread_mutex_lock");
  RESOLVE(mutexTrylock, "pthread_mutex_trylock");
  RESOLVE(mutexUnlock, "pthread_mutex_unlock");
  RESOLVE(condInit, "pthread_cond_init");
  RESOLVE(condDestroy, "pthread_cond_destroy");
  RESOLVE(condWait, "pthread_cond_wait");
  RESOLVE(condTimedwait, "pthread_cond_timedwait");
  RESOLVE(condClockwait, "pthread_cond_clockwait");
  RESOLVE(condSignal, "pthread_cond_signal");
  RESOLVE(condBroadcast, "pthread_cond_broadcast");
  RESOLVE(nanosleep, "nanosleep");
  RESOLVE(write, "write");
  RESOLVE(fflush, "fflush");

  const char* seed = getenv("VESK_FI_SEED");
  if (seed != NULL && *seed != '\0') {
    char* end = NULL;
    errno = 0;
    config.seed = strtoull(seed, &end, 10);
    if (*end != '\0' || errno != 0) {
      fail("VESK_FI_SEED", seed, "a whole number");
    }
  }
  config.spurious = readShare("VESK_FI_SPURIOUS");
  const char* mode = getenv("VESK_FI_SPURIOUS_MODE");
  if (mode == NULL || *mode == '\0' || strcmp(mode, "relock") == 0) {
    config.spuriousMode = kRelock;
  } else if (strcmp(mode, "timed") == 0) {
    config.spuriousMode = kTimed;
  } else {
    fail("VESK_FI_SPURIOUS_MODE", mode, "relock or timed");
  }
  config.spuriousUs = readCount("VESK_FI_SPURIOUS_US", 0);
  config.delayThread = readCount("VESK_FI_DELAY_THREAD", 0);
  config.delayMs = readCount("VESK_FI_DELAY_MS", 0);
  config.failCreate = readCount("VESK_FI_FAIL_CREATE", 0);
  const char* factor = getenv("VESK_FI_SLEEP_FACTOR");
  config.sleepFactor = 1.0;
  if (factor != NULL && *factor != '\0') {
    char* end = NULL;
    config.sleepFactor = strtod(factor, &end);
    if (*end != '\0' || !(config.sleepFactor >= 0.0)) {
      fail("VESK_FI_SLEEP_FACTOR", factor, "a number, 0 or more");
    }
  }
  config.noise = readShare("VESK_FI_NOISE");
  config.noiseUs = readCount("VESK_FI_NOISE_US", 100);
  config.logFd = -1;
  const char* log = getenv("VESK_FI_LOG");
  if (log != NULL && *log != '\0') {
    config.logFd =
        open(log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    // Never on a standard stream's number, which a program that closed one
    // would otherwise find taken by the log.
    if (config.logFd >= 0 && config.logFd < 3) {
      const int fd = config.logFd;
      config.logFd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      close(fd);
    }
    if (config.logFd == -1) {
      fail("VESK_FI_LOG", log, "a file that can be written");
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &config.start);
  config.ready = 1;
}

__attribute__((constructor)) static void initialiseAtLoad(void) {
  initialise();
}

static int64_t nanoseconds(const struct timespec* time) {
  return (int64_t)time->tv_sec * kNsPerSecond + time->tv_nsec;
}

static struct timespec timespecOf(int64_t ns) {
  struct timespec time = {(time_t)(ns / kNsPerSecond),
                          (long)(ns % kNsPerSecond)};
  return time;
}

static int64_t now(clockid_t clock) {
  struct timespec time;
  clock_gettime(clock, &time);
  return nanoseconds(&time);
}

static void logEvent(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

static void logEvent(const char* format, ...) {
  if (config.logFd == -1) {
    return;
  }
  char line[1024];
  int length =
      snprintf(line, sizeof line, "%lld t%ld ",
               (long long)(now(CLOCK_MONOTONIC) - nanoseconds(&config.start)),
               threadNumber);
  va_list args;
  va_start(args, format);
  length +=
      vsnprintf(line + length, sizeof line - (size_t)length - 1, format, args);
  va_end(args);
  if (length > (int)sizeof line - 2) {
    length = (int)sizeof line - 2;
  }
  line[length++] = '\n';
  syscall(SYS_write, config.logFd, line, (size_t)length);
}

// splitmix64: each thread draws from its own stream, fixed by the seed and
// the thread's number, so a run's decisions do not depend on how the
// threads interleave.
static uint64_t nextRandom(void) {
  if (!rngSeeded) {
    rngState = config.seed ^ ((uint64_t)threadNumber * 0xd1b54a32d192ed03u);
    rngSeeded = 1;
  }
  uint64_t z = (rngState += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

static int chance(double share) {
  if (share <= 0.0) {
    return 0;
  }
  return share >= 1.0 || (double)(nextRandom() >> 11) * 0x1.0p-53 < share;
}

static void pauseNs(int64_t ns) {
  if (ns <= 0) {
    sched_yield();
    return;
  }
  struct timespec time = timespecOf(ns);
  while (next.nanosleep(&time, &time) == -1 && errno == EINTR) {
  }
}

// Called first by every interposed function: the start delay of a thread
// is served at its first call, since a sanitizer's thread-start handshake
// may run between the injector's start routine and the program's.
static void enter(void) {
  initialise();
  if (pendingDelayMs != 0) {
    const long ms = pendingDelayMs;
    pendingDelayMs = 0;
    pauseNs((int64_t)ms * 1000000);
    logEvent("delayed ms=%ld", ms);
  }
}

typedef struct {
  void* (*start)(void*);
  void* arg;
  long number;
  long delayMs;
} Start;

static void* startThread(void* raw) {
  Start start = *(Start*)raw;
  free(raw);
  threadNumber = start.number;
  pendingDelayMs = start.delayMs;
  logEvent("start");
  void* result = start.start(start.arg);
  logEvent("end");
  return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                   void* (*routine)(void*), void* arg) {
  enter();
  const long number = __atomic_add_fetch(&createCalls, 1, __ATOMIC_RELAXED);
  if (number == config.failCreate) {
    logEvent("create_failed n=%ld error=EAGAIN", number);
    return EAGAIN;
  }
  Start* start = malloc(sizeof *start);
  if (start == NULL) {
    return EAGAIN;
  }
  start->start = routine;
  start->arg = arg;
  start->number = number;
  start->delayMs = number == config.delayThread ? config.delayMs : 0;
  logEvent("create t%ld", number);
  const int result = next.create(thread, attr, startThread, start);
  if (result != 0) {
    free(start);
    logEvent("create_failed n=%ld error=%d", number, result);
  }
  return result;
}

int pthread_mutex_init(pthread_mutex_t* mutex,
                       const pthread_mutexattr_t* attr) {
  enter();
  logEvent("mutex_init m=%p", (void*)mutex);
  return next.mutexInit(mutex, attr);
}

int pthread_mutex_destroy(pthread_mutex_t* mutex) {
  enter();
  logEvent("mutex_destroy m=%p", (void*)mutex);
  return next.mutexDestroy(mutex);
}

static void nowHeld(pthread_mutex_t* mutex) {
  if (heldCount < kMaxHeld) {
    held[heldCount++] = mutex;
  } else {
    ++heldOverflow;
  }
}

static void noLongerHeld(pthread_mutex_t* mutex) {
  for (int i = heldCount - 1; i >= 0; --i) {
    if (held[i] == mutex) {
      for (--heldCount; i < heldCount; ++i) {
        held[i] = held[i + 1];
      }
      return;
    }
  }
  if (heldOverflow > 0) {
    --heldOverflow;
  }
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  enter();
  const int result = next.mutexLock(mutex);
  if (result == 0) {
    nowHeld(mutex);
  }
  return result;
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  enter();
  const int result = next.mutexTrylock(mutex);
  if (result == 0) {
    nowHeld(mutex);
  }
  return result;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  enter();
  noLongerHeld(mutex);
  const int result = next.mutexUnlock(mutex);
  if (chance(config.noise)) {
    pauseNs(nextRandom() % 2 == 0
                ? 0
                : (int64_t)(nextRandom() % (uint64_t)(config.noiseUs + 1)) *
                      1000);
  }
  return result;
}

int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) {
  enter();
  logEvent("cond_init c=%p", (void*)cond);
  return next.condInit(cond, attr);
}

int pthread_cond_destroy(pthread_cond_t* cond) {
  enter();
  logEvent("cond_destroy c=%p", (void*)cond);
  return next.condDestroy(cond);
}

int pthread_cond_signal(pthread_cond_t* cond) {
  enter();
  logEvent("signal c=%p", (void*)cond);
  return next.condSignal(cond);
}

int pthread_cond_broadcast(pthread_cond_t* cond) {
  enter();
  logEvent("broadcast c=%p", (void*)cond);
  return next.condBroadcast(cond);
}

typedef enum { kUntimed, kRealtimeDeadline, kClockDeadline } WaitKind;

// A timed wait is only cut short while its own deadline is still ahead, so
// a wait whose time is up still times out. pthread_cond_timedwait measures
// on the clock the condition was made with, which the injector does not
// track: its deadline must be ahead on both clocks.
static int deadlineAhead(WaitKind kind, clockid_t clock,
                         const struct timespec* deadline) {
  switch (kind) {
    case kUntimed:
      return 1;
    case kRealtimeDeadline:
      return nanoseconds(deadline) > now(CLOCK_REALTIME) &&
             nanoseconds(deadline) > now(CLOCK_MONOTONIC);
    case kClockDeadline:
      return nanoseconds(deadline) > now(clock);
  }
  return 0;
}

static int injectedWakeUp(pthread_cond_t* cond, pthread_mutex_t* mutex,
                          WaitKind kind, clockid_t clock,
                          const struct timespec* deadline) {
  const int64_t pause =
      (int64_t)(nextRandom() % (uint64_t)(config.spuriousUs + 1)) * 1000;
  if (config.spuriousMode == kRelock) {
    next.mutexUnlock(mutex);
    if (pause > 0) {
      pauseNs(pause);
    }
    next.mutexLock(mutex);
    logEvent("wake c=%p m=%p injected", (void*)cond, (void*)mutex);
    return 0;
  }
  const clockid_t shortClock = kind == kClockDeadline ? clock : CLOCK_MONOTONIC;
  int64_t limit = now(shortClock) + pause;
  if (kind == kClockDeadline && nanoseconds(deadline) < limit) {
    limit = nanoseconds(deadline);
  }
  const struct timespec shortDeadline = timespecOf(limit);
  const int result =
      next.condClockwait(cond, mutex, shortClock, &shortDeadline);
  if (result != ETIMEDOUT) {
    logEvent("wake c=%p m=%p real", (void*)cond, (void*)mutex);
    return result;
  }
  if (!deadlineAhead(kind, clock, deadline)) {
    logEvent("timeout c=%p m=%p", (void*)cond, (void*)mutex);
    return ETIMEDOUT;
  }
  logEvent("wake c=%p m=%p injected", (void*)cond, (void*)mutex);
  return 0;
}

static int logWaitResult(pthread_cond_t* cond, pthread_mutex_t* mutex,
                         int result) {
  if (result == 0) {
    logEvent("wake c=%p m=%p real", (void*)cond, (void*)mutex);
  } else if (result == ETIMEDOUT) {
    logEvent("timeout c=%p m=%p", (void*)cond, (void*)mutex);
  } else {
    logEvent("wait_failed c=%p m=%p error=%d", (void*)cond, (void*)mutex,
             result);
  }
  return result;
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  enter();
  logEvent("wait c=%p m=%p", (void*)cond, (void*)mutex);
  if (chance(config.spurious)) {
    return injectedWakeUp(cond, mutex, kUntimed, CLOCK_MONOTONIC, NULL);
  }
  return logWaitResult(cond, mutex, next.condWait(cond, mutex));
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* deadline) {
  enter();
  logEvent("wait c=%p m=%p timed", (void*)cond, (void*)mutex);
  if (chance(config.spurious) &&
      deadlineAhead(kRealtimeDeadline, CLOCK_REALTIME, deadline)) {
    return injectedWakeUp(cond, mutex, kRealtimeDeadline, CLOCK_REALTIME,
                          deadline);
  }
  return logWaitResult(cond, mutex, next.condTimedwait(cond, mutex, deadline));
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           clockid_t clock, const struct timespec* deadline) {
  enter();
  logEvent("wait c=%p m=%p timed", (void*)cond, (void*)mutex);
  if (chance(config.spurious) &&
      deadlineAhead(kClockDeadline, clock, deadline)) {
    return injectedWakeUp(cond, mutex, kClockDeadline, clock, deadline);
  }
  return logWaitResult(cond, mutex,
                       next.condClockwait(cond, mutex, clock, deadline));
}

static void logSleep(int64_t requestedNs, int64_t scaledNs) {
  if (config.logFd == -1) {
    return;
  }
  char names[kMaxHeld * 20 + 16] = "none";
  size_t used = 0;
  for (int i = 0; i < heldCount; ++i) {
    used += (size_t)snprintf(names + used, sizeof names - used, "%s%p",
                             i == 0 ? "" : ",", (void*)held[i]);
  }
  if (heldOverflow > 0) {
    snprintf(names + used, sizeof names - used, ",+%d", heldOverflow);
  }
  logEvent("sleep ns=%lld scaled_ns=%lld held=%s", (long long)requestedNs,
           (long long)scaledNs, names);
}

// Sleeps requestedNs scaled by the sleep factor. Returns 0, or -1 with
// errno EINTR and the unslept part of requestedNs in *remainingNs.
static int scaledSleep(int64_t requestedNs, int64_t* remainingNs) {
  const int64_t scaledNs = (int64_t)((double)requestedNs * config.sleepFactor);
  logSleep(requestedNs, scaledNs);
  struct timespec time = timespecOf(scaledNs);
  struct timespec left = {0, 0};
  if (next.nanosleep(&time, &left) == 0) {
    return 0;
  }
  const int error = errno;
  *remainingNs =
      config.sleepFactor > 0.0
          ? (int64_t)((double)nanoseconds(&left) / config.sleepFactor)
          : 0;
  errno = error;
  return -1;
}

unsigned int sleep(unsigned int seconds) {
  enter();
  int64_t remainingNs = 0;
  if (scaledSleep((int64_t)seconds * kNsPerSecond, &remainingNs) == 0) {
    return 0;
  }
  return (unsigned int)((remainingNs + kNsPerSecond - 1) / kNsPerSecond);
}

int usleep(useconds_t microseconds) {
  enter();
  int64_t remainingNs = 0;
  return scaledSleep((int64_t)microseconds * 1000, &remainingNs);
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
  enter();
  if (request->tv_nsec < 0 || request->tv_nsec >= kNsPerSecond ||
      request->tv_sec < 0) {
    return next.nanosleep(request, remaining);
  }
  int64_t remainingNs = 0;
  if (scaledSleep(nanoseconds(request), &remainingNs) == 0) {
    return 0;
  }
  if (remaining != NULL) {
    *remaining = timespecOf(remainingNs);
  }
  return -1;
}

ssize_t write(int fd, const void* buffer, size_t size) {
  enter();
  const ssize_t result = next.write(fd, buffer, size);
  if (fd == 1 || fd == 2) {
    const int error = errno;
    logEvent("write fd=%d n=%zd", fd, result);
    errno = error;
  }
  return result;
}

// Buffered output leaves the process here (from C++ streams too), in
// glibc's own write calls that no interposer sees.
int fflush(FILE* stream) {
  enter();
  const int result = next.fflush(stream);
  if (stream == stdout || stream == stderr) {
    const int error = errno;
    logEvent("flush fd=%d result=%d", stream == stdout ? 1 : 2, result);
    errno = error;
  }
  return result;
}
