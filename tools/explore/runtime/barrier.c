/*
 * Emulates pthread barriers by counting arrivals in a side record looked up by the barrier's
 * address. A thread that does not complete the round saves the record and the current round in its
 * own Thread, then blocks. The last arrival clears the count and moves the round on, which lets
 * the waiters through. barrierInit must come before a wait, and a destroyed barrier counts as
 * uninitialised.
 */
#include "runtime.h"

typedef struct {
  const pthread_barrier_t* address;
  unsigned count;  // 0: not initialised, or destroyed
  unsigned arrived;
  uint64_t round;
} Barrier;

static RecordTable table = {.recordSize = sizeof(Barrier), .name = "barriers"};

void barrierInit(pthread_barrier_t* barrier, unsigned count) {
  int made = 0;
  Barrier* record = recordOf(&table, barrier, &made);
  record->count = count;
  record->arrived = 0;
}

// Comparing rounds instead of arrivals keeps a waiter released even when other threads have
// already begun to fill the next round.
static int waitCanGoOn(const Thread* thread) {
  return ((const Barrier*)thread->record)->round != thread->round;
}

static int describeWait(char* text, size_t size, int number,
                        const Thread* thread) {
  const Barrier* record = thread->record;
  return snprintf(text, size, "thread %d waits at barrier %p (%u of %u)",
                  number, (const void*)record->address, record->arrived,
                  record->count);
}

static const Blocking kBarrierWaiting = {.canGoOn = waitCanGoOn,
                                         .describe = describeWait};

// The last thread to arrive is the serial one, as in glibc.
int barrierWait(pthread_barrier_t* barrier) {
  Barrier* record = recordFind(&table, barrier);
  if (record == NULL || record->count == 0) {
    fail(kFailMisuse,
         "thread %d waits at %p, which is not an initialised barrier", self(),
         (void*)barrier);
  }
  step(kCallBarrierWait, barrier, &kRunning);
  if (++record->arrived == record->count) {
    // With a count of 3, two threads wait in round 7; the third sets arrived to 0 and round to 8,
    // so both may go on.
    record->arrived = 0;
    ++record->round;
    step(kCallAfterRelease, barrier, &kRunning);
    return PTHREAD_BARRIER_SERIAL_THREAD;
  }
  Thread* thread = &threads[self()];
  thread->record = record;
  thread->round = record->round;
  step(kCallBarrierWake, barrier, &kBarrierWaiting);
  return 0;
}

void barrierDestroy(pthread_barrier_t* barrier) {
  Barrier* record = recordFind(&table, barrier);
  if (record == NULL) {
    return;
  }
  if (record->arrived != 0) {
    fail(kFailDestroyWaited,
         "thread %d destroys %p while %u of %u threads wait", self(),
         (void*)barrier, record->arrived, record->count);
  }
  record->count = 0;
}
