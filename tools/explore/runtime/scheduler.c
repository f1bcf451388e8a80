#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "../dependence.h"
#include "runtime.h"

ExploreShared* shared;
int exploring;
Thread* threads;
int threadCount;
int threadCapacity;
int64_t now;
TLS int selfPlusOne;
TLS uintptr_t callSite;

// Thread records never move: parked threads wait on their own record.
enum {
  kThreadLimit = kExploreMaxThreads,
  kAwaitLeavingNs = 200000000,
  kLivelockWindow = 4096,
  kSpinWindow = 64
};

static uint64_t steps;
static uint64_t timePassedAt;
static uint32_t forcedNext;
static uint32_t wakeUpsLeft;
static uint64_t rng;
static uint32_t pctChangeAt[64];
static uint32_t pctChangeCount;
static uint32_t pctWakeAt[64];
static uint32_t pctWakeCount;
static uint32_t preemptionsTaken;
static int sleepersActive;
static uint32_t sleeperCount;
static ExploreEvent sleepers[kExploreMaxThreads];
static uint32_t followNext;
static uint32_t followCount;
// The run is over and its process is kept for the next: a thread given the
// turn now leaves, and the main thread puts the process back.
static int ending;
static int endCode;
// The kernel's id of the thread whose end was the last step, while its C
// library may still free what the thread kept (malloc's cache among it).
static int32_t leaving;
// A debugger has come to a stop of this run: a later stop waits for none.
static int debuggerCame;

int blockingAlways(const Thread* thread) {
  (void)thread;
  return 1;
}

int blockingNever(const Thread* thread) {
  (void)thread;
  return 0;
}

void blockingTimedOut(Thread* thread) {
  thread->hasDeadline = 0;
  thread->result = ETIMEDOUT;
  thread->blocking = &kRunning;
}

int waitersWhere(const Blocking* blocking,
                 int (*matches)(const Thread*, const void*), const void* key,
                 int* numbers) {
  int count = 0;
  for (int number = 0; number < threadCount; ++number) {
    const Thread* thread = &threads[number];
    if (thread->blocking == blocking && matches(thread, key)) {
      int at = count++;
      while (at > 0 &&
             threads[numbers[at - 1]].waitSequence > thread->waitSequence) {
        numbers[at] = numbers[at - 1];
        --at;
      }
      numbers[at] = number;
    }
  }
  return count;
}

const Blocking kRunning = {.canGoOn = blockingAlways};
const Blocking kFinished = {.canGoOn = blockingNever};

// ---- the debugger -------------------------------------------------------

// Where the debugger has its breakpoint: exported, and never inlined away.
__attribute__((noinline)) void veskExploreStop(void);
void veskExploreStop(void) { __asm__ volatile("" ::: "memory"); }

static int traced(void) {
  char text[2048];
  const int fd = (int)real.syscall(
      SYS_openat, AT_FDCWD, "/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  const long got = real.syscall(SYS_read, fd, text, sizeof text - 1);
  real.syscall(SYS_close, fd);
  if (got <= 0) {
    return 0;
  }
  text[got] = '\0';
  const char* field = strstr(text, "TracerPid:");
  return field != NULL && strtol(field + strlen("TracerPid:"), NULL, 10) != 0;
}

// The thread stops here for the debugger the driver attaches once it sees
// this thread waiting. The other threads are parked, so the schedule holds
// while the debugger steps this one.
static void debugStop(void) {
  if (!debuggerCame) {
    const int error = errno;
    // Where a Yama ptrace scope lets only a parent attach.
    real.syscall(SYS_prctl, PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    __atomic_store_n(&shared->debugWaiting, 1, __ATOMIC_RELEASE);
    while (!traced()) {
      const struct timespec pause = {.tv_nsec = 10000000};
      real.nanosleep(&pause, NULL);
    }
    debuggerCame = 1;
    shared->debugAttached = 1;
    errno = error;
  }
  veskExploreStop();
}

void fail(ExploreFailure failure, const char* format, ...) {
  // After another thread's exit, the run ends as that one made it end.
  int code = kFailureStatus;
  if (shared->debugging && failure < kFailScheduleMismatch && !ending) {
    debugStop();
  }
  if (!schedulerEnding(&code)) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(shared->detail, sizeof shared->detail, format, arguments);
    va_end(arguments);
    shared->failure = failure;
  }
  // No thread is inside stdio (points lie at its entry), so its locks are
  // free: what the program printed so far reaches the run's output.
  real.fflush(NULL);
  reuseEnd(code);
  _exit(code);
}

// ---- the turn -----------------------------------------------------------

// A thread's `go`: the turn given, or not, and whether it sleeps on the
// futex waiting for it. A hand-over wakes only a thread that sleeps: one
// not yet there (a new thread before its first turn) takes the turn
// without a system call on either side.
enum { kNoTurn, kTurn, kSleeping };

__attribute__((noreturn)) static void leaveEndedRun(const Thread* thread) {
  if (thread == &threads[0]) {
    reuseEndOnMain(endCode);
  }
  real.syscall(SYS_exit, 0);
  __builtin_unreachable();
}

// The next step waits, a bounded time, for the thread that ended to be
// gone: what its C library does as it leaves comes before that step, in
// every run alike.
static void awaitLeaving(void) {
  if (leaving == 0) {
    return;
  }
  const int error = errno;
  int64_t deadline = 0;
  for (int tries = 0;
       real.syscall(SYS_tgkill, shared->runProcess, leaving, 0) == 0; ++tries) {
    if (tries < 64) {
      real.schedYield();
      continue;
    }
    struct timespec now;
    real.clockGettime(CLOCK_MONOTONIC, &now);
    const int64_t at = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
    if (deadline == 0) {
      deadline = at + kAwaitLeavingNs;
    } else if (at > deadline) {
      break;
    }
    const struct timespec pause = {.tv_nsec = 100000};
    real.nanosleep(&pause, NULL);
  }
  leaving = 0;
  errno = error;
}

static void park(Thread* thread) {
  for (;;) {
    int state = atomic_load_explicit(&thread->go, memory_order_acquire);
    if (state == kTurn) {
      atomic_store_explicit(&thread->go, kNoTurn, memory_order_relaxed);
      if (ending) {
        leaveEndedRun(thread);
      }
      awaitLeaving();
      return;
    }
    if (state == kNoTurn && !atomic_compare_exchange_weak_explicit(
                                &thread->go, &state, kSleeping,
                                memory_order_acquire, memory_order_acquire)) {
      continue;
    }
    real.syscall(SYS_futex, &thread->go, FUTEX_WAIT_PRIVATE, kSleeping, NULL,
                 NULL, 0);
  }
}

static void unpark(Thread* thread) {
  if (atomic_exchange_explicit(&thread->go, kTurn, memory_order_acq_rel) ==
      kSleeping) {
    real.syscall(SYS_futex, &thread->go, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
  }
}

void schedulerDismiss(void) {
  ending = 1;
  for (int number = 1; number < threadCount; ++number) {
    if (!threads[number].finished) {
      unpark(&threads[number]);
    }
  }
}

int schedulerEnding(int* code) {
  if (ending) {
    *code = endCode;
  }
  return ending;
}

void schedulerHandToMain(int code) {
  ending = 1;
  endCode = code;
  unpark(&threads[0]);
  real.syscall(SYS_exit, 0);
  __builtin_unreachable();
}

uint64_t nextRandom(void) {
  rng += 0x9E3779B97F4A7C15ULL;
  uint64_t z = rng;
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31U);
}

static uint32_t randomBelow(uint32_t bound) {
  return (uint32_t)(nextRandom() % bound);
}

void schedulerPrepare(void) {
  void* table =
      mmap(NULL, sizeof(Thread) * kThreadLimit, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (table != MAP_FAILED) {
    threads = table;
    threadCapacity = kThreadLimit;
  }
}

void schedulerUntouched(uintptr_t range[2]) {
  range[0] = (uintptr_t)(threads + threadCount + 1);
  range[1] = (uintptr_t)(threads + threadCapacity);
}

Thread* schedulerAddThread(void) {
  if (threads == NULL) {
    fail(kFailLimit, "no memory for the thread table");
  }
  if (threadCount == threadCapacity) {
    fail(kFailLimit, "more than %d threads", threadCapacity);
  }
  Thread* thread = &threads[threadCount];
  memset(thread, 0, sizeof *thread);
  // -1 until the thread records its own: the driver's watch tells a
  // thread starting from one the runtime did not create.
  shared->tids[threadCount] = -1;
  if (threadCount + 1 < threadCapacity) {
    shared->tids[threadCount + 1] = 0;
  }
  shared->parkWords[threadCount] = (uintptr_t)&thread->go;
  thread->blocking = &kRunning;
  thread->priority = shared->changePoints + 1 + (nextRandom() >> 8U);
  return thread;
}

void schedulerStart(void) {
  steps = 0;
  timePassedAt = 0;
  forcedNext = 0;
  rng = shared->seed;
  wakeUpsLeft = shared->wakeUpBudget;
  pctChangeCount = 0;
  pctWakeCount = 0;
  preemptionsTaken = 0;
  sleeperCount = 0;
  sleepersActive = 0;
  debuggerCame = 0;
  if (shared->mode == kPlanForced) {
    sleeperCount = shared->sleepingCount < kExploreMaxThreads
                       ? shared->sleepingCount
                       : kExploreMaxThreads;
    memcpy(sleepers, shared->sleeping, sleeperCount * sizeof sleepers[0]);
    sleepersActive = shared->forcedCount == 0;
    followCount = shared->followCount < kExploreMaxFollow ? shared->followCount
                                                          : kExploreMaxFollow;
  } else {
    followCount = 0;
  }
  followNext = 0;
  if (shared->mode == kPlanPct) {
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
  threadCount = 0;
  schedulerAddThread();
  threadCount = 1;
  shared->threadCount = 1;
  threads[0].handle = pthread_self();
  selfPlusOne = 1;
}

// ---- deadlines ----------------------------------------------------------

static void expireDeadlines(void) {
  for (int number = 0; number < threadCount; ++number) {
    Thread* thread = &threads[number];
    if (thread->hasDeadline && thread->deadline <= now &&
        thread->blocking->timeOut != NULL &&
        !thread->blocking->canGoOn(thread)) {
      thread->blocking->timeOut(thread);
    }
  }
}

// The earliest deadline that lies ahead.
static int64_t earliestDeadline(void) {
  int64_t earliest = INT64_MAX;
  for (int number = 0; number < threadCount; ++number) {
    const Thread* thread = &threads[number];
    if (!thread->finished && thread->hasDeadline &&
        thread->blocking->timeOut != NULL && thread->deadline > now &&
        thread->deadline < earliest) {
      earliest = thread->deadline;
    }
  }
  return earliest;
}

static int describeThread(char* text, size_t size, int number) {
  const Thread* thread = &threads[number];
  if (thread->blocking->describe == NULL) {
    return 0;
  }
  return thread->blocking->describe(text, size, number, thread);
}

__attribute__((noreturn)) static void deadlock(void) {
  threadRefuseUnknown();
  char text[sizeof shared->detail];
  size_t used = 0;
  for (int number = 0; number < threadCount; ++number) {
    if (threads[number].finished) {
      continue;
    }
    if (used != 0 && used + 2 < sizeof text) {
      memcpy(text + used, ", ", 3);
      used += 2;
    }
    const int length = describeThread(text + used, sizeof text - used, number);
    used += length > 0 ? (size_t)length : 0;
    if (used >= sizeof text) {
      used = sizeof text - 1;
      break;
    }
  }
  text[used] = '\0';
  fail(kFailDeadlock, "%s", text);
}

// ---- fairness -----------------------------------------------------------

// A thread that yields is held back until the threads it yielded to have
// run (Musuvathi and Qadeer, PLDI 2008). Going ahead of them anyway is a
// preemption, after which it runs on through this many yields as if none
// waited (a switch away from it is a preemption again): a short spin, as
// libstdc++'s atomic waits make before they block, is explored as it
// stands at the cost of one preemption, since a bug may need the spinner
// to run on through it.
enum { kRunOnYields = 32 };

void yieldMark(void) {
  Thread* thread = &threads[self()];
  thread->yieldedAt = steps;
  if (thread->runOn > 0) {
    --thread->runOn;
    return;
  }
  thread->yielding = 1;
  memset(thread->yieldedTo, 0, sizeof thread->yieldedTo);
  for (int number = 0; number < threadCount; ++number) {
    const Thread* other = &threads[number];
    if (number != self() && other->blocking->canGoOn(other)) {
      thread->yieldedTo[number / 64] |= 1ULL << (unsigned)(number % 64);
    }
  }
}

void yieldNow(void) {
  yieldMark();
  step(kCallYield, NULL, &kRunning);
}

// A thread yielded to one that has not run since and can go on. That one
// last ran before the yield, so it yielded earlier if at all: who holds
// back whom never goes round in a circle, and a thread that can go on
// always has one free.
static int heldBack(const Thread* thread) {
  if (!thread->yielding) {
    return 0;
  }
  for (int word = 0; word <= (threadCount - 1) / 64; ++word) {
    for (uint64_t bits = thread->yieldedTo[word]; bits != 0; bits &= bits - 1) {
      const Thread* other = &threads[word * 64 + __builtin_ctzll(bits)];
      if (other->chosenAt <= thread->yieldedAt &&
          other->blocking->canGoOn(other)) {
        return 1;
      }
    }
  }
  return 0;
}

// A thread that has handlers to run for signals others sent runs them at
// its next turn, before its pending call, whether that call can complete
// or not, as a blocked thread runs a handler; a new thread's first turn
// runs them within its start.
static int handlerDue(const Thread* thread) {
  return thread->signalsSent != 0 && !thread->finished &&
         thread->call != kCallStart;
}

static int mayRun(const Thread* thread) {
  return handlerDue(thread) ||
         (thread->blocking->canGoOn(thread) && !heldBack(thread));
}

// Every thread that took a step after step `since` also yielded after it.
static int spinningSince(uint64_t since) {
  for (int number = 0; number < threadCount; ++number) {
    const Thread* thread = &threads[number];
    if (thread->chosenAt > since && thread->yieldedAt <= since) {
      return 0;
    }
  }
  return 1;
}

// Threads that only spin, yielding, take real time: after kSpinWindow such
// steps the clock passes to the next deadline, as it does when no thread
// can go on, so that a spin waiting for a sleeper ends.
static int spinPassesTime(void) {
  if (steps - timePassedAt < kSpinWindow ||
      !spinningSince(steps - kSpinWindow)) {
    return 0;
  }
  const int64_t earliest = earliestDeadline();
  if (earliest == INT64_MAX) {
    return 0;
  }
  now = earliest;
  timePassedAt = steps;
  return 1;
}

// Past the step limit, `limit` of `what`: a livelock when every thread
// that took a step in the last kLivelockWindow steps also yielded in them,
// so that under fair scheduling each waits in a spin for what no other
// thread brings about; else a run without end.
__attribute__((noreturn)) static void stepLimit(uint32_t limit,
                                                const char* what) {
  const uint64_t window = steps < kLivelockWindow ? steps : kLivelockWindow;
  const uint64_t since = steps - window;
  if (!spinningSince(since)) {
    fail(kFailStepLimit, "thread %d passed %u %s", self(), limit, what);
  }
  char text[sizeof shared->detail] = "";
  size_t used = 0;
  for (int number = 0; number < threadCount; ++number) {
    if (threads[number].chosenAt > since && used < sizeof text) {
      const int length = snprintf(text + used, sizeof text - used,
                                  "%sthread %d", used != 0 ? ", " : "", number);
      used += length > 0 ? (size_t)length : 0;
    }
  }
  fail(kFailLivelock,
       "%s alone took the last %llu steps, each yielding in them, past %u %s",
       text, (unsigned long long)window, limit, what);
}

// ---- choices ------------------------------------------------------------

static int pctMarked(const uint32_t* points, uint32_t count, uint32_t point) {
  for (uint32_t index = 0; index < count; ++index) {
    if (points[index] == point) {
      return (int)index + 1;
    }
  }
  return 0;
}

static ExploreChoice* nextChoice(void) {
  const uint32_t point = shared->choiceCount;
  if (point >= kExploreMaxChoices) {
    stepLimit(kExploreMaxChoices, "choice points");
  }
  return &shared->choices[point];
}

static int forcedChoice(uint32_t point, int options) {
  if (forcedNext < shared->forcedCount &&
      shared->forced[forcedNext].point == point) {
    const int choice = (int)shared->forced[forcedNext++].choice;
    if (choice >= options) {
      fail(kFailScheduleMismatch, "choice point %u has %d options", point,
           options);
    }
    sleepersActive = forcedNext == shared->forcedCount;
    return choice;
  }
  return 0;
}

// The highest priority among numbers[0, count).
static int highestPriority(const int* numbers, int count) {
  int choice = 0;
  for (int option = 1; option < count; ++option) {
    if (threads[numbers[option]].priority > threads[numbers[choice]].priority) {
      choice = option;
    }
  }
  return choice;
}

static int asleep(int number) {
  for (uint32_t index = 0; index < sleeperCount; ++index) {
    if (sleepers[index].thread == number) {
      return 1;
    }
  }
  return 0;
}

static int withinBudget(const ExploreChoice* entry, int option) {
  uint32_t preemptions = preemptionsTaken;
  uint32_t wakeUps = 0;
  exploreCosts(entry, (uint32_t)option, &preemptions, &wakeUps);
  return preemptions <= shared->preemptionBudget;
}

// Past the forced choices: the next thread to follow while it can go on,
// then the first thread that can go on and is not asleep, if the bound
// allows the preemption it may take.
static int awakeChoice(const ExploreChoice* entry, const int* numbers) {
  if (followNext < followCount) {
    for (int option = 0; option < entry->canGoOn; ++option) {
      if (numbers[option] == shared->follow[followNext] &&
          withinBudget(entry, option)) {
        return option;
      }
    }
    followNext = followCount;
  }
  for (int option = 0; option < entry->canGoOn; ++option) {
    if (!asleep(numbers[option])) {
      if (withinBudget(entry, option)) {
        return option;
      }
      break;
    }
  }
  shared->sleepBlocked = 1;
  return 0;
}

static int chooseRun(const ExploreChoice* entry, const int* numbers) {
  const uint32_t point = shared->choiceCount;
  const int options = entry->options;
  const int canGoOn = entry->canGoOn;
  const int spuriousFrom = entry->spuriousFrom;
  switch ((ExplorePlanMode)shared->mode) {
    case kPlanForced:
      if (forcedNext < shared->forcedCount || !sleepersActive) {
        return forcedChoice(point, options);
      }
      return sleeperCount != 0 || followNext < followCount
                 ? awakeChoice(entry, numbers)
                 : 0;
    case kPlanPct: {
      const int change = pctMarked(pctChangeAt, pctChangeCount, point);
      if (change != 0) {
        threads[self()].priority = (uint64_t)change;
      }
      if (wakeUpsLeft != 0 && options > spuriousFrom &&
          pctMarked(pctWakeAt, pctWakeCount, point) != 0) {
        return spuriousFrom +
               (int)randomBelow((uint32_t)(options - spuriousFrom));
      }
      // At a change point a thread whose deadline lies ahead may be timed
      // out early, as a slow system would: it competes by priority.
      return highestPriority(numbers, change != 0 ? spuriousFrom : canGoOn);
    }
    case kPlanRandom: {
      const int wakeUps = wakeUpsLeft != 0 ? options - spuriousFrom : 0;
      return (int)randomBelow((uint32_t)(spuriousFrom + wakeUps));
    }
  }
  return 0;
}

static int decideFree(int options, ExploreChoiceKind kind) {
  ExploreChoice* entry = nextChoice();
  const uint32_t point = shared->choiceCount;
  int choice = 0;
  if (shared->mode == kPlanForced) {
    choice = forcedChoice(point, options);
  } else {
    choice = (int)randomBelow((uint32_t)options);
  }
  *entry = (ExploreChoice){.options = (uint16_t)options,
                           .chosen = (uint16_t)choice,
                           .canGoOn = (uint16_t)options,
                           .spuriousFrom = (uint16_t)options,
                           .kind = (uint8_t)kind,
                           .thread = (uint16_t)self(),
                           .event = shared->eventCount,
                           .threadsAt = shared->optionThreadCount};
  shared->choiceCount = point + 1;
  return choice;
}

int decideWaiter(int options) { return decideFree(options, kChoiceSignal); }

int decideRead(int options) {
  if (options > UINT16_MAX) {
    fail(kFailLimit, "a load with more than %d stores to read", UINT16_MAX);
  }
  return decideFree(options, kChoiceRead);
}

// ---- steps --------------------------------------------------------------

// The sleeping threads whose step depends on `step` wake.
static void wakeSleepers(const ExploreEvent* step) {
  uint32_t kept = 0;
  for (uint32_t at = 0; at < sleeperCount; ++at) {
    if (!exploreDependent(
            &sleepers[at], step,
            exploreReleaseDependence(0, memoryMode == kMemoryRaces))) {
      sleepers[kept++] = sleepers[at];
    }
  }
  sleeperCount = kept;
}

static uint32_t append(ExploreEvent event, int timedOut) {
  const uint32_t index = shared->eventCount;
  if (index >= kExploreMaxEvents) {
    fail(kFailLimit, "more than %d steps in a run", kExploreMaxEvents);
  }
  shared->events[index] = event;
  shared->eventCount = index + 1;
  // Threads sleep only without a preemption bound.
  if (sleepersActive) {
    // A time-out's result is set once the call completes; its step moves
    // the clock already.
    if (timedOut) {
      event.result = ETIMEDOUT;
    }
    wakeSleepers(&event);
  }
  return index;
}

static uint32_t record(int next) {
  const Thread* thread = &threads[next];
  if (sleepersActive && followNext < followCount) {
    followNext =
        shared->follow[followNext] == next ? followNext + 1 : followCount;
  }
  if (thread->handling) {
    return append(
        (ExploreEvent){.object = (uintptr_t)signalsKey(
                           next, __builtin_ctzll(thread->signalsSent) + 1),
                       .thread = (uint16_t)next,
                       .call = kCallHandler},
        0);
  }
  return append((ExploreEvent){.object = (uintptr_t)thread->object,
                               .partner = (uintptr_t)thread->partner,
                               .site = thread->site,
                               .thread = (uint16_t)next,
                               .call = (uint8_t)thread->call,
                               .timed = (uint8_t)thread->hasDeadline,
                               .use = thread->use},
                thread->result == ETIMEDOUT);
}

// The handlers about to run are ordered after their sends.
static void takeSignals(Thread* thread) {
  for (uint64_t bits = thread->signalsSent; bits != 0; bits &= bits - 1) {
    memoryAcquire(signalsKey(self(), __builtin_ctzll(bits) + 1));
  }
  thread->signalsSent = 0;
}

// The kernel runs the handlers as the mask is let go, their calls steps of
// the thread; its pending call is put back for the next choice.
static void runHandlers(Thread* thread) {
  Thread pending;
  memcpy(&pending, thread, sizeof pending);
  thread->handling = 0;
  if (thread->event == shared->debugStep) {
    debugStop();
  }
  takeSignals(thread);
  signalsLetGo(&thread->mask);
  thread->call = pending.call;
  thread->object = pending.object;
  thread->partner = pending.partner;
  thread->site = pending.site;
  thread->blocking = pending.blocking;
  thread->mutex = pending.mutex;
  thread->cond = pending.cond;
  thread->target = pending.target;
  thread->hasDeadline = pending.hasDeadline;
  thread->deadline = pending.deadline;
  thread->waitSequence = pending.waitSequence;
  thread->record = pending.record;
  thread->round = pending.round;
  thread->bitset = pending.bitset;
  thread->result = pending.result;
}

void recordClockRead(void) {
  if (inRun() &&
      append((ExploreEvent){.thread = (uint16_t)self(), .call = kCallClock},
             0) == shared->debugStep) {
    debugStop();
  }
}

void stepResult(uint32_t event, int result) {
  shared->events[event].result = result;
}

// The step depends on more than it did as it began: the threads it wakes
// now have not run since.
void stepUse(uint32_t event, uint8_t use) {
  ExploreEvent* step = &shared->events[event];
  step->use |= use;
  if (sleepersActive) {
    wakeSleepers(step);
  }
}

// Hands the turn to the thread chosen among those whose pending call can
// go on. Returns once the caller has the turn again and its call can
// complete; a finished caller returns at once.
static void schedule(void) {
  const int me = self();
  // Only the thread with the turn is here, so one array serves every thread
  // and no thread's stack grows by a page for it.
  static int numbers[kExploreMaxThreads];
  const int most = (int)(sizeof numbers / sizeof numbers[0]);
  for (;;) {
    expireDeadlines();
    int count = 0;
    const int meCanGoOn = mayRun(&threads[me]);
    if (meCanGoOn) {
      numbers[count++] = me;
    }
    for (int number = 0; number < threadCount && count < most; ++number) {
      if (number != me && mayRun(&threads[number])) {
        numbers[count++] = number;
      }
    }
    if (count == 0) {
      const int64_t earliest = earliestDeadline();
      if (earliest == INT64_MAX) {
        int live = 0;
        for (int number = 0; number < threadCount; ++number) {
          live += !threads[number].finished;
        }
        if (live == 0) {
          return;  // the last thread ends the process
        }
        deadlock();
      }
      now = earliest;
      continue;
    }
    if (spinPassesTime()) {
      continue;
    }
    const int canGoOnCount = count;
    for (int number = 0; number < threadCount && count < most; ++number) {
      const Thread* thread = &threads[number];
      if (!handlerDue(thread) && thread->hasDeadline &&
          thread->deadline > now && thread->blocking->canGoOnTimedOut != NULL &&
          !thread->blocking->canGoOn(thread) &&
          thread->blocking->canGoOnTimedOut(thread) && !heldBack(thread)) {
        numbers[count++] = number;
      }
    }
    // A thread held back after a yield may still go ahead of the others,
    // as an unfair system may let it, at the cost of a preemption: a bug
    // that needs the spinner to run on is found within the bound, and a
    // run has only as many unfair turns as preemptions.
    const int heldFrom = count;
    for (int number = 0; number < threadCount && count < most; ++number) {
      const Thread* thread = &threads[number];
      if (!handlerDue(thread) && thread->blocking->canGoOn(thread) &&
          heldBack(thread)) {
        numbers[count++] = number;
      }
    }
    const int spuriousFrom = count;
    for (int number = 0; number < threadCount && count < most; ++number) {
      const Thread* thread = &threads[number];
      if (!handlerDue(thread) && thread->blocking->canWakeSpuriously != NULL &&
          thread->blocking->canWakeSpuriously(thread) && !heldBack(thread)) {
        numbers[count++] = number;
      }
    }
    int choice = 0;
    if (count > 1) {
      ExploreChoice* entry = nextChoice();
      const uint32_t threadsAt = shared->optionThreadCount;
      if (threadsAt + (uint32_t)count > kExploreMaxOptionThreads) {
        fail(kFailLimit, "more than %d options in a run",
             kExploreMaxOptionThreads);
      }
      for (int option = 0; option < count; ++option) {
        shared->optionThreads[threadsAt + (uint32_t)option] =
            (uint16_t)numbers[option];
      }
      shared->optionThreadCount = threadsAt + (uint32_t)count;
      // A switch away from a thread that yielded is no preemption.
      const int preemptible = meCanGoOn && !threads[me].yielding;
      *entry = (ExploreChoice){.options = (uint16_t)count,
                               .canGoOn = (uint16_t)canGoOnCount,
                               .spuriousFrom = (uint16_t)spuriousFrom,
                               .kind = kChoiceRun,
                               .preemptible = (uint8_t)preemptible,
                               .thread = (uint16_t)me,
                               .event = shared->eventCount,
                               .threadsAt = threadsAt};
      choice = chooseRun(entry, numbers);
      entry->chosen = (uint16_t)choice;
      uint32_t wakeUps = 0;
      exploreCosts(entry, (uint32_t)choice, &preemptionsTaken, &wakeUps);
      if (choice >= spuriousFrom && wakeUpsLeft != 0) {
        --wakeUpsLeft;
      }
      shared->choiceCount += 1;
    }
    Thread* chosen = &threads[numbers[choice]];
    if (choice >= spuriousFrom) {
      chosen->blocking->wakeSpuriously(chosen);
    } else if (choice >= canGoOnCount && choice < heldFrom) {
      now = chosen->deadline;
      chosen->blocking->timeOut(chosen);
    }
    if (++steps > shared->maxSteps) {
      stepLimit(shared->maxSteps, "scheduling steps");
    }
    const int next = numbers[choice];
    chosen->chosenAt = steps;
    if (choice >= heldFrom && choice < spuriousFrom) {
      chosen->runOn = kRunOnYields;
    }
    chosen->yielding = 0;
    if (!chosen->finished) {
      chosen->handling = handlerDue(chosen);
      chosen->event = record(next);
    }
    if (next == me) {
      return;
    }
    shared->currentThread = (uint32_t)next;
    Thread* mine = &threads[me];
    const int finished = mine->finished;
    // The main thread stays, as the group's leader, until the process ends.
    leaving = finished && me != 0 ? shared->tids[me] : 0;
    signalsHandOver(next);
    signalsHold(&mine->mask);
    unpark(&threads[next]);
    if (finished) {
      return;
    }
    park(mine);
    if (mine->handling) {
      runHandlers(mine);
      continue;
    }
    signalsLetGo(&mine->mask);
    return;
  }
}

static uint32_t stepOn(ExploreCall call, const void* object,
                       const void* partner, uint8_t use,
                       const Blocking* blocking) {
  Thread* thread = &threads[self()];
  // Code whose memory is not seen is switched at its calls alone unless the
  // driver asks for more: the point after a release is none then.
  if (call == kCallAfterRelease && memoryMode != kMemoryRaces &&
      shared->unseenCode == kUnseenAtCalls) {
    return thread->event;
  }
  thread->call = call;
  thread->object = object;
  thread->partner = partner;
  thread->use = use;
  thread->site = callSite;
  thread->blocking = blocking;
  schedule();
  thread->blocking = &kRunning;
  if (thread->event == shared->debugStep) {
    debugStop();
  }
  memoryStepped(call, object);
  return thread->event;
}

uint32_t step(ExploreCall call, const void* object, const Blocking* blocking) {
  return stepOn(call, object, NULL, 0, blocking);
}

uint32_t stepWith(ExploreCall call, const void* object, const void* partner,
                  const Blocking* blocking) {
  return stepOn(call, object, partner, 0, blocking);
}

uint32_t stepUsing(ExploreCall call, const void* object, uint8_t use,
                   const Blocking* blocking) {
  return stepOn(call, object, NULL, use, blocking);
}

void schedulerFirstTurn(void) {
  park(&threads[self()]);
  takeSignals(&threads[self()]);
  if (threads[self()].event == shared->debugStep) {
    debugStop();
  }
}

void schedulerLeave(void) {
  Thread* thread = &threads[self()];
  thread->finished = 1;
  thread->blocking = &kFinished;
  thread->hasDeadline = 0;
  schedule();
}
