#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <sys/mman.h>

#include "runtime.h"

// Records are made once per address and never move (threads point at
// them); the index over them doubles as it fills.
enum { kArenaRecords = 1 << 20 };

static Mutex* arena;
static size_t arenaUsed;
static Mutex** index_;
static size_t indexSize;
static size_t indexUsed;

static size_t slotOf(const void* address, size_t size) {
  const uintptr_t hash = ((uintptr_t)address >> 3U) * 0x9E3779B97F4A7C15ULL;
  return (size_t)(hash >> 16U) & (size - 1);
}

static void* mapped(size_t bytes) {
  void* memory = mmap(NULL, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) {
    fail(kFailLimit, "no memory for the mutex table");
  }
  return memory;
}

static void grow(void) {
  const size_t size = indexSize == 0 ? 1024 : indexSize * 2;
  Mutex** grown = mapped(size * sizeof(Mutex*));
  for (size_t slot = 0; slot < indexSize; ++slot) {
    Mutex* record = index_[slot];
    if (record != NULL) {
      size_t at = slotOf(record->address, size);
      while (grown[at] != NULL) {
        at = (at + 1) & (size - 1);
      }
      grown[at] = record;
    }
  }
  if (index_ != NULL) {
    munmap(index_, indexSize * sizeof(Mutex*));
  }
  index_ = grown;
  indexSize = size;
}

// glibc keeps the type in the low bits of __kind, also for the static
// initialisers. Read again whenever the mutex is free: libstdc++'s ~mutex
// never calls pthread_mutex_destroy, so another kind of mutex may be made
// at the same address without the runtime seeing it.
static int typeOf(const pthread_mutex_t* address) {
  return address->__data.__kind & 3;
}

Mutex* mutexOf(const pthread_mutex_t* address) {
  if (indexUsed * 2 >= indexSize) {
    grow();
  }
  size_t at = slotOf(address, indexSize);
  while (index_[at] != NULL) {
    Mutex* record = index_[at];
    if (record->address == address) {
      if (record->holder == -1) {
        record->type = typeOf(address);
      }
      return record;
    }
    at = (at + 1) & (indexSize - 1);
  }
  if (arena == NULL) {
    arena = mapped(kArenaRecords * sizeof *arena);
  }
  if (arenaUsed == kArenaRecords) {
    fail(kFailLimit, "more than %d mutexes", kArenaRecords);
  }
  Mutex* record = &arena[arenaUsed++];
  record->address = address;
  record->holder = -1;
  record->count = 0;
  record->type = typeOf(address);
  index_[at] = record;
  ++indexUsed;
  return record;
}

void mutexForget(const pthread_mutex_t* address) {
  Mutex* record = mutexOf(address);
  record->holder = -1;
  record->count = 0;
}

static int lockCanGoOn(const Thread* thread) {
  return thread->mutex->holder == -1;
}

static int describeLock(char* text, size_t size, int number,
                        const Thread* thread) {
  return snprintf(text, size, "thread %d locks %p held by thread %d", number,
                  (const void*)thread->mutex->address, thread->mutex->holder);
}

static const Blocking kLocking = {.canGoOn = lockCanGoOn,
                                  .timeOut = blockingTimedOut,
                                  .canGoOnTimedOut = blockingAlways,
                                  .describe = describeLock};

const Blocking kRelockAfterWait = {.canGoOn = lockCanGoOn,
                                   .describe = describeLock};

static void take(Mutex* record, int me, int count) {
  record->holder = me;
  record->count = count;
  ++threads[me].held;
}

int mutexLock(pthread_mutex_t* mutex, int hasDeadline, int64_t deadline) {
  const int me = self();
  Mutex* record = mutexOf(mutex);
  if (record->holder == me) {
    if (record->type == PTHREAD_MUTEX_RECURSIVE) {
      step(kCallMutexLock, mutex, &kRunning);
      ++record->count;
      return 0;
    }
    if (record->type == PTHREAD_MUTEX_ERRORCHECK) {
      return EDEADLK;
    }
    fail(kFailRelock, "thread %d locks %p again", me, (void*)mutex);
  }
  Thread* thread = &threads[me];
  thread->mutex = record;
  thread->hasDeadline = hasDeadline;
  thread->deadline = deadline;
  thread->result = 0;
  const uint32_t event = step(kCallMutexLock, mutex, &kLocking);
  thread->hasDeadline = 0;
  if (thread->result == ETIMEDOUT) {
    stepResult(event, ETIMEDOUT);
    yieldMark();
    return ETIMEDOUT;
  }
  take(record, me, 1);
  return 0;
}

int mutexTrylock(pthread_mutex_t* mutex) {
  const int me = self();
  Mutex* record = mutexOf(mutex);
  const uint32_t event = step(kCallMutexTrylock, mutex, &kRunning);
  if (record->holder == -1) {
    take(record, me, 1);
    return 0;
  }
  if (record->holder == me && record->type == PTHREAD_MUTEX_RECURSIVE) {
    ++record->count;
    return 0;
  }
  stepResult(event, EBUSY);
  yieldMark();
  return EBUSY;
}

int mutexUnlock(pthread_mutex_t* mutex) {
  const int me = self();
  Mutex* record = mutexOf(mutex);
  if (record->holder != me) {
    if (record->type == PTHREAD_MUTEX_ERRORCHECK) {
      return EPERM;
    }
    if (record->holder == -1) {
      fail(kFailUnlockNotHeld, "thread %d unlocks %p, which is not held", me,
           (void*)mutex);
    }
    fail(kFailUnlockNotHeld, "thread %d unlocks %p held by thread %d", me,
         (void*)mutex, record->holder);
  }
  step(kCallMutexUnlock, mutex, &kRunning);
  if (--record->count == 0) {
    record->holder = -1;
    --threads[me].held;
    // And a point once the mutex is free: a thread waiting for it may take
    // it before the caller goes on.
    step(kCallAfterRelease, mutex, &kRunning);
  }
  return 0;
}

void mutexDestroy(pthread_mutex_t* mutex) {
  Mutex* record = mutexOf(mutex);
  if (record->holder != -1) {
    fail(kFailDestroyHeld, "thread %d destroys %p held by thread %d", self(),
         (void*)mutex, record->holder);
  }
}

void mutexCheckNothingHeld(int number) {
  if (threads[number].held == 0) {
    return;
  }
  for (size_t at = 0; at < arenaUsed; ++at) {
    if (arena[at].holder == number) {
      fail(kFailExitHolding, "thread %d ends holding %p", number,
           (const void*)arena[at].address);
    }
  }
}
