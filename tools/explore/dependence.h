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
//   atomic load, store, read-modify-write   one that writes (a store, a
//                                           read-modify-write that stored)
//                                           with another on a byte of its
//                                           own: two reads commute, and
//                                           so do steps on other bytes
//   fence                                   never: under sequential
//                                           consistency it orders nothing
//                                           itself, and the race
//                                           detector's fences only move
//                                           clocks of their own thread.
//                                           Under --model rc11 atomics and
//                                           fences are always dependent:
//                                           what a load may read hangs on
//                                           the seq_cst order and on the
//                                           views they carry
//   rwlock read lock, write lock, unlock    the same rwlock, but never two
//                                           of the read side (read locks
//                                           and unlocks of read locks): a
//                                           read lock needs only no
//                                           writer, which they leave. A
//                                           read lock of a lock that
//                                           prefers writers, always: a
//                                           writer's arrival holds it back
//   sem_wait, trywait, timed, sem_post,     the same semaphore, but never
//   sem_getvalue                            two posts (they add, whatever
//                                           the order) nor two reads (a
//                                           getvalue, a wait that took
//                                           nothing); a post at
//                                           SEM_VALUE_MAX or one below,
//                                           always: the order decides
//                                           which overflows
//   barrier arrival, wake-up                the same barrier, but never
//                                           two wake-ups: the order of
//                                           arrivals decides the last
//   spin lock, trylock, unlock              the same lock (as mutexes)
//   after-release on any of these objects   as after a mutex's release,
//                                           with the takings of the
//                                           object: the waits and locks
//                                           of it that can complete, once
//                                           free; after a read unlock,
//                                           write locks only
//   futex wait, its end, wake, the point    the same word, and a wait with
//   after a wake                            an atomic write of a byte of
//                                           the word: the wait compares
//                                           it, the wake picks among the
//                                           waiters so far, and the point
//                                           stands for the waker's code
//                                           that follows. Always for a
//                                           timed wait, and when the
//                                           word's writes are not all
//                                           steps of that address and
//                                           size (a plain build; --model
//                                           rc11): hidden writes decide
//                                           whether a wait blocks
//   the rows above from atomics on, under   always, as a timed form of
//   a preemption bound                      their calls without one: with
//                                           the finer rows the reduction
//                                           lost orders under a bound
//                                           (a failure of an rwlock's
//                                           program at 2 preemptions), and
//                                           a timed semaphore wait's output
//                                           without one
//   any other call (yields, cancels,        always, until it has its row
//   plain accesses at race sites, once      (a once control's of its own
//   controls)                               lost orders of call_once's
//                                           waiters without a bound)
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

// Under a preemption bound the rows of atomics, fences, rwlocks,
// semaphores, barriers, spin locks and futexes are every step (see the
// table).
static inline int exploreTouchesAll(const ExploreEvent* step,
                                    ExploreReleaseDependence release) {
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
    case kCallFence:
      return release == kReleaseOnMutex ||
             (step->use & kExploreUseEverything) != 0;
    case kCallBarrierWait:
    case kCallBarrierWake:
    case kCallSpinLock:
    case kCallSpinUnlock:
      return release == kReleaseOnMutex;
    case kCallAtomicLoad:
    case kCallAtomicStore:
    case kCallAtomicRmw:
    case kCallRwlockRead:
    case kCallRwlockWrite:
    case kCallRwlockUnlock:
    case kCallSemWait:
    case kCallSemPost:
    case kCallSemValue:
    case kCallFutexWait:
    case kCallFutexWaitEnd:
    case kCallFutexWake:
    case kCallAfterWake:
      return release == kReleaseOnMutex || step->timed != 0 ||
             (step->use & kExploreUseEverything) != 0;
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

// The takings of an object that its release lets complete.
static inline int exploreTakes(const ExploreEvent* release,
                               const ExploreEvent* step) {
  switch ((ExploreCall)step->call) {
    case kCallMutexLock:
    case kCallMutexTrylock:
    case kCallCondWake:
    case kCallRwlockWrite:
    case kCallSemWait:
    case kCallBarrierWake:
    case kCallSpinLock:
      return 1;
    case kCallRwlockRead:
      return (release->use & kExploreUseRead) == 0;
    default:
      return 0;
  }
}

static inline int exploreIsAtomic(const ExploreEvent* step) {
  return step->call == kCallAtomicLoad || step->call == kCallAtomicStore ||
         step->call == kCallAtomicRmw;
}

static inline int exploreAtomicWrites(const ExploreEvent* step) {
  return step->call == kCallAtomicStore ||
         (step->call == kCallAtomicRmw &&
          (step->use & kExploreUseReadOnly) == 0);
}

static inline int exploreAtomicsDependent(const ExploreEvent* a,
                                          const ExploreEvent* b) {
  return a->object < b->object + (b->use & kExploreUseBytes) &&
         b->object < a->object + (a->use & kExploreUseBytes) &&
         (exploreAtomicWrites(a) || exploreAtomicWrites(b));
}

static inline int exploreIsFutex(const ExploreEvent* step) {
  return step->call == kCallFutexWait || step->call == kCallFutexWaitEnd ||
         step->call == kCallFutexWake || step->call == kCallAfterWake;
}

// A futex wait compares the word's four bytes; its other steps and an
// atomic operation commute.
static inline int exploreAtomicMeetsFutex(const ExploreEvent* atomic,
                                          const ExploreEvent* futex) {
  return futex->call == kCallFutexWait && exploreAtomicWrites(atomic) &&
         atomic->object < futex->object + 4 &&
         futex->object < atomic->object + (atomic->use & kExploreUseBytes);
}

static inline int exploreRwlockReadSide(const ExploreEvent* step) {
  return step->call == kCallRwlockRead || (step->call == kCallRwlockUnlock &&
                                           (step->use & kExploreUseRead) != 0);
}

static inline int exploreSemReads(const ExploreEvent* step) {
  return step->call == kCallSemValue ||
         (step->call == kCallSemWait && step->result != 0);
}

// Two steps on one object that commute, by the object's row.
static inline int exploreCommute(const ExploreEvent* a, const ExploreEvent* b) {
  if (exploreRwlockReadSide(a) && exploreRwlockReadSide(b)) {
    return 1;
  }
  if ((a->call == kCallSemPost && b->call == kCallSemPost) ||
      (exploreSemReads(a) && exploreSemReads(b))) {
    return 1;
  }
  return a->call == kCallBarrierWake && b->call == kCallBarrierWake;
}

// Within one trace, the steps of a thread that have one kind have one row:
// if the latest of them is independent of a step on the same object, so
// is every earlier one. The kinds number from 0 to kExploreKinds - 1.
enum { kExploreKinds = kCallCount + 2 };

static inline unsigned exploreKind(const ExploreEvent* step) {
  if (step->call == kCallAtomicRmw && (step->use & kExploreUseReadOnly) != 0) {
    return kCallAtomicLoad;
  }
  if (exploreSemReads(step)) {
    return kCallSemValue;
  }
  if ((step->use & kExploreUseRead) != 0) {
    return step->call == kCallRwlockUnlock ? kCallCount : kCallCount + 1;
  }
  return step->call;
}

static inline int exploreDependent(const ExploreEvent* a, const ExploreEvent* b,
                                   ExploreReleaseDependence release) {
  if (a->thread == b->thread || exploreTouchesAll(a, release) ||
      exploreTouchesAll(b, release)) {
    return 1;
  }
  if (a->call == kCallStart || b->call == kCallStart || a->call == kCallFence ||
      b->call == kCallFence) {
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
  if (exploreIsAtomic(a) && exploreIsAtomic(b)) {
    return exploreAtomicsDependent(a, b);
  }
  if (exploreIsAtomic(a) && exploreIsFutex(b)) {
    return exploreAtomicMeetsFutex(a, b);
  }
  if (exploreIsFutex(a) && exploreIsAtomic(b)) {
    return exploreAtomicMeetsFutex(b, a);
  }
  if (release != kReleaseOnMutex &&
      (a->call == kCallAfterRelease || b->call == kCallAfterRelease)) {
    const ExploreEvent* point = a->call == kCallAfterRelease ? a : b;
    const ExploreEvent* other = point == a ? b : a;
    return release == kReleaseOnTakings && other->object == point->object &&
           exploreTakes(point, other);
  }
  if (a->object == b->object && a->partner == 0 && b->partner == 0 &&
      exploreCommute(a, b)) {
    return 0;
  }
  return a->object == b->object ||
         (b->partner != 0 && a->object == b->partner) ||
         (a->partner != 0 &&
          (a->partner == b->object || a->partner == b->partner));
}

#endif  // VESK_EXPLORE_DEPENDENCE_H
