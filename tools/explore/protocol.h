// What vesk-explore and its preloaded runtime share. The driver starts the
// program once per job with the runtime preloaded and these descriptors
// open; the runtime, at main, becomes a fork server: for each byte on the
// request pipe it forks a run and answers with the run's wait status. The
// plan of a run and its trace live in one shared mapping, written before
// the fork and during the run, so that a run that crashes leaves its trace.
#ifndef VESK_EXPLORE_PROTOCOL_H
#define VESK_EXPLORE_PROTOCOL_H

#include <stdint.h>

// Fixed numbers, so that the program's environment and descriptors are the
// same in every job and in a replay.
enum {
  kExploreFdRequest = 240,  // driver to server: one byte per run
  kExploreFdReply = 241,    // server to driver: 'r' once, then an int status
  kExploreFdShared = 242,   // struct ExploreShared
  kExploreFdOut = 243,      // a run's standard output
  kExploreFdErr = 244       // a run's standard error
};

#define VESK_EXPLORE_ENV "VESK_EXPLORE_FDS"
// The value of VESK_EXPLORE_ENV when the driver also set LD_BIND_NOW, for
// the server to bind every symbol once, before the runs fork; the runtime
// then takes LD_BIND_NOW out of the program's environment again.
#define VESK_EXPLORE_BIND_NOW "240-244,bind-now"

enum { kExploreMaxForced = 1 << 16, kExploreMaxChoices = 1 << 18 };

typedef enum { kPlanForced, kPlanPct, kPlanRandom } ExplorePlanMode;

// A choice of the thread to run, or of the waiter a signal wakes.
typedef enum { kChoiceRun, kChoiceSignal } ExploreChoiceKind;

typedef enum {
  kFailNone,
  kFailDeadlock,
  kFailUnlockNotHeld,
  kFailRelock,
  kFailDestroyHeld,
  kFailDestroyWaited,
  kFailWaitWithoutMutex,
  kFailExitHolding,
  kFailStepLimit,
  // Not failures of the program: the run cannot go on as planned.
  kFailScheduleMismatch,
  kFailTooManyThreads,
  kFailExec  // the run replaced itself by another program
} ExploreFailure;

// One choice point, a point with two options or more. For kChoiceRun the
// options are, in order: the threads that can go on (the current one first
// when it can); from canGoOn on, sleeping threads woken early (the clock
// jumps to their deadline); from runOptions on, waiters whose mutex is free
// woken spuriously, then timed waiters whose mutex is free timed out early,
// each of them run at once. Option 0 is the default. Costs: when
// `preemptible` is set, option 0 is the current thread and every other
// option is a preemption; every option from canGoOn on is one in any case
// (it goes ahead of the threads that could go on), and every option from
// runOptions on is also one unprompted wake-up. For kChoiceSignal, the
// waiter a signal wakes, every option is free.
typedef struct {
  uint16_t options;
  uint16_t chosen;
  uint16_t canGoOn;
  uint16_t runOptions;
  uint8_t kind;
  uint8_t preemptible;
} ExploreChoice;

typedef struct {
  uint32_t point;
  uint32_t choice;
} ExploreForced;

typedef struct {
  // The plan, written by the driver before each run.
  uint32_t mode;
  uint32_t forcedCount;   // kPlanForced: choices sorted by point; 0 elsewhere
  uint64_t seed;          // kPlanPct, kPlanRandom
  uint32_t changePoints;  // kPlanPct
  uint32_t expectedChoices;  // kPlanPct: choice points of a run, estimated
  uint32_t wakeUpBudget;     // kPlanPct, kPlanRandom: unprompted wake-ups
  uint32_t reserved;
  ExploreForced forced[kExploreMaxForced];

  // The result, written by the run.
  uint32_t failure;  // ExploreFailure
  uint32_t choiceCount;
  uint32_t currentThread;  // the thread that had the turn last
  uint32_t threadCount;
  char detail[512];
  ExploreChoice choices[kExploreMaxChoices];
} ExploreShared;

#endif  // VESK_EXPLORE_PROTOCOL_H
