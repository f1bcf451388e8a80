#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/syscall.h>

#include "runtime.h"

typedef struct {
  void* (*start)(void*);
  void* argument;
  int number;
  sigset_t mask;  // the creator's
} Start;

// glibc's own: registers a destructor of the calling thread, run after
// those registered before it (last in, first out).
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern int __cxa_thread_atexit_impl(void (*function)(void*), void* object,
                                    void* dso);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern void* __dso_handle;

// The thread that runs exit's handlers, or -1.
static int exiter = -1;

static void endOfThread(void* unused) {
  (void)unused;
  // exit runs the calling thread's thread_local destructors too: the
  // thread goes on to the other handlers.
  if (inRun() && exiter == self()) {
    return;
  }
  threadEnd();
}

static void* startThread(void* raw) {
  const Start start = *(Start*)raw;
  selfPlusOne = start.number + 1;
  shared->tids[start.number] = (int32_t)gettid();
  // Nothing that may allocate before the first turn: a thread's first
  // malloc or free maps its arena, and done beside the thread that created
  // it, the order of their mappings, and so the addresses of the next
  // thread's stack and pthread_t, would differ from run to run.
  schedulerFirstTurn();
  signalsLetGo(&start.mask);
  free(raw);
  // Registered before the program's thread_local objects exist, so it runs
  // after their destructors, on return and on pthread_exit alike.
  __cxa_thread_atexit_impl(endOfThread, NULL, &__dso_handle);
  return start.start(start.argument);
}

// Stacks for the first threads of a run, mapped once by the server so that
// a run does not map, guard and give back a stack per thread. Slot n - 1 is
// thread n's, a guard page below it: each thread's stack, and its
// pthread_t at the stack's top, lie at the same address in every run.
enum { kPoolStacks = 4 };
static char* stackPool;
static size_t poolStackSize;
static size_t poolPage;

// The stack size of a thread made without attributes; 0 if unknown.
static size_t defaultStackSize(void) {
  pthread_attr_t defaults;
  size_t size = 0;
  if (pthread_getattr_default_np(&defaults) == 0) {
    pthread_attr_getstacksize(&defaults, &size);
    pthread_attr_destroy(&defaults);
  }
  return size;
}

void threadStacksPrepare(void) {
  const size_t size = defaultStackSize();
  if (size == 0) {
    return;
  }
  const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  const size_t slot = page + size;
  char* pool =
      mmap(NULL, slot * kPoolStacks, PROT_NONE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (pool == MAP_FAILED) {
    return;
  }
  for (size_t index = 0; index < kPoolStacks; ++index) {
    if (mprotect(pool + index * slot + page, size, PROT_READ | PROT_WRITE) !=
        0) {
      munmap(pool, slot * kPoolStacks);
      return;
    }
  }
  stackPool = pool;
  poolStackSize = size;
  poolPage = page;
}

void threadStacksUntouched(uintptr_t range[2]) {
  // A thread whose creation failed may have touched the slot after the
  // last thread's.
  const int used = threadCount < kPoolStacks ? threadCount : kPoolStacks;
  const size_t slot = poolPage + poolStackSize;
  range[0] = (uintptr_t)(stackPool + (size_t)used * slot);
  range[1] = (uintptr_t)(stackPool + kPoolStacks * slot);
}

// Thread `number`'s stack from the pool, when it has one and is made with
// the default stack size (no attributes, and the default as the pool's);
// else NULL.
static void* poolStack(int number, const pthread_attr_t* attr) {
  if (stackPool == NULL || attr != NULL || number > kPoolStacks ||
      defaultStackSize() != poolStackSize) {
    return NULL;
  }
  return stackPool + (size_t)(number - 1) * (poolPage + poolStackSize) +
         poolPage;
}

static int createThread(pthread_t* handle, const pthread_attr_t* attr,
                        int number, void* startData) {
  void* stack = poolStack(number, attr);
  if (stack == NULL) {
    return real.create(handle, attr, startThread, startData);
  }
  pthread_attr_t pooled;
  pthread_attr_init(&pooled);
  pthread_attr_setstack(&pooled, stack, poolStackSize);
  const int result = real.create(handle, &pooled, startThread, startData);
  pthread_attr_destroy(&pooled);
  return result;
}

int threadCreate(pthread_t* handle, const pthread_attr_t* attr,
                 void* (*start)(void*), void* argument) {
  step(kCallCreate, NULL, &kRunning);
  Start* startData = malloc(sizeof *startData);
  if (startData == NULL) {
    return EAGAIN;
  }
  Thread* created = schedulerAddThread();
  const int number = threadCount;
  *startData = (Start){.start = start, .argument = argument, .number = number};
  created->call = kCallStart;
  memoryThreadCreated(number);
  // The thread starts with every signal blocked until its first turn,
  // then takes the mask it was made with.
  sigset_t kept;
  signalsHold(&kept);
  sigset_t asked;
  startData->mask =
      attr != NULL && pthread_attr_getsigmask_np(attr, &asked) == 0 ? asked
                                                                    : kept;
  created->mask = startData->mask;
  const int result = createThread(handle, attr, number, startData);
  signalsLetGo(&kept);
  if (result != 0) {
    shared->tids[number] = 0;
    free(startData);
    return result;
  }
  created->handle = *handle;
  threadCount = number + 1;
  shared->threadCount = (uint32_t)threadCount;
  return 0;
}

static int joinCanGoOn(const Thread* thread) {
  return threads[thread->target].finished;
}

static int describeJoin(char* text, size_t size, int number,
                        const Thread* thread) {
  return snprintf(text, size, "thread %d joins thread %d", number,
                  thread->target);
}

void blockingCancelled(Thread* thread) {
  thread->hasDeadline = 0;
  thread->result = ECANCELED;
  thread->blocking = &kRunning;
}

static const Blocking kJoining = {.canGoOn = joinCanGoOn,
                                  .describe = describeJoin,
                                  .cancel = blockingCancelled};

static const Blocking kTimedJoining = {.canGoOn = joinCanGoOn,
                                       .timeOut = blockingTimedOut,
                                       .canGoOnTimedOut = blockingAlways,
                                       .describe = describeJoin,
                                       .cancel = blockingCancelled};

// The thread of the run that `handle` names: glibc hands a new thread the
// pthread_t of one already joined, so the newest record is the live one
// unless it was joined, or, with `beingJoined`, a join of it has begun.
// -1 when none is.
static int threadOf(pthread_t handle, int beingJoined) {
  for (int number = threadCount - 1; number >= 0; --number) {
    const Thread* thread = &threads[number];
    if (pthread_equal(thread->handle, handle)) {
      return thread->joined && (beingJoined || thread->finished) ? -1 : number;
    }
  }
  return -1;
}

int threadNamed(pthread_t handle) {
  const int number = threadOf(handle, 0);
  return number >= 0 && !threads[number].finished ? number : -1;
}

int threadWithTid(pid_t tid) {
  for (int number = 0; number < threadCount; ++number) {
    if (shared->tids[number] == tid && !threads[number].finished) {
      return number;
    }
  }
  return -1;
}

// The target of a join by the calling thread; -1 for the real call to
// answer (itself, a thread another joins, or a thread not of the run).
static int joinTarget(pthread_t handle) {
  const int number = threadOf(handle, 1);
  return number == self() ? -1 : number;
}

// A join, waiting as `blocking` says: 0 once the target has ended, or the
// wait's time-out.
static int join(int number, const Blocking* blocking) {
  Thread* target = &threads[number];
  Thread* thread = &threads[self()];
  target->joined = 1;
  thread->target = number;
  // glibc acts on a pending cancel only when the join has to wait.
  const int cancelled = !target->finished && threadCancelPending();
  thread->result = cancelled ? ECANCELED : 0;
  const uint32_t event =
      step(kCallJoin, target, cancelled ? &kRunning : blocking);
  thread->hasDeadline = 0;
  const int result = thread->result;
  if (result != 0) {
    target->joined = 0;
    stepResult(event, result);
  } else {
    memoryAcquire(target);
  }
  if (result == ECANCELED) {
    threadCancelNow();
  }
  return result;
}

void threadJoin(pthread_t handle) {
  const int number = joinTarget(handle);
  if (number >= 0) {
    join(number, &kJoining);
  }
}

int threadTryJoin(pthread_t handle) {
  const int number = joinTarget(handle);
  if (number < 0) {
    return -1;
  }
  Thread* target = &threads[number];
  const uint32_t event = step(kCallTryJoin, target, &kRunning);
  if (!target->finished) {
    stepResult(event, EBUSY);
    yieldMark();
    return EBUSY;
  }
  target->joined = 1;
  memoryAcquire(target);
  return 0;
}

int threadTimedJoin(pthread_t handle, int hasDeadline, int64_t deadline) {
  const int number = joinTarget(handle);
  if (number < 0) {
    return -1;
  }
  Thread* thread = &threads[self()];
  thread->hasDeadline = hasDeadline;
  thread->deadline = deadline;
  const int result = join(number, &kTimedJoining);
  if (result == ETIMEDOUT) {
    yieldMark();
  }
  return result;
}

// ---- cancellation -------------------------------------------------------

int threadCancelPending(void) {
  const Thread* thread = &threads[self()];
  return thread->cancelPending && !thread->cancelDisabled &&
         !thread->cancelActed;
}

void threadCancelNow(void) {
  // Its cleanup handlers would run after its end as the runtime sees it.
  if (self() == 0) {
    fail(kFailUnseen,
         "thread 0, the main thread, acts on a cancel: vesk-explore cannot "
         "follow its end");
  }
  Thread* thread = &threads[self()];
  thread->cancelPending = 0;
  thread->cancelActed = 1;
  // glibc's own unwinding, as a cancel's: the cleanup handlers and the
  // destructors run, and a join returns PTHREAD_CANCELED.
  pthread_exit(PTHREAD_CANCELED);
}

// An asynchronous cancel acts at once.
static void actIfAsynchronous(void) {
  if (threads[self()].cancelAsync && threadCancelPending()) {
    threadCancelNow();
  }
}

int threadCancel(pthread_t handle) {
  const int number = threadOf(handle, 0);
  if (number < 0) {
    return ESRCH;
  }
  Thread* target = &threads[number];
  step(kCallCancel, target, &kRunning);
  if (target->finished) {
    return 0;
  }
  target->cancelPending = 1;
  if (target->cancelDisabled || target->cancelActed) {
    return 0;
  }
  if (target->cancelAsync) {
    if (number == self()) {
      threadCancelNow();
    }
    fail(kFailUnseen,
         "thread %d cancels thread %d, which has asynchronous cancellation "
         "enabled: vesk-explore cannot follow it",
         self(), number);
  }
  if (target->blocking->cancel != NULL) {
    target->blocking->cancel(target);
  }
  return 0;
}

int threadSetCancelState(int state, int* old) {
  if (state != PTHREAD_CANCEL_ENABLE && state != PTHREAD_CANCEL_DISABLE) {
    return EINVAL;
  }
  Thread* thread = &threads[self()];
  if (old != NULL) {
    *old =
        thread->cancelDisabled ? PTHREAD_CANCEL_DISABLE : PTHREAD_CANCEL_ENABLE;
  }
  thread->cancelDisabled = state == PTHREAD_CANCEL_DISABLE;
  actIfAsynchronous();
  return 0;
}

int threadSetCancelType(int type, int* old) {
  if (type != PTHREAD_CANCEL_DEFERRED && type != PTHREAD_CANCEL_ASYNCHRONOUS) {
    return EINVAL;
  }
  Thread* thread = &threads[self()];
  if (old != NULL) {
    *old = thread->cancelAsync ? PTHREAD_CANCEL_ASYNCHRONOUS
                               : PTHREAD_CANCEL_DEFERRED;
  }
  thread->cancelAsync = type == PTHREAD_CANCEL_ASYNCHRONOUS;
  actIfAsynchronous();
  return 0;
}

void threadTestCancel(void) {
  step(kCallTestCancel, &threads[self()], &kRunning);
  if (threadCancelPending()) {
    threadCancelNow();
  }
}

// ---- the end ------------------------------------------------------------

void threadWarnEnded(int number, ExploreCall call, const void* object,
                     uintptr_t site) {
  const uint32_t at = shared->warningCount;
  if (at < kExploreMaxWarnings) {
    shared->warnings[at] = (ExploreWarning){.object = (uintptr_t)object,
                                            .site = site,
                                            .thread = (uint16_t)number,
                                            .call = (uint8_t)call};
    shared->warningCount = at + 1;
  }
}

void threadEnd(void) {
  if (!inRun()) {
    return;
  }
  const int me = self();
  callSite = 0;
  mutexThreadEnded(me);
  rwlockThreadEnded(me);
  spinThreadEnded(me);
  memoryThreadEnded();
  step(kCallExit, &threads[me], &kRunning);
  schedulerLeave();
}

static int exitCanGoOn(const Thread* thread) {
  (void)thread;
  return exiter < 0;
}

static int describeExitWait(char* text, size_t size, int number,
                            const Thread* thread) {
  (void)thread;
  return snprintf(text, size,
                  "thread %d calls exit while thread %d runs exit's handlers",
                  number, exiter);
}

static const Blocking kExitStarting = {.canGoOn = exitCanGoOn,
                                       .describe = describeExitWait};

// The object of the starts of exit: they depend on each other.
static const char exitStart;

void threadExitStarts(void) {
  if (!inRun() || exiter == self()) {
    return;
  }
  step(kCallExit, &exitStart, &kExitStarting);
  exiter = self();
}

void threadProcessEnds(void) {
  static int ended;
  if (!inRun() || ended) {
    return;
  }
  const int me = self();
  callSite = 0;
  step(kCallEnd, NULL, &kRunning);
  ended = 1;
  uint32_t count = 0;
  for (int number = 0; number < threadCount; ++number) {
    const Thread* thread = &threads[number];
    if (number == me || thread->finished) {
      continue;
    }
    shared->pending[count++] =
        (ExploreEvent){.object = (uintptr_t)thread->object,
                       .partner = (uintptr_t)thread->partner,
                       .site = thread->site,
                       .thread = (uint16_t)number,
                       .call = (uint8_t)thread->call,
                       .use = thread->use};
  }
  shared->pendingCount = count;
  threadRefuseUnknown();
}

int threadAlone(void) {
  // Unsharing the thread group succeeds, as a no-op, only for a thread
  // alone.
  const int error = errno;
  const int alone = real.syscall(SYS_unshare, CLONE_THREAD) == 0;
  errno = error;
  return alone;
}

void threadRefuseUnknown(void) {
  if (threadAlone()) {
    return;
  }
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) {
    return;
  }
  int starting = 0;  // made, their tid not yet recorded
  for (int number = 0; number < threadCount; ++number) {
    starting += shared->tids[number] == -1;
  }
  int unknown = 0;
  int32_t last = 0;
  for (const struct dirent* entry = readdir(tasks); entry != NULL;
       entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const int32_t tid = (int32_t)strtol(entry->d_name, NULL, 10);
    int known = 0;
    for (int number = 0; number < threadCount && !known; ++number) {
      known = shared->tids[number] == tid;
    }
    if (!known) {
      ++unknown;
      last = tid;
    }
  }
  closedir(tasks);
  if (unknown > starting) {
    fail(kFailUnseen,
         "a thread the runtime did not create (tid %d) runs in the program: "
         "vesk-explore cannot follow it",
         (int)last);
  }
}
