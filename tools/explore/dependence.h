// Which steps of different threads are dependent: run in the other order,
// they may end in another state or one may no longer be possible. The
// driver's reduction tries both orders of dependent steps only, and the
// runtime wakes a sleeping thread at the first step dependent with its own.
//
//   steps                                   dependent when
//   lock, trylock, unlock                   the same mutex
//   after-release (a step only where the    under a preemption bound,
//   memory is seen or under --unseen-code   every step on the same mutex;
//   interleave: else threads switch at      without one, the takings of it
//   calls only)                             (lock, trylock, wake-up) only,
//                                           so that another thread's lock
//                                           may come between the release
//                                           and the code that follows it,
//                                           and nothing at all when the
//                                           program's memory is seen
//                                           (--memory races): that code's
//                                           shared accesses are points then.
//                                           Under a bound the finer order
//                                           is kept: the reduction there
//                                           reaches some orders within the
//                                           bound only through the races
//                                           it gives
//   wait, wake-up                           the wait's condition or mutex
//   signal, broadcast                       the same condition
//   create                                  always with another create: the
//                                           order numbers the threads
//   exit, join, tryjoin                     the same thread; a call of
//                                           exit, every other call of it
//                                           (the first runs the handlers)
//   output, input, seek, close              the same open file description
//                                           (a stdio call's is the one
//                                           beneath its stream): their
//                                           order is the output, what a
//                                           read returns and where the
//                                           offset stands. A regular
//                                           file's opens are one object:
//                                           their writes meet in the
//                                           file. A close touches its
//                                           descriptor's number too, the
//                                           object of a call that finds
//                                           the number closed
//   the same on no stream (fflush(NULL),    always: every stream
//   fcloseall)
//   a thread's first step                   never but with the end of the
//                                           process: it follows its create
//   sleep, time-out, clock read             each other, but two clock
//                                           reads never: the end of a sleep
//                                           or a time-out moves the virtual
//                                           clock, and only a clock read
//                                           sees it; what else a sleeping
//                                           thread's end depends on is the
//                                           choice to time it out early
//   the end of the process                  always: no thread takes a
//                                           step after it. Its race with
//                                           a thread's pending step
//                                           reverses to that step first
//   any other call (yields, futexes,        always, until it has its row
//   rwlocks, semaphores, barriers, spin
//   locks, once, atomics, cancels)
//
// Steps of one thread are ordered anyway; the answer for them is 1. A
// thread's first step follows its create: the driver orders them itself.
#ifndef VESK_EXPLORE_DEPENDENCE_H
#define VESK_EXPLORE_DEPENDENCE_H

#include <errno.h>

#include "protocol.h"

static inline int exploreMovesTime(const ExploreEvent* step) {
  return step->call == kCallSleep || step->call == kCallClock ||
         step->result == ETIMEDOUT;
}

static inline int exploreTouchesAll(const ExploreEvent* step) {
  switch ((ExploreCall)step->call) {
    case kCallStart:
    case kCallCreate:
    case kCallJoin:
    case kCallTryJoin:
    case kCallMutexLock:
    case kCallMutexTrylock:
    case kCallMutexUnlock:
    case kCallAfterRelease:
    case kCallCondWait:
    case kCallCondWake:
    case kCallCondSignal:
    case kCallCondBroadcast:
    case kCallSleep:
    case kCallClock:
    case kCallExit:
      return 0;
    case kCallOutput:
    case kCallInput:
    case kCallSeek:
    case kCallClose:
      return step->object == 0;
    default:
      break;
  }
  return 1;
}

static inline int exploreTakesLock(const ExploreEvent* step) {
  return step->call == kCallMutexLock || step->call == kCallMutexTrylock ||
         step->call == kCallCondWake;
}

// What the point after a release depends on (see the table).
typedef enum {
  kReleaseOnMutex,    // under a preemption bound
  kReleaseOnTakings,  // without one
  kReleaseOnNothing,  // without one, the program's memory seen
} ExploreReleaseDependence;

static inline ExploreReleaseDependence exploreReleaseDependence(
    int bounded, int memorySeen) {
  if (bounded) {
    return kReleaseOnMutex;
  }
  return memorySeen ? kReleaseOnNothing : kReleaseOnTakings;
}

static inline int exploreDependent(const ExploreEvent* a, const ExploreEvent* b,
                                   ExploreReleaseDependence release) {
  if (a->thread == b->thread || exploreTouchesAll(a) || exploreTouchesAll(b)) {
    return 1;
  }
  if (a->call == kCallStart || b->call == kCallStart) {
    return 0;
  }
  const int aTime = exploreMovesTime(a);
  const int bTime = exploreMovesTime(b);
  if (aTime && bTime) {
    return a->call != kCallClock || b->call != kCallClock;
  }
  if (a->call == kCallSleep || a->call == kCallClock || b->call == kCallSleep ||
      b->call == kCallClock) {
    return 0;
  }
  if (a->call == kCallCreate || b->call == kCallCreate) {
    return a->call == b->call;
  }
  if (release != kReleaseOnMutex &&
      (a->call == kCallAfterRelease || b->call == kCallAfterRelease)) {
    const ExploreEvent* point = a->call == kCallAfterRelease ? a : b;
    const ExploreEvent* other = point == a ? b : a;
    return release == kReleaseOnTakings && other->object == point->object &&
           exploreTakesLock(other);
  }
  return a->object == b->object ||
         (b->partner != 0 && a->object == b->partner) ||
         (a->partner != 0 &&
          (a->partner == b->object || a->partner == b->partner));
}

#endif  // VESK_EXPLORE_DEPENDENCE_H
