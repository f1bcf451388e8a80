// What vesk-explore and its preloaded runtime share. The driver starts the
// program once per job with the runtime preloaded and these descriptors
// open; the runtime, at main, becomes a fork server: for a byte on the
// request pipe it forks a run process, which makes that run and each later
// byte's, answering with the run's wait status, until one ends in a way it
// cannot be restored from; the server then answers for that run, with the
// status the process ended with, and forks the next for the next byte. The plan
// of a run and its trace live in one shared mapping, written before the run and
// during it, so that a run that crashes leaves its trace.
#ifndef VESK_EXPLORE_PROTOCOL_H
#define VESK_EXPLORE_PROTOCOL_H

#include <stdint.h>

// Fixed numbers, so that the program's environment and descriptors are the
// same in every job and in a replay.
enum {
  kExploreFdRequest = 240,  // driver to runtime: one byte per run
  kExploreFdReply = 241,    // to driver: 'r' once, then an int status a run
  kExploreFdShared = 242,   // struct ExploreShared
  kExploreFdOut = 243,      // a run's standard output
  kExploreFdErr = 244       // a run's standard error
};

#define VESK_EXPLORE_ENV "VESK_EXPLORE_FDS"
// The value of VESK_EXPLORE_ENV when the driver also set LD_BIND_NOW, for
// the server to bind every symbol once, before the runs fork; the runtime
// then takes LD_BIND_NOW out of the program's environment again.
#define VESK_EXPLORE_BIND_NOW "240-244,bind-now"

// The sizes of the shared tables. A run that needs more ends with
// kFailLimit naming the table; the driver reports that as a limit of the
// tool (exit 2), never as the program's failure.
enum {
  kExploreMaxForced = 1 << 16,
  kExploreMaxChoices = 1 << 18,
  kExploreMaxEvents = 1 << 20,
  kExploreMaxThreads = 1024,
  kExploreMaxOptionThreads = 1 << 20,
  kExploreMaxFollow = 1 << 12,
  kExploreMaxRaceSites = 256,
  kExploreMaxWarnings = 16
};

typedef enum { kPlanForced, kPlanPct, kPlanRandom } ExplorePlanMode;

// A choice of the thread to run, of the waiter a signal wakes, or of the
// store an atomic load reads (--model rc11; option 0 is the latest store in
// modification order, option k the k-th store before it).
typedef enum { kChoiceRun, kChoiceSignal, kChoiceRead } ExploreChoiceKind;

typedef enum {
  kFailNone,
  kFailDeadlock,
  kFailUnlockNotHeld,
  kFailRelock,
  kFailDestroyHeld,
  kFailDestroyWaited,
  kFailWaitWithoutMutex,
  kFailStepLimit,
  kFailLivelock,
  kFailMisuse,    // a call the emulated object refuses; detail says which
  kFailDataRace,  // shared->race names the two accesses
  // Not failures of the program: the run cannot go on as planned.
  kFailScheduleMismatch,
  kFailLimit,  // a table of the tool is full; detail names it
  kFailExec,   // the run replaced itself by another program
  kFailUnseen  // the program does what the runtime cannot follow
} ExploreFailure;

// What of the program's memory the runtime sees (vesk-explore-cc builds):
// nothing but the synchronisation calls; also every atomic operation as a
// scheduling point; also every plain access, checked for data races.
typedef enum {
  kMemoryDefault,  // races when the program is instrumented, else sync
  kMemorySync,
  kMemoryAtomics,
  kMemoryRaces
} ExploreMemory;

// Where the program's memory is not seen, the code between its calls is
// unseen: threads switch at the calls only (exact for a program without
// data races), or also right after each release, so that another thread
// may come between a release and the unseen code after it.
typedef enum { kUnseenAtCalls, kUnseenInterleaved } ExploreUnseenCode;

// What an atomic load may read: the latest store (sequential consistency),
// or any store the C11 model as RC11 states it allows.
typedef enum { kModelSc, kModelRc11 } ExploreModel;

typedef enum {
  kRacesFail,     // a run ends at its first data race
  kRacesExplore,  // a race is no failure; its sites become scheduling points
  kRacesReport    // as explore, and each race is reported
} ExploreRaces;

// One of the two accesses of a data race. `stack` holds the call sites of
// the functions the access is in, innermost first. `write` is 0 for a
// read, 1 for a write, 2 for the release of the heap block that holds
// `address` (free, realloc, delete), a write of all of it; `atomic` is 1
// for an atomic operation's. `step` counts the steps of the run before the
// access: the thread made it after the step of that number minus one.
enum { kExploreRaceFrames = 12 };
typedef struct {
  uint64_t address;
  uint64_t site;
  uint64_t stack[kExploreRaceFrames];
  uint16_t thread;
  uint8_t size;
  uint8_t write;
  uint8_t atomic;
  uint32_t frames;
  uint32_t step;
} ExploreAccess;

// The heap block that holds the address of a race, if any: the size it
// was asked for with, and where and by which thread it was allocated.
typedef struct {
  uint64_t address;  // 0: the race is not on the heap
  uint64_t size;
  uint64_t site;
  uint64_t stack[kExploreRaceFrames];
  uint32_t frames;
  uint16_t thread;
  uint8_t released;  // given back before the later access
} ExploreBlock;

// Under --races report, one race of a run: its earlier access, its later
// one, and the block that holds it.
enum { kExploreMaxReports = 32 };
typedef struct {
  ExploreAccess access[2];
  ExploreBlock block;
} ExploreRace;

// One choice point, a point with two options or more. For kChoiceRun the
// options are, in order:
//   [0, canGoOn)             the threads whose call can complete now, the
//                            one with the turn first when it is one of them;
//   [canGoOn, spuriousFrom)  threads in a sleep, timed wait or timed lock
//                            whose deadline lies ahead, timed out now (the
//                            clock jumps to the deadline) and run at once;
//                            then threads that could go on but are held
//                            back after a yield, run before the others;
//   [spuriousFrom, options)  threads in an untimed wait whose mutex is
//                            free, woken without a notify and run at once.
// Option 0 is the default. For kChoiceSignal, the waiter a signal wakes,
// every option is free.
typedef struct {
  uint16_t options;
  uint16_t chosen;
  uint16_t canGoOn;
  uint16_t spuriousFrom;
  uint8_t kind;
  uint8_t preemptible;  // option 0: the thread with the turn, not yielding
  uint16_t thread;      // the thread that had the turn
  uint32_t event;       // the index of the step this choice picked
  uint32_t threadsAt;   // optionThreads[threadsAt + option]: its thread
} ExploreChoice;

// What taking `option` at `choice` costs: a preemption when it goes ahead
// of the thread with the turn or of any thread that could go on, and an
// unprompted wake-up when it ends an untimed wait without a notify. The
// one definition that the runtime's strategies and the driver's bounds use.
static inline void exploreCosts(const ExploreChoice* choice, uint32_t option,
                                uint32_t* preemptions, uint32_t* wakeUps) {
  if (choice->kind != kChoiceRun || option == 0) {
    return;
  }
  if (option >= choice->spuriousFrom) {
    ++*wakeUps;
  }
  if (option >= choice->canGoOn || choice->preemptible != 0) {
    ++*preemptions;
  }
}

// The calls a step can make, for the trace and for the dependence of
// steps (which objects they touch).
typedef enum {
  kCallStart,  // a thread's first step
  kCallCreate,
  kCallJoin,
  kCallExit,
  kCallMutexLock,
  kCallMutexTrylock,
  kCallMutexUnlock,
  kCallAfterRelease,  // a point once a lock is free, before the caller goes on
  kCallCondWait,
  kCallCondWake,  // the wait's end, once woken: the mutex taken again
  kCallCondSignal,
  kCallCondBroadcast,
  kCallSleep,
  kCallOutput,  // a write to a stream or open file description
  kCallInput,   // a read, and the wait of one that would block
  kCallSeek,    // the offset moved or read
  kCallClose,
  kCallYield,
  kCallFutexWait,     // before the word is compared with the expected value
  kCallFutexWaitEnd,  // the wait's end: woken, timed out or spurious
  kCallFutexWake,
  kCallAfterWake,   // a point once waiters are woken, before the waker goes on
  kCallRwlockRead,  // rdlock and its try, timed and clock forms
  kCallRwlockWrite,
  kCallRwlockUnlock,
  kCallSemWait,  // sem_wait and its try, timed and clock forms
  kCallSemPost,
  kCallSemValue,
  kCallBarrierWait,  // the arrival
  kCallBarrierWake,  // the wait's end, once the last thread arrived
  kCallSpinLock,
  kCallSpinUnlock,
  kCallOnce,
  // The memory of an instrumented program; the object is the address.
  kCallAtomicLoad,
  kCallAtomicStore,
  kCallAtomicRmw,  // exchange, fetch-and-op, compare-and-exchange
  kCallFence,      // no object
  kCallRead,       // a plain access at a site that raced
  kCallWrite,
  kCallClock,       // a read of the virtual clock, within the reader's step
  kCallTryJoin,     // pthread_tryjoin_np; the object is the target's
  kCallCancel,      // pthread_cancel; the object is the target's
  kCallTestCancel,  // pthread_testcancel
  kCallKill,        // a signal sent to another thread; the object its key
  kCallHandler,     // the handlers of the signals others sent, run in turn
  kCallEnd,  // the process ends: after exit's handlers, at _exit, exit_group
  kCallCount
} ExploreCall;

// One scheduling step: the thread that ran and the call it made, on which
// object, from where, with what result. A wait and its wake-up touch two
// objects: the wait is on the condition with its mutex as partner, the
// wake-up on the mutex with the condition as partner.
typedef struct {
  uint64_t object;
  uint64_t partner;
  uint64_t site;  // the return address into the program
  uint16_t thread;
  uint8_t call;   // ExploreCall
  uint8_t timed;  // the call had a deadline (a timed lock or wait, a sleep)
  int32_t result;
  uint8_t use;  // ExploreUse: how the step uses its object
} ExploreEvent;

// What the dependence of a step needs to know beyond its call and object
// (dependence.h). An atomic operation's bytes from its address are in
// kExploreUseBytes.
typedef enum {
  kExploreUseBytes = 0x1F,
  // An atomic read-modify-write that stored nothing: a compare-and-exchange
  // that failed.
  kExploreUseReadOnly = 0x20,
  // A try form of an rwlock's or a spin lock's lock, which never waits (the
  // same bit: no call is both).
  kExploreUseTry = 0x20,
  // An rwlock's unlock, or the point after it, of a read lock.
  kExploreUseRead = 0x40,
  // The step depends on every other: a read lock of an rwlock that prefers
  // writers (a writer's arrival, any step before it, holds it back), a post
  // that found the count at SEM_VALUE_MAX or one below, an atomic operation
  // on bytes another of the run reached from another address or size.
  kExploreUseEverything = 0x80
} ExploreUse;

typedef struct {
  uint32_t point;
  uint32_t choice;
} ExploreForced;

// Under --model rc11, the store an atomic load read: the load's step, the
// store's step (VESK_EXPLORE_INITIAL_STORE: no atomic store's, the value the
// location held when the run first used it atomically or a plain write left)
// and thread, the stores after it in modification order when the load read
// it (0: it read the latest), and the low 8 bytes of the value. With
// `placed`, an atomic store that went before `newer` later stores in
// modification order (`store` is its own step).
#define VESK_EXPLORE_INITIAL_STORE UINT32_MAX
typedef struct {
  uint64_t value;
  uint32_t event;
  uint32_t store;
  uint32_t newer;
  uint16_t storeThread;
  uint8_t placed;
} ExploreRead;

// A thread ended holding a lock that is not robust: `call` is the taking
// (kCallMutexLock, kCallRwlockRead or kCallRwlockWrite, kCallSpinLock) and
// `site` where it was taken.
typedef struct {
  uint64_t object;
  uint64_t site;
  uint16_t thread;
  uint8_t call;
} ExploreWarning;

typedef struct {
  // The plan, written by the driver before each run.
  uint32_t mode;
  uint32_t forcedCount;   // kPlanForced: choices sorted by point; 0 elsewhere
  uint64_t seed;          // kPlanPct, kPlanRandom
  uint32_t changePoints;  // kPlanPct
  uint32_t expectedChoices;  // kPlanPct: choice points of a run, estimated
  uint32_t wakeUpBudget;     // kPlanPct, kPlanRandom: unprompted wake-ups
  // kPlanRandom: timed out early; kPlanForced: the most preemptions a run
  // may take to keep clear of a sleeping thread.
  uint32_t preemptionBudget;
  uint32_t timeoutSeconds;  // the watchdog
  // Set once, before the program starts: every run in a process of its
  // own, forked from the server, instead of one process restored between
  // runs.
  uint32_t freshProcesses;
  // Between the server and its run process: a run is under way, so that
  // the server answers for it if the process dies; the driver closed the
  // request pipe.
  uint32_t runActive;
  uint32_t requestsEnded;
  uint32_t maxSteps;
  uint32_t memory;          // ExploreMemory
  uint32_t races;           // ExploreRaces
  uint32_t unseenCode;      // ExploreUnseenCode
  uint32_t model;           // ExploreModel
  uint32_t pointSiteCount;  // kRacesExplore: sites of accesses that are points
  uint64_t pointSites[kExploreMaxRaceSites];
  ExploreForced forced[kExploreMaxForced];
  // kPlanForced: from the last forced choice on, the run takes option 0
  // only when its thread is not asleep, else the first thread that can go
  // on and is not. A sleeping thread's step is the one given here; it wakes
  // at the first step dependent with it (dependence.h).
  uint32_t sleepingCount;
  ExploreEvent sleeping[kExploreMaxThreads];
  // kPlanForced: the threads to run next, step by step, from the last
  // forced choice on, as long as each can go on within the preemptions;
  // before the sleeping threads are kept clear of.
  uint32_t followCount;
  uint16_t follow[kExploreMaxFollow];
  // Under a debugger (--gdb): the thread that takes step debugStep
  // (UINT32_MAX: none) and, when `debugging`, the thread that finds a
  // failure of the program wait there until a debugger traces the process,
  // then call veskExploreStop(), where the debugger has its breakpoint.
  uint32_t debugging;
  uint32_t debugStep;

  // The result, written by the run.
  uint32_t failure;  // ExploreFailure
  uint32_t choiceCount;
  uint32_t eventCount;
  uint32_t currentThread;  // the thread that had the turn last
  uint32_t threadCount;
  int32_t runProcess;      // the run's process id, for the driver's watch
  uint32_t sleepBlocked;   // a choice point had only sleeping threads to run
  uint32_t debugWaiting;   // a thread waits for the debugger to attach
  uint32_t debugAttached;  // and saw it trace the process
  uint32_t optionThreadCount;
  uint16_t optionThreads[kExploreMaxOptionThreads];
  int32_t tids[kExploreMaxThreads];  // each thread's kernel id, -1 as it starts
  // The word each thread parks on while another has the turn: a futex
  // wait there is the runtime's own, any other blocking call is not.
  uint64_t parkWords[kExploreMaxThreads];
  char detail[512];
  uint32_t memoryUsed;     // ExploreMemory, as the run resolved it
  uint32_t raceSiteCount;  // kRacesExplore: sites of races, not yet points
  uint64_t raceSites[kExploreMaxRaceSites];
  ExploreAccess race[2];  // kFailDataRace: the earlier access, then the later
  ExploreBlock raceBlock;
  uint32_t reportCount;  // kRacesReport: the races of the run, each pair of
                         // sites once
  ExploreRace reports[kExploreMaxReports];
  uint32_t warningCount;  // the first kExploreMaxWarnings of a run
  ExploreWarning warnings[kExploreMaxWarnings];
  ExploreChoice choices[kExploreMaxChoices];
  ExploreEvent events[kExploreMaxEvents];
  uint32_t readCount;  // --model rc11: each atomic load's store
  ExploreRead reads[kExploreMaxEvents];
  // At kCallEnd: the call each other live thread had pending then.
  uint32_t pendingCount;
  ExploreEvent pending[kExploreMaxThreads];
} ExploreShared;

#endif  // VESK_EXPLORE_PROTOCOL_H
