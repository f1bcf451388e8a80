// Which steps of different threads are dependent: run in the other order,
// they may end in another state or one may no longer be possible. The
// driver's reduction tries both orders of dependent steps only, and the
// runtime wakes a sleeping thread at the first step dependent with its own.
//
//   steps                                   dependent when
//   lock, trylock, unlock, after-release    the same mutex; the point after
//                                           a release too, so that another
//                                           thread's lock may come between
//                                           the release and what follows it
//   wait, wake-up                           the wait's condition or mutex
//   signal, broadcast                       the same condition
//   create                                  always with another create: the
//                                           order numbers the threads
//   exit, join                              the same thread
//   output                                  the same stream: the order is
//                                           the output
//   a thread's first step                   never: it follows its create
//   sleep                                   always: virtual time passes
//                                           only once no thread can go on,
//                                           so a sleep's end depends on
//                                           every other thread
//   the main thread's exit                  always: the process ends
//   any other call (yields, futexes,        always, until it has its row
//   rwlocks, semaphores, barriers, spin
//   locks, once)
//
// Steps of one thread are ordered anyway; the answer for them is 1. A
// thread's first step follows its create: the driver orders them itself.
#ifndef VESK_EXPLORE_DEPENDENCE_H
#define VESK_EXPLORE_DEPENDENCE_H

#include "protocol.h"

static inline int exploreTouchesAll(const ExploreEvent* step) {
  switch ((ExploreCall)step->call) {
    case kCallStart:
    case kCallCreate:
    case kCallJoin:
    case kCallMutexLock:
    case kCallMutexTrylock:
    case kCallMutexUnlock:
    case kCallAfterRelease:
    case kCallCondWait:
    case kCallCondWake:
    case kCallCondSignal:
    case kCallCondBroadcast:
    case kCallOutput:
      return 0;
    case kCallExit:
      return step->thread == 0;
    default:
      break;
  }
  return 1;
}

static inline int exploreDependent(const ExploreEvent* a,
                                   const ExploreEvent* b) {
  if (a->thread == b->thread || exploreTouchesAll(a) || exploreTouchesAll(b)) {
    return 1;
  }
  if (a->call == kCallStart || b->call == kCallStart) {
    return 0;
  }
  if (a->call == kCallCreate || b->call == kCallCreate) {
    return a->call == b->call;
  }
  return a->object == b->object ||
         (b->partner != 0 && a->object == b->partner) ||
         (a->partner != 0 &&
          (a->partner == b->object || a->partner == b->partner));
}

#endif  // VESK_EXPLORE_DEPENDENCE_H
