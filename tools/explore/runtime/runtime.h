// The parts of vesk-explore's runtime, preloaded into the program under
// test. At main it becomes a fork server (protocol.h); in each forked run
// it serialises the program's threads: exactly one application thread has
// the turn, every other one is parked on its own futex, and at every
// scheduling point the thread with the turn decides who goes on and hands
// the turn over.
//
//   interpose_*.c  the C entry points: outside a run the real function,
//                  inside one a translation into the objects' calls;
//   mutex.c, condition.c, thread.c, clock.c
//                  the emulated objects: their state, which blocked
//                  threads can go on, and the steps they make;
//   scheduler.c    the turn, the options at a point, the choice taken and
//                  its record in the trace;
//   server.c       the fork server and the start and end of a run.
//
// All state below is touched only by the thread with the turn.
#ifndef VESK_EXPLORE_RUNTIME_H
#define VESK_EXPLORE_RUNTIME_H

#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <sys/time.h>
#include <sys/types.h>

#include "protocol.h"

#define TLS __thread __attribute__((tls_model("initial-exec")))
#define RUNTIME_HIDDEN __attribute__((visibility("hidden")))

enum { kFailureStatus = 86, kDefaultStepLimit = 1 << 20 };

typedef struct Thread Thread;
typedef struct Mutex Mutex;

// What a thread's pending call waits for. The object that owns the call
// says when it can complete and what a time-out does to it.
typedef struct {
  // The call can complete now.
  int (*canGoOn)(const Thread* thread);
  // The thread's deadline has come: end the call as timed out. NULL for a
  // call without a deadline.
  void (*timeOut)(Thread* thread);
  // Timed out now, the call could complete at once.
  int (*canGoOnTimedOut)(const Thread* thread);
  // An untimed wait that may end without a notify, and can go on then.
  int (*canWakeSpuriously)(const Thread* thread);
  void (*wakeSpuriously)(Thread* thread);
  // For a deadlock's report: what it waits for; 0 when not blocked.
  int (*describe)(char* text, size_t size, int number, const Thread* thread);
} Blocking;

struct Thread {
  _Atomic int go;
  const Blocking* blocking;  // kRunning at a point that can always complete
  int finished;
  // The pending call, for the trace.
  ExploreCall call;
  const void* object;
  uintptr_t site;
  uint32_t event;  // its index in the trace, once it ran
  // What the blocking call waits for.
  Mutex* mutex;
  const pthread_cond_t* cond;
  int target;
  int hasDeadline;
  int64_t deadline;
  uint64_t waitSequence;
  int result;
  // The thread itself.
  pthread_t handle;
  int joined;
  uint64_t priority;
  int held;  // mutexes held, outside a wait
  // Fairness: the step at which the thread was last chosen, and its last
  // yield, with the threads that could go on then (while `yielding`).
  uint64_t chosenAt;
  uint64_t yieldedAt;
  int yielding;
  uint64_t yieldedTo[kExploreMaxThreads / 64];
};

extern RUNTIME_HIDDEN const Blocking kRunning;
extern RUNTIME_HIDDEN const Blocking kFinished;

// ---- scheduler.c --------------------------------------------------------

extern RUNTIME_HIDDEN ExploreShared* shared;
extern RUNTIME_HIDDEN int exploring;  // inside a run
extern RUNTIME_HIDDEN Thread* threads;
extern RUNTIME_HIDDEN int threadCount;
extern RUNTIME_HIDDEN int threadCapacity;
extern RUNTIME_HIDDEN int64_t now;
extern RUNTIME_HIDDEN TLS int selfPlusOne;  // 0: not a thread of the run

static inline int self(void) { return selfPlusOne - 1; }

// The calling thread is a live thread of the run.
static inline int inRun(void) {
  return exploring && selfPlusOne != 0 && !threads[selfPlusOne - 1].finished;
}

// In the server, before the runs: the thread table, untouched until a run.
RUNTIME_HIDDEN void schedulerPrepare(void);
RUNTIME_HIDDEN void schedulerStart(void);
// A new thread's record, number threadCount; the table grows as needed.
RUNTIME_HIDDEN Thread* schedulerAddThread(void);

// The calling thread's pending call is `call` on `object`, from `site`;
// then it waits as `blocking` says until it has the turn and the call can
// complete. Returns the index of its step in the trace.
RUNTIME_HIDDEN uint32_t step(ExploreCall call, const void* object,
                             const Blocking* blocking);
// The calling thread yields (sched_yield, a failed trylock, a timed lock
// that timed out): until it is chosen again, it is no option while a
// thread that could go on now has not run since and can still go on.
RUNTIME_HIDDEN void yieldMark(void);
// sched_yield: a yield and a scheduling point.
RUNTIME_HIDDEN void yieldNow(void);
// A new thread's first wait for the turn.
RUNTIME_HIDDEN void schedulerFirstTurn(void);
// The calling thread has finished: hands the turn on for good.
RUNTIME_HIDDEN void schedulerLeave(void);
// Sets the result of step `event` in the trace.
RUNTIME_HIDDEN void stepResult(uint32_t event, int result);

// Picks one of `options` for a waiter to wake (kChoiceSignal); every one
// is free.
RUNTIME_HIDDEN int decideWaiter(int options);

RUNTIME_HIDDEN uint64_t nextRandom(void);

__attribute__((noreturn, format(printf, 2, 3))) RUNTIME_HIDDEN void fail(
    ExploreFailure failure, const char* format, ...);

// The return address into the program of the interposed call being made,
// recorded with the next step. Set by the entry points.
extern RUNTIME_HIDDEN TLS uintptr_t callSite;
#define ENTRY_SITE() (callSite = (uintptr_t)__builtin_return_address(0))

// ---- mutex.c ------------------------------------------------------------

struct Mutex {
  const pthread_mutex_t* address;
  int holder;  // thread number, -1 when free
  int count;
  int type;  // PTHREAD_MUTEX_NORMAL, _RECURSIVE, _ERRORCHECK
};

RUNTIME_HIDDEN Mutex* mutexOf(const pthread_mutex_t* address);
RUNTIME_HIDDEN void mutexForget(const pthread_mutex_t* address);
RUNTIME_HIDDEN int mutexLock(pthread_mutex_t* mutex, int hasDeadline,
                             int64_t deadline);
RUNTIME_HIDDEN int mutexTrylock(pthread_mutex_t* mutex);
RUNTIME_HIDDEN int mutexUnlock(pthread_mutex_t* mutex);
RUNTIME_HIDDEN void mutexDestroy(pthread_mutex_t* mutex);
// Fails the run when thread `number` holds a mutex.
RUNTIME_HIDDEN void mutexCheckNothingHeld(int number);
// The lock of a thread woken from a wait, taken again: the calling thread
// blocks until `mutex` is free.
extern RUNTIME_HIDDEN const Blocking kRelockAfterWait;

// ---- condition.c --------------------------------------------------------

RUNTIME_HIDDEN int condWait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                            int hasDeadline, int64_t deadline);
// The clock that `cond` measures its timed waits on.
RUNTIME_HIDDEN clockid_t condClock(const pthread_cond_t* cond);
RUNTIME_HIDDEN int condSignal(pthread_cond_t* cond);
RUNTIME_HIDDEN int condBroadcast(pthread_cond_t* cond);
RUNTIME_HIDDEN void condDestroy(pthread_cond_t* cond);

// ---- thread.c -----------------------------------------------------------

RUNTIME_HIDDEN int threadCreate(pthread_t* thread, const pthread_attr_t* attr,
                                void* (*start)(void*), void* argument);
// Before the real join: returns once the target has ended.
RUNTIME_HIDDEN void threadJoin(pthread_t thread);
// A thread's end, by return, pthread_exit or the main thread's end.
RUNTIME_HIDDEN void threadEnd(void);
// In the server, before the runs: the stacks that the runs' threads reuse.
RUNTIME_HIDDEN void threadStacksPrepare(void);

// ---- clock.c ------------------------------------------------------------

// A deadline on `clock` as a time of the virtual monotonic clock.
RUNTIME_HIDDEN int64_t virtualDeadline(clockid_t clock,
                                       const struct timespec* time);
RUNTIME_HIDDEN void sleepUntil(int64_t deadline);
RUNTIME_HIDDEN void clockStart(void);
// The virtual time on `clock`; 0 when the clock is not virtual.
RUNTIME_HIDDEN int virtualTime(clockid_t clock, int64_t* ns);

// ---- real.c -------------------------------------------------------------

// The functions the runtime interposes, as the program would have called
// them without it.
typedef struct {
  int (*libcStartMain)(int (*)(int, char**, char**), int, char**,
                       void (*)(void), void (*)(void), void (*)(void), void*);
  int (*create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  int (*join)(pthread_t, void**);
  void (*threadExit)(void*);
  void (*exit)(int);
  int (*mutexInit)(pthread_mutex_t*, const pthread_mutexattr_t*);
  int (*mutexDestroy)(pthread_mutex_t*);
  int (*mutexLock)(pthread_mutex_t*);
  int (*mutexTrylock)(pthread_mutex_t*);
  int (*mutexUnlock)(pthread_mutex_t*);
  int (*mutexTimedlock)(pthread_mutex_t*, const struct timespec*);
  int (*mutexClocklock)(pthread_mutex_t*, clockid_t, const struct timespec*);
  int (*condDestroy)(pthread_cond_t*);
  int (*condWait)(pthread_cond_t*, pthread_mutex_t*);
  int (*condTimedwait)(pthread_cond_t*, pthread_mutex_t*,
                       const struct timespec*);
  int (*condClockwait)(pthread_cond_t*, pthread_mutex_t*, clockid_t,
                       const struct timespec*);
  int (*condSignal)(pthread_cond_t*);
  int (*condBroadcast)(pthread_cond_t*);
  unsigned (*sleep)(unsigned);
  int (*usleep)(useconds_t);
  int (*nanosleep)(const struct timespec*, struct timespec*);
  int (*clockNanosleep)(clockid_t, int, const struct timespec*,
                        struct timespec*);
  int (*schedYield)(void);
  int (*clockGettime)(clockid_t, struct timespec*);
  int (*gettimeofday)(struct timeval*, void*);
  time_t (*time)(time_t*);
  ssize_t (*write)(int, const void*, size_t);
  size_t (*fwrite)(const void*, size_t, size_t, FILE*);
  int (*fputs)(const char*, FILE*);
  int (*puts)(const char*);
  int (*fputc)(int, FILE*);
  int (*putc)(int, FILE*);
  int (*vfprintf)(FILE*, const char*, va_list);
  int (*vfprintfChk)(FILE*, int, const char*, va_list);
  int (*fflush)(FILE*);
  pid_t (*fork)(void);
  int (*execve)(const char*, char* const[], char* const[]);
  int (*execv)(const char*, char* const[]);
  int (*execvp)(const char*, char* const[]);
  int (*execvpe)(const char*, char* const[], char* const[]);
} RealFunctions;

extern RUNTIME_HIDDEN RealFunctions real;
extern RUNTIME_HIDDEN int active;  // started by vesk-explore

#endif  // VESK_EXPLORE_RUNTIME_H
