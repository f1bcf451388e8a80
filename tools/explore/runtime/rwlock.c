/*
 * Models read-write locks for a scheduler that lets one thread run at a time: holders live in a
 * record per lock address, and the lock itself is read only for its kind. A blocking call stores
 * what it waits for in its Thread, steps until its Blocking lets it go on or times out, then
 * updates the record; a try call steps first and then looks. Records need no atomics, but any step
 * may let other threads change them.
 */
#include <errno.h>
#include <string.h>

#include "runtime.h"

typedef struct {
  const pthread_rwlock_t* address;
  int writer;  // thread number, -1 when none
  int readers;
  int writersWaiting;
  int preferWriter;
  uintptr_t site;                      // where it was last taken
  uint32_t reads[kExploreMaxThreads];  // read locks held, by thread
} Rwlock;

static RecordTable table = {.recordSize = sizeof(Rwlock), .name = "rwlocks"};
// Locks held by each thread over all records, a repeated read lock counted each time; it must
// change with every taking and release.
static int heldBy[kExploreMaxThreads];

static int isFree(const Rwlock* record) {
  return record->writer == -1 && record->readers == 0;
}

// glibc's only kind that prefers writers is the non-recursive one; it keeps
// the kind in __flags, also for the static initialisers. Read again
// whenever the lock is free, as for mutexes.
static Rwlock* rwlockOf(const pthread_rwlock_t* address) {
  int made = 0;
  Rwlock* record = recordOf(&table, address, &made);
  if (made) {
    record->writer = -1;
  }
  if (isFree(record)) {
    record->preferWriter =
        address->__data.__flags == PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP;
  }
  return record;
}

void rwlockInit(pthread_rwlock_t* lock) {
  Rwlock* record = rwlockOf(lock);
  memset(record->reads, 0, sizeof record->reads);
  record->writer = -1;
  record->readers = 0;
  record->writersWaiting = 0;
  rwlockOf(lock);  // and its kind, now that it is free
}

// With a preferring lock, one waiting writer shuts out new readers even while others read: writer
// -1, readers 1, writersWaiting 1 gives 0. A thread that already reads gets no exception, so its
// second read lock waits too.
static int canRead(const Rwlock* record) {
  return record->writer == -1 &&
         !(record->preferWriter && record->writersWaiting != 0);
}

static int readCanGoOn(const Thread* thread) { return canRead(thread->record); }

static int writeCanGoOn(const Thread* thread) { return isFree(thread->record); }

static int aReader(const Rwlock* record) {
  for (int number = 0; number < threadCount; ++number) {
    if (record->reads[number] != 0) {
      return number;
    }
  }
  return -1;
}

// Declared ahead because the definition needs describeWrite, which reaches aWriterWaiting, which
// compares against this address.
static const Blocking kWriting;

static int aWriterWaiting(const Rwlock* record) {
  for (int number = 0; number < threadCount; ++number) {
    if (threads[number].blocking == &kWriting &&
        threads[number].record == record) {
      return number;
    }
  }
  return -1;
}

static const char* ended(int number) {
  return threads[number].finished ? ", which ended" : "";
}

// The lock must be held: for a free one aReader gives -1, which ended would use as an index.
static int describeHolder(char* text, size_t size, const Rwlock* record) {
  if (record->writer != -1) {
    return snprintf(text, size, "write-locked by thread %d%s", record->writer,
                    ended(record->writer));
  }
  const int reader = aReader(record);
  return snprintf(text, size, "read-locked by thread %d%s", reader,
                  ended(reader));
}

static int describe(char* text, size_t size, int number, const Thread* thread,
                    const char* verb) {
  const Rwlock* record = thread->record;
  const int length = snprintf(text, size, "thread %d %s %p ", number, verb,
                              (const void*)record->address);
  if (length < 0 || (size_t)length >= size) {
    return length;
  }
  // A reader blocked while no thread writes can only be waiting behind a writer. If thread 0
  // reads, 1 waits to write and 2 to read, 2 is reported behind 1, and 1 behind 0.
  if (thread->blocking != &kWriting && record->writer == -1) {
    return length + snprintf(text + length, size - (size_t)length,
                             "that prefers thread %d, waiting to write",
                             aWriterWaiting(record));
  }
  return length + describeHolder(text + length, size - (size_t)length, record);
}

static int describeRead(char* text, size_t size, int number,
                        const Thread* thread) {
  return describe(text, size, number, thread, "read-locks");
}

static int describeWrite(char* text, size_t size, int number,
                         const Thread* thread) {
  return describe(text, size, number, thread, "write-locks");
}

static const Blocking kReading = {.canGoOn = readCanGoOn,
                                  .timeOut = blockingTimedOut,
                                  .canGoOnTimedOut = blockingAlways,
                                  .describe = describeRead};

static const Blocking kWriting = {.canGoOn = writeCanGoOn,
                                  .timeOut = blockingTimedOut,
                                  .canGoOnTimedOut = blockingAlways,
                                  .describe = describeWrite};

static void takeRead(Rwlock* record, int me) {
  ++record->readers;
  ++record->reads[me];
  ++heldBy[me];
  record->site = callSite;
}

static void takeWrite(Rwlock* record, int me) {
  record->writer = me;
  ++heldBy[me];
  record->site = callSite;
}

// A read lock waits for a writer's arrival where the lock prefers writers.
static uint8_t readUse(const Rwlock* record, ExploreCall call) {
  return call == kCallRwlockRead && record->preferWriter ? kExploreUseEverything
                                                         : 0;
}

// A blocking read or write lock, as `call` says.
static int lock(pthread_rwlock_t* lock, ExploreCall call,
                const Blocking* blocking, int hasDeadline, int64_t deadline) {
  const int me = self();
  Rwlock* record = rwlockOf(lock);
  // glibc's answer to a writer locking again, for writing or reading.
  if (record->writer == me) {
    return EDEADLK;
  }
  Thread* thread = &threads[me];
  // Other threads call canGoOn on this thread as they schedule, so the record and deadline must be
  // in place before the step.
  thread->record = record;
  thread->hasDeadline = hasDeadline;
  thread->deadline = deadline;
  thread->result = 0;
  // Raised before the step so that readers see this writer when asked whether they can go on, and
  // lowered whether it gets the lock or times out. A writer that itself holds a read lock waits
  // too, since isFree counts its reads.
  record->writersWaiting += call == kCallRwlockWrite;
  const uint32_t event = stepUsing(call, lock, readUse(record, call), blocking);
  record->writersWaiting -= call == kCallRwlockWrite;
  thread->hasDeadline = 0;
  if (thread->result == ETIMEDOUT) {
    stepResult(event, ETIMEDOUT);
    yieldMark();
    return ETIMEDOUT;
  }
  // The step returned because the lock could be taken, and this thread has had the turn since, so
  // the record is not checked again.
  if (call == kCallRwlockWrite) {
    takeWrite(record, me);
  } else {
    takeRead(record, me);
  }
  return 0;
}

int rwlockRead(pthread_rwlock_t* rwlock, int hasDeadline, int64_t deadline) {
  return lock(rwlock, kCallRwlockRead, &kReading, hasDeadline, deadline);
}

int rwlockWrite(pthread_rwlock_t* rwlock, int hasDeadline, int64_t deadline) {
  return lock(rwlock, kCallRwlockWrite, &kWriting, hasDeadline, deadline);
}

int rwlockTryRead(pthread_rwlock_t* lock) {
  Rwlock* record = rwlockOf(lock);
  const uint32_t event = stepUsing(
      kCallRwlockRead, lock,
      (uint8_t)(readUse(record, kCallRwlockRead) | kExploreUseTry), &kRunning);
  // Looked at after the step, in which others may have taken or released the lock. The caller's
  // own write lock gives EBUSY here, not EDEADLK.
  if (!canRead(record)) {
    stepResult(event, EBUSY);
    yieldMark();
    return EBUSY;
  }
  takeRead(record, self());
  return 0;
}

int rwlockTryWrite(pthread_rwlock_t* lock) {
  Rwlock* record = rwlockOf(lock);
  const uint32_t event =
      stepUsing(kCallRwlockWrite, lock, kExploreUseTry, &kRunning);
  // Waiting writers do not count, so a try may take a free lock ahead of them; the caller's own
  // read lock makes it fail.
  if (!isFree(record)) {
    stepResult(event, EBUSY);
    yieldMark();
    return EBUSY;
  }
  takeWrite(record, self());
  return 0;
}

int rwlockUnlock(pthread_rwlock_t* lock) {
  const int me = self();
  Rwlock* record = rwlockOf(lock);
  // Checked before the step: fail ends the process, so what follows can rely on a hold by this
  // thread, which other threads' unlocks leave alone.
  if (record->writer != me && record->reads[me] == 0) {
    if (isFree(record)) {
      fail(kFailUnlockNotHeld, "thread %d unlocks %p, which is not held", me,
           (void*)lock);
    }
    char holder[64];
    describeHolder(holder, sizeof holder, record);
    fail(kFailUnlockNotHeld, "thread %d unlocks %p %s", me, (void*)lock,
         holder);
  }
  // Worked out once for both steps, since after the release writer no longer tells which kind of
  // hold it was.
  const uint8_t use = record->writer == me ? 0 : kExploreUseRead;
  stepUsing(kCallRwlockUnlock, lock, use, &kRunning);
  if (record->writer == me) {
    record->writer = -1;
  } else {
    --record->reads[me];
    --record->readers;
  }
  --heldBy[me];
  // After every unlock, not only the one that frees the lock: which read
  // unlock that is is the order of read unlocks, which commute.
  stepUsing(kCallAfterRelease, lock, use, &kRunning);
  return 0;
}

void rwlockDestroy(pthread_rwlock_t* lock) {
  Rwlock* record = recordFind(&table, lock);
  if (record != NULL && !isFree(record)) {
    char holder[64];
    describeHolder(holder, sizeof holder, record);
    fail(kFailDestroyHeld, "thread %d destroys %p %s", self(), (void*)lock,
         holder);
  }
}

static void warnHeld(void* raw, int number) {
  const Rwlock* record = raw;
  if (record->writer == number || record->reads[number] != 0) {
    threadWarnEnded(
        number, record->writer == number ? kCallRwlockWrite : kCallRwlockRead,
        record->address, record->site);
  }
}

void rwlockThreadEnded(int number) {
  // Spares the walk over every record for a thread that ended holding nothing.
  if (heldBy[number] != 0) {
    recordEach(&table, warnHeld, number);
  }
}
