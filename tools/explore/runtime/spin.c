#include <errno.h>
#include <string.h>

#include "runtime.h"

typedef struct {
  const void* address;
  int holderPlusOne;  // 0 when free
  uintptr_t site;     // where the holder took it
} Spin;

static RecordTable table = {.recordSize = sizeof(Spin), .name = "spin locks"};
// Raised by take and lowered by spinUnlock.
static int heldBy[kExploreMaxThreads];

// A pthread_spinlock_t is a volatile int, which the runtime never reads.
static const void* keyOf(pthread_spinlock_t* lock) { return (const void*)lock; }

static Spin* spinOf(pthread_spinlock_t* lock) {
  int made = 0;
  return recordOf(&table, keyOf(lock), &made);
}

void spinInit(pthread_spinlock_t* lock) { spinOf(lock)->holderPlusOne = 0; }

static int lockCanGoOn(const Thread* thread) {
  return ((const Spin*)thread->record)->holderPlusOne == 0;
}

static int describeLock(char* text, size_t size, int number,
                        const Thread* thread) {
  const Spin* record = thread->record;
  const int holder = record->holderPlusOne - 1;
  return snprintf(text, size, "thread %d spins on %p held by thread %d%s",
                  number, record->address, holder,
                  threads[holder].finished ? ", which ended" : "");
}

static const Blocking kSpinning = {.canGoOn = lockCanGoOn,
                                   .describe = describeLock};

static void take(Spin* record, int me) {
  record->holderPlusOne = me + 1;
  record->site = callSite;
  ++heldBy[me];
}

// A thread spinning on a lock can go on only once it is free, so it waits
// as for a mutex; the holder spinning on it again would spin for ever.
int spinLock(pthread_spinlock_t* lock) {
  const int me = self();
  Spin* record = spinOf(lock);
  if (record->holderPlusOne == me + 1) {
    fail(kFailRelock, "thread %d locks spin lock %p again: it spins for ever",
         me, keyOf(lock));
  }
  // Must come before step: lockCanGoOn and describeLock find the lock through it.
  threads[me].record = record;
  step(kCallSpinLock, keyOf(lock), &kSpinning);
  take(record, me);
  return 0;
}

int spinTrylock(pthread_spinlock_t* lock) {
  Spin* record = spinOf(lock);
  const uint32_t event =
      stepUsing(kCallSpinLock, keyOf(lock), kExploreUseTry, &kRunning);
  if (record->holderPlusOne != 0) {
    stepResult(event, EBUSY);
    yieldMark();
    return EBUSY;
  }
  take(record, self());
  return 0;
}

int spinUnlock(pthread_spinlock_t* lock) {
  const int me = self();
  Spin* record = spinOf(lock);
  if (record->holderPlusOne != me + 1) {
    if (record->holderPlusOne == 0) {
      fail(kFailUnlockNotHeld, "thread %d unlocks %p, which is not held", me,
           keyOf(lock));
    }
    fail(kFailUnlockNotHeld, "thread %d unlocks %p held by thread %d", me,
         keyOf(lock), record->holderPlusOne - 1);
  }
  step(kCallSpinUnlock, keyOf(lock), &kRunning);
  record->holderPlusOne = 0;
  // Lowered before the next step, so the count and the record agree whenever another thread runs.
  --heldBy[me];
  step(kCallAfterRelease, keyOf(lock), &kRunning);
  return 0;
}

void spinDestroy(pthread_spinlock_t* lock) {
  const Spin* record = recordFind(&table, keyOf(lock));
  if (record != NULL && record->holderPlusOne != 0) {
    fail(kFailDestroyHeld, "thread %d destroys %p held by thread %d", self(),
         keyOf(lock), record->holderPlusOne - 1);
  }
}

static void warnHeld(void* raw, int number) {
  const Spin* record = raw;
  if (record->holderPlusOne == number + 1) {
    threadWarnEnded(number, kCallSpinLock, record->address, record->site);
  }
}

void spinThreadEnded(int number) {
  if (heldBy[number] != 0) {
    recordEach(&table, warnHeld, number);
  }
}

// ---- spinning on memory -------------------------------------------------

// A read is kept only until the thread changes something: what it read
// before that may have been what it waited for. A thread that reads more
// values than it keeps without a change spins too, over more of them.
enum { kSpinLongReads = 256 };

void spinRead(const volatile void* address, size_t size) {
  Thread* thread = &threads[self()];
  if (++thread->readsUnchanged > kSpinLongReads) {
    yieldMark();
    return;
  }
  SpinRead seen = {.address = (uintptr_t)address, .size = size};
  memcpy(seen.value, (const void*)address, size);
  for (int index = 0; index < thread->readCount; ++index) {
    const SpinRead* read = &thread->reads[index];
    if (read->address == seen.address && read->size == size &&
        memcmp(read->value, seen.value, size) == 0) {
      yieldMark();
      return;
    }
  }
  thread->reads[thread->readNext] = seen;
  thread->readNext = (thread->readNext + 1) % kSpinReads;
  if (thread->readCount < kSpinReads) {
    ++thread->readCount;
  }
}

void spinChanged(void) {
  Thread* thread = &threads[self()];
  thread->readCount = 0;
  thread->readNext = 0;
  thread->readsUnchanged = 0;
}
