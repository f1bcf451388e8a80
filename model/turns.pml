/*
 * The turn-taking protocol of app/testTread.cpp: two workers, one mutex,
 * one condition variable, the turn flag gFlag and the counter gCounter.
 *
 * Built as it stands, this is the program. Each of these preprocessor
 * symbols changes thread 1 (spin -a -DNAME turns.pml):
 *   FAULT_IF            waits with `if` instead of `while`
 *   FAULT_NO_NOTIFY     hands over the turn without notify
 *   NOTIFY_BEFORE_FLAG  notifies, then sets gFlag, both under the lock:
 *                       harmless, the woken thread needs the mutex back
 *                       before it can look at gFlag, and thread 1 holds it
 *                       until the turn is handed over
 *   FAULT_NOTIFY_EARLY  notifies, releases the lock, and hands over the
 *                       turn in a second locked section: thread 2 can wake,
 *                       see the old turn and wait again before the flag
 *                       changes, and nobody notifies it after that
 *   FAULT_FLAG_UNLOCKED notifies under the lock but writes gFlag after the
 *                       lock is released: the same lost wake-up (and in
 *                       C++ a data race besides)
 *   NOTIFY_ALL          both workers call notifyAll instead of notify
 * PASSES (default 10) and SPURIOUS (default 20) set the bounds.
 */

#ifndef PASSES
#define PASSES 10
#endif
#ifndef SPURIOUS
#define SPURIOUS 20
#endif

#define NOBODY 0

byte owner = NOBODY;     /* the mutex: 0 when free, else the holder's id */
bool waiting[3];         /* the condition's wait set, indexed by thread id */
byte spurious = 0;       /* spurious wake-ups so far, all waiters together */

byte gCounter = 0;
byte gFlag = 0;          /* 0: thread 1's turn; 1: thread 2's */

byte inCritical = 0;     /* workers between their wait loop and release */
bool done1 = false;
bool done2 = false;

inline lock(me) {
  atomic { owner == NOBODY -> owner = me }
}

inline unlock(me) {
  atomic { assert(owner == me); owner = NOBODY }
}

/* Releases the mutex and joins the wait set in one step; leaves the set when
 * notified or, at most SPURIOUS times in the whole run, without a notify;
 * then takes the mutex back before returning. */
inline wait(me) {
  atomic { assert(owner == me); waiting[me] = true; owner = NOBODY }
  if
  :: !waiting[me]
  :: atomic { spurious < SPURIOUS && waiting[me] -> spurious++; waiting[me] = false }
  fi;
  lock(me)
}

/* Wakes one waiter, chosen freely, if there is any. */
inline notify() {
  atomic {
    if
    :: waiting[1] -> waiting[1] = false
    :: waiting[2] -> waiting[2] = false
    :: else -> skip
    fi
  }
}

inline notifyAll() {
  atomic { waiting[1] = false; waiting[2] = false }
}

#ifdef NOTIFY_ALL
#define NOTIFY notifyAll()
#else
#define NOTIFY notify()
#endif

inline enterCritical() {
  atomic { inCritical++; assert(inCritical == 1) }
}

inline leaveCritical() {
  inCritical--
}

proctype thread1() {
  byte passesLeft = PASSES;
  do
  :: passesLeft == 0 -> break
  :: else ->
    passesLeft--;
    lock(1);
#ifdef FAULT_IF
    if
    :: gFlag != 0 -> wait(1)
    :: else -> skip
    fi;
#else
    do
    :: gFlag != 0 -> wait(1)
    :: else -> break
    od;
#endif
    enterCritical();
    gCounter++;
    assert(gCounter % 2 == 1);
#if defined(FAULT_NOTIFY_EARLY) || defined(FAULT_FLAG_UNLOCKED)
    NOTIFY;
    leaveCritical();
    unlock(1);
#ifdef FAULT_NOTIFY_EARLY
    lock(1);
    enterCritical();
    gFlag = 1;
    leaveCritical();
    unlock(1)
#else
    gFlag = 1
#endif
#else
    if
    :: gFlag == 0 ->
#if defined(FAULT_NO_NOTIFY)
      gFlag = 1
#elif defined(NOTIFY_BEFORE_FLAG)
      NOTIFY;
      gFlag = 1
#else
      gFlag = 1;
      NOTIFY
#endif
    :: else -> skip
    fi;
    leaveCritical();
    unlock(1)
#endif
  od;
  done1 = true
}

proctype thread2() {
  byte passesLeft = PASSES;
  do
  :: passesLeft == 0 -> break
  :: else ->
    passesLeft--;
    lock(2);
    do
    :: gFlag == 0 -> wait(2)
    :: else -> break
    od;
    enterCritical();
    gCounter++;
    assert(gCounter % 2 == 0);
    if
    :: gFlag != 0 ->
      gFlag = 0;
      NOTIFY
    :: else -> skip
    fi;
    assert(owner == 2);  /* the one-second pause, taken with the lock held */
    leaveCritical();
    unlock(2)
  od;
  done2 = true
}

/* main: start thread 1, then thread 2, join both. */
init {
  run thread1();
  run thread2();
  done1;
  done2;
  assert(gCounter == 2 * PASSES && gFlag == 0 && owner == NOBODY)
}

ltl terminates { <> (done1 && done2) }
