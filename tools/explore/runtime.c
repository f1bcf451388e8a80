// The runtime of vesk-explore, preloaded into the program under test. At
// main it becomes a fork server (protocol.h); in each forked run it
// serialises the program's threads: exactly one application thread has the
// turn, every other one is parked on its own futex, and at every scheduling
// point the thread with the turn decides who goes on and hands the turn
// over. Mutexes and conditions of the program are emulated here, never
// passed to the real pthread calls: with one thread running at a time, the
// record of holders and waiters below is the whole truth, and a thread is
// only handed the turn when its call can complete.
//
// Sleeps and timed waits run on a virtual clock that moves only when the
// scheduler moves it; clock_gettime and friends report it.
//
// Outside a run (no VESK_EXPLORE_FDS, or before main in the server) every
// interposed function is the real one.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>

#include "common/duration.h"
#include "common/next_symbol.h"
#include "protocol.h"

// Initial-exec fixes the variable's offset from the thread pointer at load time, so an access
// needs no call into the dynamic linker. It suits a library that is loaded together with the
// program, as a preloaded one is.
#define TLS __thread __attribute__((tls_model("initial-exec")))

// Thread numbers and mutex slots are not given back during a run, so kMaxThreads bounds the
// threads created in total, not those alive at once, and kMutexSlots bounds the distinct mutex
// addresses seen. kStepLimit counts passes through the scheduler; kWatchdogSeconds is real time,
// not virtual.
enum {
  kMaxThreads = 256,
  kMutexSlots = 1 << 12,
  kStepLimit = 1 << 20,
  kWatchdogSeconds = 20,
  kFailureStatus = 86
};

// The virtual monotonic clock starts here; the realtime clock is a fixed
// epoch (2026-01-01 00:00:00 UTC) plus the same elapsed time.
static const int64_t kMonotonicStart = 1000LL * kVeskNsPerSecond;
// Realtime is `now` plus this offset. At the start of a run `now` is 1000 s and the offset
// 1767224600 s, which gives 1767225600 s.
static const int64_t kRealtimeOffset =
    (1767225600LL - 1000LL) * kVeskNsPerSecond;

// The op is what canGoOn() tests to see whether the thread may be handed the turn. It is set
// before schedule() is entered and stays set while the thread is parked.
typedef enum {
  kOpRun,    // at a point that can always complete
  kOpLock,   // waiting for a free mutex (also after a wake-up), until the
             // deadline if it has one
  kOpWait,   // on a condition, until a wake-up
  kOpJoin,   // until the target has finished
  kOpSleep,  // until the deadline
  kOpFinished
} Op;

// The emulated state of one program mutex. The slot belongs to `address` for the rest of the run;
// `known` at 0 means that the other fields are stale and are filled in again at the next
// mutexOf(). `count` is the recursion depth while held.
typedef struct {
  pthread_mutex_t* address;
  int holder;  // thread number, -1 when free
  int count;
  int type;  // PTHREAD_MUTEX_NORMAL, _RECURSIVE, _ERRORCHECK
  int known;
} Mutex;

// What the scheduler knows of one thread. `go` is the futex word it parks on. `mutex`, `cond`,
// `target` and `deadline` have meaning only for the ops that use them; kOpSleep reads `deadline`
// without setting `hasDeadline`. `waitResult` is 0 or ETIMEDOUT and tells a resumed thread how its
// wait ended.
typedef struct {
  _Atomic int go;
  Op op;
  Mutex* mutex;
  pthread_cond_t* cond;
  int hasDeadline;
  int64_t deadline;
  uint64_t waitSequence;
  int waitResult;
  int target;
  pthread_t handle;
  uint64_t priority;
  int held;  // mutexes held, outside a wait
} Thread;

// The next definitions of the interposed functions in symbol lookup order. The runtime calls
// through this table where its own version would add a scheduling point or recurse.
static struct {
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
  int (*execve)(const char*, char* const[], char* const[]);
  int (*execv)(const char*, char* const[]);
  int (*execvp)(const char*, char* const[]);
  int (*execvpe)(const char*, char* const[], char* const[]);
} real;

static int active;     // started by vesk-explore
// Set in the forked child only, so the server itself keeps using the real functions.
static int exploring;  // inside a run
// A process forked by the program inherits `exploring`, so refuseExec() compares process ids to
// tell it from the run.
static pid_t runProcess;
static ExploreShared* shared;
static int (*programMain)(int, char**, char**);

// No lock guards the scheduler's tables: the thread with the turn changes them, and the release in
// unpark() paired with the acquire in park() makes its writes visible to the next one.
static Thread threads[kMaxThreads];
static int threadCount;
static Mutex mutexes[kMutexSlots];
static int64_t now;
static uint64_t steps;
// Grows with each condition wait and stamps the waiter, so waitersOf() can sort by age rather than
// by thread number.
static uint64_t waitSequence;
// Index of the next entry of shared->forced to compare. It needs no reset in startRun(), because
// each run is a fresh fork of a server that leaves it at 0.
static uint32_t forcedNext;
static uint32_t wakeUpsLeft;
static uint64_t rng;
// Choice point numbers drawn at the start of a priority run: at these the deciding thread loses
// its priority, and at those in pctWakeAt a waiter is woken without a notify.
static uint32_t pctChangeAt[64];
static uint32_t pctChangeCount;
static uint32_t pctWakeAt[64];
static uint32_t pctWakeCount;

static TLS int selfPlusOne;  // 0: not a thread of the run
// Nesting depth of stdio calls in this thread, so that an interposed function reached from within
// another one does not add a second scheduling point.
static TLS int stdioDepth;

#define RESOLVE(field, symbol) \
  veskNextSymbol(&real.field, symbol, "vesk-explore runtime")

// Runs before the program's entry point, so the table and `active` are ready when
// __libc_start_main is called.
__attribute__((constructor)) static void initialise(void) {
  RESOLVE(libcStartMain, "__libc_start_main");
  RESOLVE(create, "pthread_create");
  RESOLVE(join, "pthread_join");
  RESOLVE(threadExit, "pthread_exit");
  RESOLVE(exit, "exit");
  RESOLVE(mutexInit, "pthread_mutex_init");
  RESOLVE(mutexDestroy, "pthread_mutex_destroy");
  RESOLVE(mutexLock, "pthread_mutex_lock");
  RESOLVE(mutexTrylock, "pthread_mutex_trylock");
  RESOLVE(mutexUnlock, "pthread_mutex_unlock");
  RESOLVE(mutexTimedlock, "pthread_mutex_timedlock");
  RESOLVE(mutexClocklock, "pthread_mutex_clocklock");
  RESOLVE(condDestroy, "pthread_cond_destroy");
  RESOLVE(condWait, "pthread_cond_wait");
  RESOLVE(condTimedwait, "pthread_cond_timedwait");
  RESOLVE(condClockwait, "pthread_cond_clockwait");
  RESOLVE(condSignal, "pthread_cond_signal");
  RESOLVE(condBroadcast, "pthread_cond_broadcast");
  RESOLVE(sleep, "sleep");
  RESOLVE(usleep, "usleep");
  RESOLVE(nanosleep, "nanosleep");
  RESOLVE(clockNanosleep, "clock_nanosleep");
  RESOLVE(clockGettime, "clock_gettime");
  RESOLVE(gettimeofday, "gettimeofday");
  RESOLVE(time, "time");
  RESOLVE(write, "write");
  RESOLVE(fwrite, "fwrite");
  RESOLVE(fputs, "fputs");
  RESOLVE(puts, "puts");
  RESOLVE(fputc, "fputc");
  RESOLVE(putc, "putc");
  RESOLVE(vfprintf, "vfprintf");
  RESOLVE(vfprintfChk, "__vfprintf_chk");
  RESOLVE(fflush, "fflush");
  RESOLVE(execve, "execve");
  RESOLVE(execv, "execv");
  RESOLVE(execvp, "execvp");
  RESOLVE(execvpe, "execvpe");
  active = getenv(VESK_EXPLORE_ENV) != NULL;
}

// ---- ending a run -------------------------------------------------------

__attribute__((noreturn, format(printf, 2, 3))) static void fail(
    ExploreFailure failure, const char* format, ...) {
  // The message is cut to the size of the shared buffer. The real fflush is called because the
  // interposed one could enter the scheduler again, and _exit skips exit handlers and destructors,
  // which could otherwise run program code after the failure.
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(shared->detail, sizeof shared->detail, format, arguments);
  va_end(arguments);
  shared->failure = failure;
  // No thread is inside stdio (points lie at its entry), so its locks are
  // free: what the program printed so far reaches the run's output.
  real.fflush(NULL);
  _exit(kFailureStatus);
}

// ---- threads and the turn -----------------------------------------------

static int self(void) { return selfPlusOne - 1; }

// A finished thread counts as outside the run although it still executes, for example in
// destructors of thread-specific data: it has given the turn away for good, and a step there would
// schedule without owning it.
static int inRun(void) {
  return exploring && selfPlusOne != 0 &&
         threads[selfPlusOne - 1].op != kOpFinished;
}

// The exchange consumes the token. If unpark() came first, the token is found at once, or the
// futex call returns because the word is no longer 0; the loop also absorbs signals and other
// early returns.
static void park(Thread* thread) {
  while (atomic_exchange_explicit(&thread->go, 0, memory_order_acquire) == 0) {
    syscall(SYS_futex, &thread->go, FUTEX_WAIT_PRIVATE, 0, NULL, NULL, 0);
  }
}

// The token is stored before the wake, so a thread that has not reached the futex call yet still
// finds it.
static void unpark(Thread* thread) {
  atomic_store_explicit(&thread->go, 1, memory_order_release);
  syscall(SYS_futex, &thread->go, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
}

// SplitMix64: the whole state is one 64-bit counter, so a seed determines the sequence. Adding,
// removing or reordering draws changes what a given seed does.
static uint64_t nextRandom(void) {
  rng += 0x9E3779B97F4A7C15ULL;
  uint64_t z = rng;
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31U);
}

// `bound` must not be 0, since it is the divisor.
static uint32_t randomBelow(uint32_t bound) {
  return (uint32_t)(nextRandom() % bound);
}

// Open addressing with linear probing: if slot 4095 is taken by another address, the search goes
// on at slot 0. Addresses are not removed, so an empty slot proves that the mutex is new.
// Statically initialised mutexes have no init call, which is why a record is made at first use.
static Mutex* mutexOf(pthread_mutex_t* address) {
  uintptr_t hash = ((uintptr_t)address >> 3U) * 0x9E3779B97F4A7C15ULL;
  for (uint32_t probe = 0; probe < kMutexSlots; ++probe) {
    Mutex* slot = &mutexes[(hash + probe) % kMutexSlots];
    if (slot->address == address) {
      if (!slot->known) {
        slot->known = 1;
        slot->holder = -1;
        slot->count = 0;
        // glibc keeps the type in the low bits of __kind, also for the
        // static initialisers.
        slot->type = address->__data.__kind & 3;
      }
      return slot;
    }
    if (slot->address == NULL) {
      slot->address = address;
      // The slot is claimed as unknown first; the second call then finds the address and fills the
      // record by the same path as a re-initialised mutex.
      slot->known = 0;
      return mutexOf(address);
    }
  }
  fail(kFailTooManyThreads, "more than %d mutexes", kMutexSlots);
}

// Tells whether the thread's pending call could complete right now, without changing anything. A
// condition waiter cannot go on by itself: wake() must first turn it into a thread that waits for
// its mutex.
static int canGoOn(int number) {
  const Thread* thread = &threads[number];
  switch (thread->op) {
    case kOpRun:
      return 1;
    case kOpLock:
      return thread->mutex->holder == -1;
    case kOpJoin:
      return threads[thread->target].op == kOpFinished;
    case kOpSleep:
      return thread->deadline <= now;
    case kOpWait:
    case kOpFinished:
      return 0;
  }
  return 0;
}

// Ends a condition wait without handing over the turn. The thread still has to get its mutex back,
// and dropping the deadline means that this second phase has no time limit.
static void wake(Thread* thread, int result) {
  thread->op = kOpLock;
  thread->hasDeadline = 0;
  thread->waitResult = result;
}

// Applies the deadlines that `now` has reached. A timed-out condition waiter must still take its
// mutex, so it becomes a locker; a timed locker gives up and can run at once. If its mutex is free
// it stays a locker, and gets the mutex although the deadline has passed.
static void expireTimedWaits(void) {
  for (int number = 0; number < threadCount; ++number) {
    Thread* thread = &threads[number];
    if (thread->op == kOpWait && thread->hasDeadline &&
        thread->deadline <= now) {
      wake(thread, ETIMEDOUT);
    } else if (thread->op == kOpLock && thread->hasDeadline &&
               thread->deadline <= now && thread->mutex->holder != -1) {
      thread->op = kOpRun;
      thread->hasDeadline = 0;
      thread->waitResult = ETIMEDOUT;
    }
  }
}

// Returns the length the full text needs, as snprintf does, which may exceed `size`; 0 means that
// the thread has nothing to report.
static int describeThread(char* text, size_t size, int number) {
  const Thread* thread = &threads[number];
  switch (thread->op) {
    case kOpLock:
      return snprintf(text, size, "thread %d locks %p held by thread %d",
                      number, (void*)thread->mutex->address,
                      thread->mutex->holder);
    case kOpWait:
      return snprintf(text, size, "thread %d waits on %p", number,
                      (void*)thread->cond);
    case kOpJoin:
      return snprintf(text, size, "thread %d joins thread %d", number,
                      thread->target);
    case kOpRun:
    case kOpSleep:
    case kOpFinished:
      break;
  }
  return 0;
}

// Joins the state of the unfinished threads into one line, such as "thread 0 joins thread 1,
// thread 1 waits on 0x...".
__attribute__((noreturn)) static void deadlock(void) {
  char text[sizeof shared->detail];
  size_t used = 0;
  for (int number = 0; number < threadCount; ++number) {
    if (threads[number].op == kOpFinished) {
      continue;
    }
    if (used != 0 && used + 2 < sizeof text) {
      // Copies the separator with its terminator but advances by 2, so the next text overwrites
      // the terminator.
      memcpy(text + used, ", ", 3);
      used += 2;
    }
    const int length = describeThread(text + used, sizeof text - used, number);
    used += length > 0 ? (size_t)length : 0;
    // A truncated description pushes `used` past the buffer; it is pulled back to the last byte,
    // where the terminator goes.
    if (used >= sizeof text) {
      used = sizeof text - 1;
      break;
    }
  }
  text[used] = '\0';
  fail(kFailDeadlock, "%s", text);
}

// Returns the index plus one, so that 0 can mean "not marked". For a point drawn twice the first
// index counts. decide() uses the result as the thread's new priority.
static int pctMarked(const uint32_t* points, uint32_t count, uint32_t point) {
  for (uint32_t index = 0; index < count; ++index) {
    if (points[index] == point) {
      return (int)index + 1;
    }
  }
  return 0;
}

// Picks one of `options` at choice point number shared->choiceCount and
// records it. For kChoiceRun, `canGoOnCount` of the run options are
// threads that can go on now; the others are woken early.
static int decide(ExploreChoiceKind kind, int options, int runOptions,
                  int canGoOnCount, int preemptible, const int* numbers) {
  // For kChoiceRun the options lie in three ranges: below canGoOnCount the threads that can go on,
  // then sleepers up to runOptions, then condition waiters. With two ready threads, one sleeper
  // and one untimed waiter the values are 2, 3 and 4 options. Checking the limit before anything
  // is written keeps the index of the record in range.
  const uint32_t point = shared->choiceCount;
  if (point >= kExploreMaxChoices) {
    fail(kFailStepLimit, "thread %d passed %d choice points", self(),
         kExploreMaxChoices);
  }
  // Option 0 is the default: the caller itself if it can go on, else the ready thread with the
  // lowest number, and for a signal the longest waiter.
  int choice = 0;
  switch ((ExplorePlanMode)shared->mode) {
    case kPlanForced:
      // Only the entry at forcedNext is compared, so the forced list must be sorted by point.
      // Points without an entry take option 0.
      if (forcedNext < shared->forcedCount &&
          shared->forced[forcedNext].point == point) {
        choice = (int)shared->forced[forcedNext++].choice;
        // The forced option does not exist here, so this run has departed from the one the plan
        // was made for; going on would explore some other schedule.
        if (choice >= options) {
          fail(kFailScheduleMismatch, "choice point %u has %d options", point,
               options);
        }
      }
      break;
    case kPlanPct: {
      if (kind == kChoiceSignal) {
        choice = (int)randomBelow((uint32_t)options);
        break;
      }
      const int change = pctMarked(pctChangeAt, pctChangeCount, point);
      // Starting priorities are at least changePoints + 1 and `change` is at most changePoints.
      // With 3 change points a thread starts at 4 or more and drops to 1, 2 or 3, below all
      // threads that have not been lowered.
      if (change != 0) {
        threads[self()].priority = (uint64_t)change;
      }
      // If there is no waiter to wake at a marked point, the mark lapses and the priorities
      // decide.
      if (pctMarked(pctWakeAt, pctWakeCount, point) != 0 &&
          options > runOptions) {
        choice =
            runOptions + (int)randomBelow((uint32_t)(options - runOptions));
        break;
      }
      // Looks at ready threads only, so this plan does not pick a sleeper; sleepers become ready
      // when the clock reaches their deadlines. On equal priority the earlier option stays.
      for (int option = 1; option < canGoOnCount; ++option) {
        if (threads[numbers[option]].priority >
            threads[numbers[choice]].priority) {
          choice = option;
        }
      }
      break;
    }
    case kPlanRandom: {
      if (kind == kChoiceSignal) {
        choice = (int)randomBelow((uint32_t)options);
        break;
      }
      // Draws from the ready threads and, while budget is left, the waiters, leaving the sleepers
      // between them out. With 2 ready threads, runOptions 3 and 4 options the draw is below 3; a
      // 2 is mapped to 3 + (2 - 2) = 3, the waiter.
      const int wakeUps = wakeUpsLeft != 0 ? options - runOptions : 0;
      choice = (int)randomBelow((uint32_t)(canGoOnCount + wakeUps));
      if (choice >= canGoOnCount) {
        choice = runOptions + (choice - canGoOnCount);
      }
      break;
    }
  }
  if (choice >= runOptions && kind == kChoiceRun && wakeUpsLeft != 0) {
    --wakeUpsLeft;
  }
  // The record holds the sizes of the ranges next to the choice, so a reader can tell which
  // alternatives were ready threads, sleepers or wake-ups. The counts fit in 16 bits: there are at
  // most two entries per thread.
  ExploreChoice* entry = &shared->choices[point];
  entry->options = (uint16_t)options;
  entry->chosen = (uint16_t)choice;
  entry->canGoOn = (uint16_t)canGoOnCount;
  entry->runOptions = (uint16_t)runOptions;
  entry->kind = (uint8_t)kind;
  entry->preemptible = (uint8_t)preemptible;
  shared->choiceCount = point + 1;
  return choice;
}

// The calling thread has set its op; returns once it has the turn again and
// its call can complete. A finished caller hands the turn on and returns at
// once.
static void schedule(void) {
  const int me = self();
  // Large enough: a thread appears at most once as ready or sleeping, and a timed waiter twice,
  // once for a plain wake-up and once for its timeout.
  int numbers[kMaxThreads * 4];
  for (;;) {
    // Must come before canGoOn(), which does not look at the deadlines of lockers and waiters.
    expireTimedWaits();
    int count = 0;
    const int meCanGoOn = canGoOn(me);
    // The caller goes first, so that option 0 means no switch.
    if (meCanGoOn) {
      numbers[count++] = me;
    }
    for (int number = 0; number < threadCount; ++number) {
      if (number != me && canGoOn(number)) {
        numbers[count++] = number;
      }
    }
    // Nobody can go on, so time has to pass. With `now` at 1000 s and sleepers due at 1005 s and
    // 1002 s, the clock jumps to 1002 s and the loop looks again; no real time is spent.
    if (count == 0) {
      int64_t earliest = INT64_MAX;
      for (int number = 0; number < threadCount; ++number) {
        const Thread* thread = &threads[number];
        if ((thread->op == kOpSleep || thread->hasDeadline) &&
            thread->deadline < earliest) {
          earliest = thread->deadline;
        }
      }
      // No deadline can change anything any more: either all threads have finished or the rest
      // wait for each other.
      if (earliest == INT64_MAX) {
        int live = 0;
        for (int number = 0; number < threadCount; ++number) {
          live += threads[number].op != kOpFinished;
        }
        if (live == 0) {
          return;  // the last thread ends the process
        }
        deadlock();
      }
      // This moves the clock forward, since deadlines already reached were settled by
      // expireTimedWaits() or made their thread ready. The loop therefore makes progress.
      now = earliest;
      continue;
    }
    // Sleepers still short of their deadline are offered too; choosing one means that time passes
    // before the ready threads get to run.
    const int canGoOnCount = count;
    for (int number = 0; number < threadCount; ++number) {
      if (threads[number].op == kOpSleep && threads[number].deadline > now) {
        numbers[count++] = number;
      }
    }
    // A waiter woken without a notify changes nothing until it runs, and
    // it can run only with its mutex free: the wake-up and its run are one
    // option, offered only then.
    const int runOptions = count;
    for (int number = 0; number < threadCount; ++number) {
      if (threads[number].op == kOpWait &&
          threads[number].mutex->holder == -1) {
        numbers[count++] = number;
      }
    }
    // Timed waiters are listed a second time. The first entry wakes them as a spurious wake-up,
    // this one as a timeout, and the program may react differently to the two.
    const int spuriousEnd = count;
    for (int number = 0; number < threadCount; ++number) {
      if (threads[number].op == kOpWait && threads[number].hasDeadline &&
          threads[number].mutex->holder == -1) {
        numbers[count++] = number;
      }
    }
    // A single option is no choice point and is not recorded, so points are numbered over real
    // alternatives only.
    const int choice = count > 1 ? decide(kChoiceRun, count, runOptions,
                                          canGoOnCount, meCanGoOn, numbers)
                                 : 0;
    // Turns the chosen option into state before the turn moves. A waiter is changed into a locker
    // of a free mutex, and a sleeper's deadline becomes the present; either way the chosen
    // thread's call can complete as soon as it runs. Other sleepers due by then become ready at
    // the next pass.
    Thread* chosen = &threads[numbers[choice]];
    if (choice >= spuriousEnd) {
      if (chosen->deadline > now) {
        now = chosen->deadline;
      }
      wake(chosen, ETIMEDOUT);
    } else if (choice >= runOptions) {
      wake(chosen, 0);
    } else if (choice >= canGoOnCount) {
      now = chosen->deadline;
    }
    // Counts passes without a choice as well, so a lone thread that polls forever through
    // scheduling points ends here.
    if (++steps > kStepLimit) {
      fail(kFailStepLimit, "thread %d passed %d scheduling steps", me,
           kStepLimit);
    }
    const int next = numbers[choice];
    if (next == me) {
      return;
    }
    shared->currentThread = (uint32_t)next;
    // Read before unpark(): from then on the other thread has the turn and may change the tables
    // while this one is still running.
    const int finished = threads[me].op == kOpFinished;
    unpark(&threads[next]);
    // When park() returns, another thread has picked this one because its call can complete, and
    // nobody ran in between, so the conditions are not tested again.
    if (!finished) {
      park(&threads[me]);
    }
    return;
  }
}

// The usual scheduling point. Data that schedule() reads for the op, such as the mutex or the
// deadline, must be in the thread's record before the call.
static void step(Op op) {
  Thread* thread = &threads[self()];
  thread->op = op;
  schedule();
  thread->op = kOpRun;
}

// ---- the fork server ----------------------------------------------------

static void startRun(void) {
  // SIGALRM ends a run by its default action if the program loops or blocks without reaching a
  // scheduling point, where the step limit cannot see it.
  alarm(kWatchdogSeconds);
  // The turn passes from thread to thread many times a run: kept to the
  // processor the run started on, each hand-over is a plain switch, not a
  // cross-processor wake-up.
  const int cpu = sched_getcpu();
  if (cpu >= 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(cpu, &cpus);
    sched_setaffinity(0, sizeof cpus, &cpus);
  }
  // The shared mapping outlives the run and still holds the results of the one before. Most
  // statics need no such reset, as the fork starts from the server's untouched copies.
  shared->failure = kFailNone;
  shared->choiceCount = 0;
  shared->currentThread = 0;
  shared->detail[0] = '\0';
  rng = shared->seed;
  wakeUpsLeft = shared->wakeUpBudget;
  if (shared->mode == kPlanPct) {
    // At least 1, because it is the divisor in randomBelow().
    const uint32_t span =
        shared->expectedChoices != 0 ? shared->expectedChoices : 1;
    pctChangeCount = shared->changePoints < 64 ? shared->changePoints : 64;
    for (uint32_t index = 0; index < pctChangeCount; ++index) {
      pctChangeAt[index] = randomBelow(span);
    }
    pctWakeCount = shared->wakeUpBudget < 64 ? shared->wakeUpBudget : 64;
    for (uint32_t index = 0; index < pctWakeCount; ++index) {
      pctWakeAt[index] = randomBelow(span);
    }
  }
  now = kMonotonicStart;
  threadCount = 1;
  threads[0].op = kOpRun;
  threads[0].handle = pthread_self();
  // The shift leaves 56 random bits, so adding changePoints + 1 cannot overflow, and the result
  // lies above all values that decide() uses for lowered threads.
  threads[0].priority = shared->changePoints + 1 + (nextRandom() >> 8U);
  selfPlusOne = 1;
  runProcess = getpid();
  // Set last, when the first thread's record is complete; from here on the interposed functions
  // emulate.
  exploring = 1;
}

// The server stays in this loop and leaves it by _exit; the function returns only in a forked
// child, which then goes on into the program's main. Constructors that ran before main are thus
// executed once, and each run inherits their effects.
static void serve(void) {
  shared = mmap(NULL, sizeof *shared, PROT_READ | PROT_WRITE, MAP_SHARED,
                kExploreFdShared, 0);
  if (shared == MAP_FAILED) {
    _exit(127);
  }
  // The environment is cleaned before the first fork, so that programs started from a run do not
  // load this runtime or inherit the binding mode requested for it.
  const char* value = getenv(VESK_EXPLORE_ENV);
  if (value != NULL && strcmp(value, VESK_EXPLORE_BIND_NOW) == 0) {
    unsetenv("LD_BIND_NOW");
  }
  unsetenv(VESK_EXPLORE_ENV);
  unsetenv("LD_PRELOAD");
  const char ready = 'r';
  if (real.write(kExploreFdReply, &ready, 1) != 1) {
    _exit(127);
  }
  for (;;) {
    char request = 0;
    // End of file on the request pipe is the normal way to stop the server.
    if (read(kExploreFdRequest, &request, 1) != 1) {
      _exit(0);
    }
    // Descriptors duplicated by a child share their file offset with the server's. Without the
    // rewind, a run would begin writing where the previous one stopped.
    if (ftruncate(kExploreFdOut, 0) != 0 ||
        lseek(kExploreFdOut, 0, SEEK_SET) != 0 ||
        ftruncate(kExploreFdErr, 0) != 0 ||
        lseek(kExploreFdErr, 0, SEEK_SET) != 0) {
      _exit(127);
    }
    const pid_t child = fork();
    // The child puts the output files in place of the standard descriptors and closes the
    // protocol's own, so that the program does not find them open.
    if (child == 0) {
      dup2(kExploreFdOut, STDOUT_FILENO);
      dup2(kExploreFdErr, STDERR_FILENO);
      for (int fd = kExploreFdRequest; fd <= kExploreFdErr; ++fd) {
        close(fd);
      }
      startRun();
      return;
    }
    int status = 0;
    // One run at a time: the next request is read after this child has ended, so two runs do not
    // write to the shared area together. The raw wait status is passed on, which lets the reader
    // tell an exit from a signal.
    if (child < 0 || waitpid(child, &status, 0) != child) {
      _exit(127);
    }
    if (real.write(kExploreFdReply, &status, sizeof status) !=
        (ssize_t)sizeof status) {
      _exit(127);
    }
  }
}

// The main thread's end is a step: other threads may still run before the
// process exits and its static destructors run.
static void processExitStep(void) {
  if (inRun()) {
    step(kOpRun);
  }
}

static int exploredMain(int argc, char** argv, char** envp) {
  serve();
  const int status = programMain(argc, argv, envp);
  processExitStep();
  return status;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv,
                      void (*init)(void), void (*fini)(void),
                      void (*rtldFini)(void), void* stackEnd) {
  // Putting the server in place of main delays it until the start-up work of the C library is
  // done.
  if (active) {
    programMain = main;
    main = exploredMain;
  }
  return real.libcStartMain(main, argc, argv, init, fini, rtldFini, stackEnd);
}

// The step comes before the real exit runs its handlers, so other threads can still overtake the
// end of the process here.
void exit(int status) {
  processExitStep();
  real.exit(status);
  __builtin_unreachable();
}

// A run that replaces itself by another program (a wrapper such as env)
// would leave that program unexplored. Its children may exec freely.
static void refuseExec(const char* path) {
  if (exploring && getpid() == runProcess) {
    fail(kFailExec, "%s", path);
  }
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  refuseExec(path);
  return real.execve(path, argv, envp);
}

int execv(const char* path, char* const argv[]) {
  refuseExec(path);
  return real.execv(path, argv);
}

int execvp(const char* file, char* const argv[]) {
  refuseExec(file);
  return real.execvp(file, argv);
}

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  refuseExec(file);
  return real.execvpe(file, argv, envp);
}

// ---- threads ------------------------------------------------------------

typedef struct {
  // The block lives on the heap because pthread_create may return before the new thread has read
  // it. Ownership passes to that thread once it exists.
  void* (*start)(void*);
  void* argument;
  int number;
} Start;

static void checkNothingHeld(int number) {
  // The count spares the common case a search through all the slots; the search is needed only to
  // name the mutex in the report.
  if (threads[number].held == 0) {
    return;
  }
  for (uint32_t slot = 0; slot < kMutexSlots; ++slot) {
    if (mutexes[slot].address != NULL && mutexes[slot].known &&
        mutexes[slot].holder == number) {
      fail(kFailExitHolding, "thread %d ends holding %p", number,
           (void*)mutexes[slot].address);
    }
  }
}

// A thread's end, by return or by pthread_exit: a step, then the turn
// passes on for good.
static void threadExitStep(void) {
  if (!inRun()) {
    return;
  }
  const int me = self();
  // The step comes first, while the thread still counts as alive. After kOpFinished is set a
  // joiner can go on, and schedule() returns without parking, so this thread must not touch the
  // tables again.
  step(kOpRun);
  checkNothingHeld(me);
  threads[me].op = kOpFinished;
  schedule();
}

static void endThread(const int* unused) {
  (void)unused;
  threadExitStep();
}

static void* startThread(void* raw) {
  // The data is copied and released before parking, and the thread number is set. No program code
  // runs here until the scheduler picks this thread for the first time.
  const Start start = *(Start*)raw;
  free(raw);
  selfPlusOne = start.number + 1;
  park(&threads[start.number]);
  // Runs on return and on the forced unwinding of pthread_exit.
  __attribute__((cleanup(endThread))) const int guard = 0;
  (void)guard;
  return start.start(start.argument);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                   void* (*start)(void*), void* argument) {
  if (!inRun()) {
    return real.create(thread, attr, start, argument);
  }
  step(kOpRun);
  if (threadCount == kMaxThreads) {
    fail(kFailTooManyThreads, "more than %d threads", kMaxThreads);
  }
  Start* startData = malloc(sizeof *startData);
  if (startData == NULL) {
    return EAGAIN;
  }
  // The record is complete before the real thread starts, since that thread parks on it at once.
  // It is counted in threadCount only after success, so a failed creation leaves the number to be
  // used again.
  const int number = threadCount;
  startData->start = start;
  startData->argument = argument;
  startData->number = number;
  Thread* created = &threads[number];
  memset(created, 0, sizeof *created);
  created->op = kOpRun;
  created->priority = shared->changePoints + 1 + (nextRandom() >> 8U);
  const int result = real.create(thread, attr, startThread, startData);
  if (result != 0) {
    free(startData);
    return result;
  }
  created->handle = *thread;
  threadCount = number + 1;
  shared->threadCount = (uint32_t)threadCount;
  return 0;
}

int pthread_join(pthread_t thread, void** result) {
  if (inRun()) {
    // The real join still follows, to collect the result and free the thread. By then the target
    // has been marked finished and needs no turn to end, so the wait is short. A thread that joins
    // itself is left to the real call.
    for (int number = 0; number < threadCount; ++number) {
      if (number != self() && pthread_equal(threads[number].handle, thread)) {
        threads[self()].target = number;
        step(kOpJoin);
        break;
      }
    }
  }
  return real.join(thread, result);
}

void pthread_exit(void* result) {
  // The first thread was not started by startThread() and has no cleanup guard, so its end is
  // taken here. For the others the unwinding reaches the guard.
  if (inRun() && self() == 0) {
    threadExitStep();
  }
  real.threadExit(result);
  __builtin_unreachable();
}

// ---- mutexes ------------------------------------------------------------

static int64_t virtualDeadline(clockid_t clock, const struct timespec* time) {
  // Converts an absolute deadline to the scale of `now`: a realtime deadline of 1767225605 s
  // becomes 1005 s. One that lies before the offset becomes 0, which has already passed. Other
  // clocks are read as monotonic.
  const int64_t ns = veskNsOf(time);
  if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE ||
      clock == CLOCK_TAI) {
    return ns > kRealtimeOffset ? ns - kRealtimeOffset : 0;
  }
  return ns;
}

int pthread_mutex_init(pthread_mutex_t* mutex,
                       const pthread_mutexattr_t* attr) {
  const int result = real.mutexInit(mutex, attr);
  // Forgetting the record makes the next use read the type that the real init has just stored, and
  // drops the state of a former mutex at the same address.
  if (inRun() && result == 0) {
    mutexOf(mutex)->known = 0;
  }
  return result;
}

int pthread_mutex_destroy(pthread_mutex_t* mutex) {
  if (!inRun()) {
    return real.mutexDestroy(mutex);
  }
  Mutex* record = mutexOf(mutex);
  if (record->holder != -1) {
    fail(kFailDestroyHeld, "thread %d destroys %p held by thread %d", self(),
         (void*)mutex, record->holder);
  }
  // The address keeps its slot, since emptying it would cut the probe sequence of others. The real
  // mutex was not locked by the emulation, so the real destroy finds it free.
  record->known = 0;
  return real.mutexDestroy(mutex);
}

static int lockUntil(pthread_mutex_t* mutex, int hasDeadline,
                     int64_t deadline) {
  const int me = self();
  Mutex* record = mutexOf(mutex);
  // The caller already holds the mutex: only a recursive one can be locked deeper, and an
  // error-checking one reports it.
  if (record->holder == me) {
    if (record->type == PTHREAD_MUTEX_RECURSIVE) {
      step(kOpRun);
      ++record->count;
      return 0;
    }
    if (record->type == PTHREAD_MUTEX_ERRORCHECK) {
      return EDEADLK;
    }
    // For the remaining types the call could not complete, because the one thread able to unlock
    // is the one waiting.
    fail(kFailRelock, "thread %d locks %p again", me, (void*)mutex);
  }
  Thread* thread = &threads[me];
  thread->mutex = record;
  thread->hasDeadline = hasDeadline;
  thread->deadline = deadline;
  // Cleared because an earlier wait may have left ETIMEDOUT here, which would be taken for the
  // result of this call.
  thread->waitResult = 0;
  // Returns with the mutex free or the deadline passed. In the first case the caller has the turn,
  // so no other thread can take the mutex before it is recorded below.
  step(kOpLock);
  thread->hasDeadline = 0;
  if (thread->waitResult == ETIMEDOUT) {
    return ETIMEDOUT;
  }
  record->holder = me;
  record->count = 1;
  ++thread->held;
  return 0;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (!inRun()) {
    return real.mutexLock(mutex);
  }
  return lockUntil(mutex, 0, 0);
}

int pthread_mutex_timedlock(pthread_mutex_t* mutex,
                            const struct timespec* deadline) {
  if (!inRun()) {
    return real.mutexTimedlock(mutex, deadline);
  }
  if (!veskTimespecValid(deadline)) {
    return EINVAL;
  }
  return lockUntil(mutex, 1, virtualDeadline(CLOCK_REALTIME, deadline));
}

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                            const struct timespec* deadline) {
  if (!inRun()) {
    return real.mutexClocklock(mutex, clock, deadline);
  }
  // Checked before locking, so a bad clock or time gives EINVAL even if the mutex is free.
  if ((clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC) ||
      !veskTimespecValid(deadline)) {
    return EINVAL;
  }
  return lockUntil(mutex, 1, virtualDeadline(clock, deadline));
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  if (!inRun()) {
    return real.mutexTrylock(mutex);
  }
  const int me = self();
  Mutex* record = mutexOf(mutex);
  // The holder is looked at after the step, as other threads may have taken or released the mutex
  // during it. The call itself does not wait.
  step(kOpRun);
  if (record->holder == -1) {
    record->holder = me;
    record->count = 1;
    ++threads[me].held;
    return 0;
  }
  if (record->holder == me && record->type == PTHREAD_MUTEX_RECURSIVE) {
    ++record->count;
    return 0;
  }
  return EBUSY;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  if (!inRun()) {
    return real.mutexUnlock(mutex);
  }
  const int me = self();
  Mutex* record = mutexOf(mutex);
  if (record->holder != me) {
    if (record->type == PTHREAD_MUTEX_ERRORCHECK) {
      return EPERM;
    }
    if (record->holder == -1) {
      fail(kFailUnlockNotHeld, "thread %d unlocks %p, which is not held", me,
           (void*)mutex);
    }
    fail(kFailUnlockNotHeld, "thread %d unlocks %p held by thread %d", me,
         (void*)mutex, record->holder);
  }
  // A point with the mutex still held, so that others can find it taken, for instance by trylock.
  step(kOpRun);
  if (--record->count == 0) {
    record->holder = -1;
    --threads[me].held;
    // And a point once the mutex is free: a thread waiting for it may take
    // it before the caller goes on.
    step(kOpRun);
  }
  return 0;
}

// ---- conditions ---------------------------------------------------------

static int condWait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                    int hasDeadline, int64_t deadline) {
  const int me = self();
  Mutex* record = mutexOf(mutex);
  if (record->holder != me) {
    fail(kFailWaitWithoutMutex,
         "thread %d waits on %p with %p, which it does not hold", me,
         (void*)cond, (void*)mutex);
  }
  // A point while the caller still holds the mutex: between its test of
  // the predicate and its wait, threads that need no lock may run.
  step(kOpRun);
  // The recursion depth is saved, as the wait gives up the mutex completely however often it was
  // locked; it is put back at the end.
  const int count = record->count;
  // There is no scheduling point between this release and the start of the wait, so a signal
  // cannot fall in between and be lost.
  record->holder = -1;
  record->count = 0;
  Thread* thread = &threads[me];
  thread->mutex = record;
  thread->cond = cond;
  thread->hasDeadline = hasDeadline;
  thread->deadline = deadline;
  thread->waitSequence = ++waitSequence;
  thread->waitResult = 0;
  thread->op = kOpWait;
  // Comes back after wake() has made this thread a locker and its mutex was free, so it can be
  // recorded as the holder directly. The result is 0 for a signal and a spurious wake-up alike,
  // and ETIMEDOUT after the deadline.
  schedule();
  thread->op = kOpRun;
  record->holder = me;
  record->count = count;
  return thread->waitResult;
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  if (!inRun()) {
    return real.condWait(cond, mutex);
  }
  return condWait(cond, mutex, 0, 0);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* deadline) {
  if (!inRun()) {
    return real.condTimedwait(cond, mutex, deadline);
  }
  if (!veskTimespecValid(deadline)) {
    return EINVAL;
  }
  return condWait(cond, mutex, 1, virtualDeadline(CLOCK_REALTIME, deadline));
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           clockid_t clock, const struct timespec* deadline) {
  if (!inRun()) {
    return real.condClockwait(cond, mutex, clock, deadline);
  }
  if ((clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC) ||
      !veskTimespecValid(deadline)) {
    return EINVAL;
  }
  return condWait(cond, mutex, 1, virtualDeadline(clock, deadline));
}

// The waiters of `cond` in the order they began to wait.
static int waitersOf(const pthread_cond_t* cond, int* numbers) {
  // An insertion sort by waitSequence. If threads 1, 2 and 3 have the sequences 7, 5 and 6, the
  // list grows from 1 to 2, 1 and then 2, 3, 1. `numbers` needs room for all threads.
  int count = 0;
  for (int number = 0; number < threadCount; ++number) {
    if (threads[number].op == kOpWait && threads[number].cond == cond) {
      int at = count++;
      while (at > 0 && threads[numbers[at - 1]].waitSequence >
                           threads[number].waitSequence) {
        numbers[at] = numbers[at - 1];
        --at;
      }
      numbers[at] = number;
    }
  }
  return count;
}

int pthread_cond_signal(pthread_cond_t* cond) {
  if (!inRun()) {
    return real.condSignal(cond);
  }
  // The waiters are collected after the step, because others may start or stop waiting during it.
  // With no waiter left the signal has no effect.
  step(kOpRun);
  int numbers[kMaxThreads];
  const int count = waitersOf(cond, numbers);
  if (count != 0) {
    const int choice =
        count > 1 ? decide(kChoiceSignal, count, count, count, 0, numbers) : 0;
    // The woken thread does not run yet; it competes for its mutex at later scheduling points.
    wake(&threads[numbers[choice]], 0);
  }
  return 0;
}

int pthread_cond_broadcast(pthread_cond_t* cond) {
  if (!inRun()) {
    return real.condBroadcast(cond);
  }
  step(kOpRun);
  int numbers[kMaxThreads];
  const int count = waitersOf(cond, numbers);
  // All waiters become lockers at once, and their mutex then lets them through one at a time.
  for (int index = 0; index < count; ++index) {
    wake(&threads[numbers[index]], 0);
  }
  return 0;
}

int pthread_cond_destroy(pthread_cond_t* cond) {
  if (inRun()) {
    int numbers[kMaxThreads];
    // Threads already woken are lockers and no longer count, so destroying right after a broadcast
    // is accepted.
    if (waitersOf(cond, numbers) != 0) {
      fail(kFailDestroyWaited, "thread %d destroys %p while thread %d waits",
           self(), (void*)cond, numbers[0]);
    }
  }
  return real.condDestroy(cond);
}

// ---- virtual time -------------------------------------------------------

static void sleepUntil(int64_t deadline) {
  // A deadline that has passed, as with a sleep of zero, still makes a scheduling point, but the
  // thread can go on at once.
  threads[self()].deadline = deadline;
  step(kOpSleep);
}

unsigned sleep(unsigned seconds) {
  if (!inRun()) {
    return real.sleep(seconds);
  }
  // At 1000 s, sleep(2) sets the deadline to 1002 s. The result is 0 because an emulated sleep is
  // not cut short; for the same reason nanosleep leaves `remaining` alone.
  sleepUntil(veskNsSum(now, (int64_t)seconds * kVeskNsPerSecond));
  return 0;
}

int usleep(useconds_t microseconds) {
  if (!inRun()) {
    return real.usleep(microseconds);
  }
  sleepUntil(veskNsSum(now, (int64_t)microseconds * 1000));
  return 0;
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
  if (!inRun()) {
    return real.nanosleep(request, remaining);
  }
  // nanosleep reports errors through errno and -1, while clock_nanosleep returns the error number
  // itself.
  if (!veskTimespecValid(request)) {
    errno = EINVAL;
    return -1;
  }
  sleepUntil(veskNsSum(now, veskNsOf(request)));
  return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                    struct timespec* remaining) {
  if (!inRun()) {
    return real.clockNanosleep(clock, flags, request, remaining);
  }
  if (!veskTimespecValid(request)) {
    return EINVAL;
  }
  if ((flags & TIMER_ABSTIME) != 0) {
    sleepUntil(virtualDeadline(clock, request));
  } else {
    sleepUntil(veskNsSum(now, veskNsOf(request)));
  }
  return 0;
}

int clock_gettime(clockid_t clock, struct timespec* time) {
  // Tests `exploring` rather than inRun(), so a finished thread sees virtual time too. Reading the
  // clock is no scheduling point: repeated reads give the same value until the scheduler moves
  // `now`.
  if (!exploring) {
    return real.clockGettime(clock, time);
  }
  switch (clock) {
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
      *time = veskTimespecOf(now);
      return 0;
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_TAI:
      *time = veskTimespecOf(now + kRealtimeOffset);
      return 0;
    // Clocks such as those for processor time have no virtual counterpart.
    default:
      return real.clockGettime(clock, time);
  }
}

int gettimeofday(struct timeval* time, void* zone) {
  if (!exploring) {
    return real.gettimeofday(time, zone);
  }
  const int64_t ns = now + kRealtimeOffset;
  time->tv_sec = (time_t)(ns / kVeskNsPerSecond);
  // Whole microseconds, rounded down: a remainder of 123456789 ns gives 123456.
  time->tv_usec = (suseconds_t)(ns % kVeskNsPerSecond / 1000);
  return 0;
}

time_t time(time_t* result) {
  if (!exploring) {
    return real.time(result);
  }
  const time_t seconds = (time_t)((now + kRealtimeOffset) / kVeskNsPerSecond);
  if (result != NULL) {
    *result = seconds;
  }
  return seconds;
}

// ---- standard output ----------------------------------------------------

// Writing to standard output is a point, taken at the entry of the stdio
// call: inside it glibc holds the stream's own lock, and a thread parked
// there would stop every other thread's output.
static void enterStdio(const FILE* stream) {
  // The depth goes up on each call, even without a step, so that leaveStdio() can lower it
  // unconditionally. A null stream, which fflush takes to mean all output streams, counts as
  // standard output.
  if (stdioDepth++ == 0 && (stream == stdout || stream == NULL) && inRun()) {
    step(kOpRun);
  }
}

static void leaveStdio(void) { --stdioDepth; }

ssize_t write(int fd, const void* buffer, size_t size) {
  // Direct writes to the descriptor are a point as well, unless the thread is already in a stdio
  // call that took one.
  if (fd == STDOUT_FILENO && stdioDepth == 0 && inRun()) {
    step(kOpRun);
  }
  return real.write(fd, buffer, size);
}

// The wrappers below share this shape: the point is taken on entry, the real call runs while this
// thread keeps the turn, and the depth is lowered again before the return.
size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  enterStdio(stream);
  const size_t result = real.fwrite(buffer, size, count, stream);
  leaveStdio();
  return result;
}

int fputs(const char* text, FILE* stream) {
  enterStdio(stream);
  const int result = real.fputs(text, stream);
  leaveStdio();
  return result;
}

int puts(const char* text) {
  enterStdio(stdout);
  const int result = real.puts(text);
  leaveStdio();
  return result;
}

int fputc(int character, FILE* stream) {
  enterStdio(stream);
  const int result = real.fputc(character, stream);
  leaveStdio();
  return result;
}

int putc(int character, FILE* stream) {
  enterStdio(stream);
  const int result = real.putc(character, stream);
  leaveStdio();
  return result;
}

// Through putc: optimising builds see glibc's inline putchar, which may
// not use this file's static functions.
int putchar(int character) { return putc(character, stdout); }

int vfprintf(FILE* stream, const char* format, va_list arguments) {
  enterStdio(stream);
  const int result = real.vfprintf(stream, format, arguments);
  leaveStdio();
  return result;
}

// Goes through the interposed vfprintf, which takes the point; adding one here would make two for
// one call.
int vprintf(const char* format, va_list arguments) {
  return vfprintf(stdout, format, arguments);
}

int fprintf(FILE* stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // A variadic call cannot pass its arguments on directly, so the printf family collects them in a
  // va_list and ends in vfprintf or its checked form.
  const int result = vfprintf(stream, format, arguments);
  va_end(arguments);
  return result;
}

int printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = vfprintf(stdout, format, arguments);
  va_end(arguments);
  return result;
}

// The fortified forms that _FORTIFY_SOURCE builds call.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __vfprintf_chk(FILE* stream, int flag, const char* format,
                   va_list arguments) {
  // The flag goes to the real checked function, so a fortified build keeps its format checks under
  // exploration.
  enterStdio(stream);
  const int result = real.vfprintfChk(stream, flag, format, arguments);
  leaveStdio();
  return result;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __vprintf_chk(int flag, const char* format, va_list arguments) {
  return __vfprintf_chk(stdout, flag, format, arguments);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __fprintf_chk(FILE* stream, int flag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = __vfprintf_chk(stream, flag, format, arguments);
  va_end(arguments);
  return result;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __printf_chk(int flag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = __vfprintf_chk(stdout, flag, format, arguments);
  va_end(arguments);
  return result;
}

int fflush(FILE* stream) {
  enterStdio(stream);
  const int result = real.fflush(stream);
  leaveStdio();
  return result;
}
