#include <errno.h>

#include <linux/futex.h>

#include "common/duration.h"
#include "runtime.h"

// A futex is its word's address: the runtime keeps no record of its own,
// only the waiters, each with the address as the object of its pending
// call. The word itself is never changed, as the kernel never changes it.

static void endWait(Thread* thread, int result) {
  thread->blocking = &kRunning;
  thread->hasDeadline = 0;
  thread->result = result;
}

// Like the kernel's, a wait may end without a wake; callers loop.
static int untimed(const Thread* thread) { return !thread->hasDeadline; }

static void wakeSpuriously(Thread* thread) { endWait(thread, 0); }

static int describeWait(char* text, size_t size, int number,
                        const Thread* thread) {
  return snprintf(text, size, "thread %d waits on futex %p", number,
                  thread->object);
}

static const Blocking kFutexWaiting = {.canGoOn = blockingNever,
                                       .timeOut = blockingTimedOut,
                                       .canGoOnTimedOut = blockingAlways,
                                       .canWakeSpuriously = untimed,
                                       .wakeSpuriously = wakeSpuriously,
                                       .describe = describeWait};

static long failed(int error) {
  errno = error;
  return -1;
}

// The steps on a word depend on every step unless all its writes are
// steps too: a plain build's hidden writes, between any two steps, decide
// whether a wait blocks and so what its and the wake's steps are.
static uint8_t useOf(const uint32_t* word) {
  return memoryWordSeen(word, sizeof *word) ? 0 : kExploreUseEverything;
}

long futexWait(const uint32_t* word, uint32_t expected, uint32_t bitset,
               int hasDeadline, int64_t deadline) {
  // The caller read the word before its call: others may change it before
  // the kernel compares. A timed wait keeps every step, as the timed forms
  // of the other objects do.
  const uint8_t use = hasDeadline ? kExploreUseEverything : useOf(word);
  const uint32_t event = stepUsing(kCallFutexWait, word, use, &kRunning);
  if (__atomic_load_n(word, __ATOMIC_SEQ_CST) != expected) {
    stepResult(event, EAGAIN);
    return failed(EAGAIN);
  }
  static uint64_t waitSequence;
  Thread* thread = &threads[self()];
  thread->bitset = bitset;
  thread->hasDeadline = hasDeadline;
  thread->deadline = deadline;
  thread->waitSequence = ++waitSequence;
  thread->result = 0;
  const uint32_t end = stepUsing(kCallFutexWaitEnd, word, use, &kFutexWaiting);
  stepResult(end, thread->result);
  return thread->result != 0 ? failed(thread->result) : 0;
}

// The waiters on `word` that `bitset` wakes, in the order they began to
// wait.
typedef struct {
  const uint32_t* word;
  uint32_t bitset;
} Wake;

static int wakes(const Thread* thread, const void* raw) {
  const Wake* wake = raw;
  return thread->object == wake->word && (thread->bitset & wake->bitset) != 0;
}

static int waitersOf(const uint32_t* word, uint32_t bitset, int* numbers) {
  const Wake wake = {.word = word, .bitset = bitset};
  return waitersWhere(&kFutexWaiting, wakes, &wake, numbers);
}

long futexWake(const uint32_t* word, int count, uint32_t bitset) {
  const uint8_t use = useOf(word);
  const uint32_t event = stepUsing(kCallFutexWake, word, use, &kRunning);
  int numbers[kExploreMaxThreads];
  const int waiters = waitersOf(word, bitset, numbers);
  // The kernel wakes one waiter even when asked for none.
  const int wanted = count < 1 ? 1 : count;
  const int woken = wanted < waiters ? wanted : waiters;
  // Which `woken` of the waiters: each subset once, its members picked in
  // increasing order.
  int from = 0;
  for (int picked = 0; picked < woken; ++picked) {
    const int options = waiters - from - (woken - picked) + 1;
    const int choice = options > 1 ? decideWaiter(options) : 0;
    endWait(&threads[numbers[from + choice]], 0);
    from += choice + 1;
  }
  stepResult(event, woken);
  if (woken != 0) {
    // A woken thread may run before the waker goes on.
    stepUsing(kCallAfterWake, word, use, &kRunning);
  }
  return woken;
}

static const char* operationName(int command) {
  switch (command) {
    case FUTEX_FD:
      return "FUTEX_FD";
    case FUTEX_REQUEUE:
      return "FUTEX_REQUEUE";
    case FUTEX_CMP_REQUEUE:
      return "FUTEX_CMP_REQUEUE";
    case FUTEX_WAKE_OP:
      return "FUTEX_WAKE_OP";
    case FUTEX_LOCK_PI:
      return "FUTEX_LOCK_PI";
    case FUTEX_UNLOCK_PI:
      return "FUTEX_UNLOCK_PI";
    case FUTEX_TRYLOCK_PI:
      return "FUTEX_TRYLOCK_PI";
    case FUTEX_WAIT_REQUEUE_PI:
      return "FUTEX_WAIT_REQUEUE_PI";
    case FUTEX_CMP_REQUEUE_PI:
      return "FUTEX_CMP_REQUEUE_PI";
    case FUTEX_LOCK_PI2:
      return "FUTEX_LOCK_PI2";
    default:
      return NULL;
  }
}

long futexCall(uint32_t* word, int op, uint32_t value,
               const struct timespec* timeout, uint32_t bitset) {
  const int command = op & FUTEX_CMD_MASK;
  const int followed = command == FUTEX_WAIT || command == FUTEX_WAKE ||
                       command == FUTEX_WAIT_BITSET ||
                       command == FUTEX_WAKE_BITSET;
  if (!followed) {
    const char* name = operationName(command);
    if (name != NULL) {
      fail(kFailUnseen,
           "thread %d calls futex operation %s, which vesk-explore cannot "
           "follow",
           self(), name);
    }
    fail(kFailUnseen,
         "thread %d calls futex operation %d, which vesk-explore cannot "
         "follow",
         self(), command);
  }
  if ((op & FUTEX_CLOCK_REALTIME) != 0 && command != FUTEX_WAIT_BITSET) {
    return failed(ENOSYS);
  }
  if (((uintptr_t)word & 3U) != 0) {
    return failed(EINVAL);
  }
  if (command == FUTEX_WAKE || command == FUTEX_WAKE_BITSET) {
    const uint32_t mask =
        command == FUTEX_WAKE ? FUTEX_BITSET_MATCH_ANY : bitset;
    if (mask == 0) {
      return failed(EINVAL);
    }
    return futexWake(word, (int)value, mask);
  }
  const uint32_t mask = command == FUTEX_WAIT ? FUTEX_BITSET_MATCH_ANY : bitset;
  if (mask == 0) {
    return failed(EINVAL);
  }
  if (timeout == NULL) {
    return futexWait(word, value, mask, 0, 0);
  }
  if (!veskTimespecValid(timeout)) {
    return failed(EINVAL);
  }
  // FUTEX_WAIT's time-out is relative, FUTEX_WAIT_BITSET's a deadline on
  // the monotonic clock or, with FUTEX_CLOCK_REALTIME, the realtime one.
  int64_t deadline = 0;
  if (command == FUTEX_WAIT) {
    deadline = veskNsSum(now, veskNsOf(timeout));
  } else {
    const clockid_t clock =
        (op & FUTEX_CLOCK_REALTIME) != 0 ? CLOCK_REALTIME : CLOCK_MONOTONIC;
    deadline = virtualDeadline(clock, timeout);
  }
  return futexWait(word, value, mask, 1, deadline);
}
