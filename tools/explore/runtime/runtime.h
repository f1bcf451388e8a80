// The parts of vesk-explore's runtime, preloaded into the program under
// test. At main it becomes a fork server (protocol.h); in each forked run
// it serialises the program's threads: exactly one application thread has
// the turn, every other one is parked on its own futex, and at every
// scheduling point the thread with the turn decides who goes on and hands
// the turn over.
//
//   interpose_*.c  the C entry points: outside a run the real function,
//                  inside one a translation into the objects' calls;
//   mutex.c, condition.c, thread.c, clock.c, futex.c, channel.c
//                  the emulated objects: their state, which blocked
//                  threads can go on, and the steps they make;
//   memory.c       an instrumented program's memory (vesk-explore-cc):
//                  atomics as scheduling points, plain accesses checked
//                  for data races;
//   weak.c         under --model rc11, the stores each atomic load may
//                  read, and what reading one orders;
//   format.c       the memory that formatted calls reach through their
//                  arguments;
//   signals.c      the program's signal handlers, called through the
//                  runtime's;
//   scheduler.c    the turn, the options at a point, the choice taken and
//                  its record in the trace;
//   server.c       the fork server and the start and end of a run.
//
// All state below is touched only by the thread with the turn.
#ifndef VESK_EXPLORE_RUNTIME_H
#define VESK_EXPLORE_RUNTIME_H

#include <dirent.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <threads.h>
#include <time.h>
#include <unistd.h>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "protocol.h"

#define TLS __thread __attribute__((tls_model("initial-exec")))
#define RUNTIME_HIDDEN __attribute__((visibility("hidden")))

enum { kFailureStatus = 86, kDefaultStepLimit = 1 << 20 };

typedef struct Thread Thread;
typedef struct Mutex Mutex;

// A value of up to 16 bytes that a thread read from memory (spin.c).
enum { kSpinReads = 16 };
typedef struct {
  uintptr_t address;
  size_t size;
  unsigned char value[16];
} SpinRead;

// What a thread's pending call waits for. The object that owns the call
// says when it can complete and what a time-out does to it.
typedef struct {
  // The call can complete now.
  int (*canGoOn)(const Thread* thread);
  // The thread's deadline has come: end the call as timed out. NULL for a
  // call without a deadline.
  void (*timeOut)(Thread* thread);
  // Timed out now, the call could complete at once.
  int (*canGoOnTimedOut)(const Thread* thread);
  // An untimed wait that may end without a notify, and can go on then.
  int (*canWakeSpuriously)(const Thread* thread);
  void (*wakeSpuriously)(Thread* thread);
  // For a deadlock's report: what it waits for; 0 when not blocked.
  int (*describe)(char* text, size_t size, int number, const Thread* thread);
  // A cancellation point: a cancel ends the wait, with ECANCELED as the
  // result. NULL for a wait that is none.
  void (*cancel)(Thread* thread);
} Blocking;

struct Thread {
  _Atomic int go;
  const Blocking* blocking;  // kRunning at a point that can always complete
  int finished;
  // The pending call, for the trace.
  ExploreCall call;
  const void* object;
  const void* partner;
  uint8_t use;  // ExploreUse
  uintptr_t site;
  uint32_t event;  // its index in the trace, once it ran
  // What the blocking call waits for.
  Mutex* mutex;
  const pthread_cond_t* cond;
  int target;
  int hasDeadline;
  int64_t deadline;
  uint64_t waitSequence;
  void* record;     // the emulated object of the other kinds it waits on
  uint64_t round;   // a barrier's round it waits to end
  uint32_t bitset;  // of a futex wait
  int result;
  // The thread itself.
  pthread_t handle;
  int joined;
  uint64_t priority;
  int held;  // mutexes held, outside a wait
  // Cancellation, as pthread_setcancelstate and _setcanceltype left it.
  int cancelPending;
  int cancelDisabled;
  int cancelAsync;
  int cancelActed;  // the thread is being cancelled
  // Fairness: the step at which the thread was last chosen, and its last
  // yield, with the threads that could go on then (while `yielding`).
  uint64_t chosenAt;
  uint64_t yieldedAt;
  int runOn;  // yields left that do not hold it back
  int yielding;
  uint64_t yieldedTo[kExploreMaxThreads / 64];
  // The values it read since it last changed what other threads see.
  int readCount;
  int readNext;
  int readsUnchanged;
  SpinRead reads[kSpinReads];
  // Signals: the program's mask while the thread is parked, the signals
  // other threads sent it whose handlers have not run (bit n - 1 for n),
  // and whether it was given the turn to run them.
  sigset_t mask;
  uint64_t signalsSent;
  int handling;
};

extern RUNTIME_HIDDEN const Blocking kRunning;

// Pieces that many Blocking descriptors share.
RUNTIME_HIDDEN int blockingAlways(const Thread* thread);
RUNTIME_HIDDEN int blockingNever(const Thread* thread);
// Ends the pending call as timed out: it returns ETIMEDOUT at once.
RUNTIME_HIDDEN void blockingTimedOut(Thread* thread);
// The numbers of the threads whose pending call is `blocking` and that
// `matches` (with `key`), in the order they began to wait; returns how
// many.
RUNTIME_HIDDEN int waitersWhere(const Blocking* blocking,
                                int (*matches)(const Thread*, const void*),
                                const void* key, int* numbers);
extern RUNTIME_HIDDEN const Blocking kFinished;

// ---- scheduler.c --------------------------------------------------------

extern RUNTIME_HIDDEN ExploreShared* shared;
extern RUNTIME_HIDDEN int exploring;  // inside a run
extern RUNTIME_HIDDEN Thread* threads;
extern RUNTIME_HIDDEN int threadCount;
extern RUNTIME_HIDDEN int threadCapacity;
extern RUNTIME_HIDDEN int64_t now;
extern RUNTIME_HIDDEN TLS int selfPlusOne;  // 0: not a thread of the run

static inline int self(void) { return selfPlusOne - 1; }

// The calling thread is a live thread of the run.
static inline int inRun(void) {
  return exploring && selfPlusOne != 0 && !threads[selfPlusOne - 1].finished;
}

// In the server, before the runs: the thread table, untouched until a run.
RUNTIME_HIDDEN void schedulerPrepare(void);
RUNTIME_HIDDEN void schedulerStart(void);
// The records of the thread table beyond the run's threads.
RUNTIME_HIDDEN void schedulerUntouched(uintptr_t range[2]);
// A new thread's record, number threadCount; the table grows as needed.
RUNTIME_HIDDEN Thread* schedulerAddThread(void);

// The calling thread's pending call is `call` on `object`, from `site`;
// then it waits as `blocking` says until it has the turn and the call can
// complete. Returns the index of its step in the trace.
RUNTIME_HIDDEN uint32_t step(ExploreCall call, const void* object,
                             const Blocking* blocking);
// The same for a call that touches a second object (protocol.h).
RUNTIME_HIDDEN uint32_t stepWith(ExploreCall call, const void* object,
                                 const void* partner, const Blocking* blocking);
// The same for a call whose dependence needs `use` (ExploreUse).
RUNTIME_HIDDEN uint32_t stepUsing(ExploreCall call, const void* object,
                                  uint8_t use, const Blocking* blocking);
// The calling thread yields (sched_yield, a failed trylock, a timed lock
// that timed out, a read of a spin on memory): until it is chosen again, a
// switch away from it is no preemption, and it goes ahead of a thread that
// could go on now, has not run since and can still go on, only as a
// preemption, which lets it run on through its next yields.
RUNTIME_HIDDEN void yieldMark(void);
// sched_yield: a yield and a scheduling point.
RUNTIME_HIDDEN void yieldNow(void);
// A new thread's first wait for the turn.
RUNTIME_HIDDEN void schedulerFirstTurn(void);
// The calling thread has finished: hands the turn on for good.
RUNTIME_HIDDEN void schedulerLeave(void);
// The calling thread, which has the turn, read the virtual clock: a step
// of its own in the trace, though no scheduling point.
RUNTIME_HIDDEN void recordClockRead(void);
// Sets the result of step `event` in the trace.
RUNTIME_HIDDEN void stepResult(uint32_t event, int result);
// Adds to the use of step `event`, the caller's latest, what its call
// learnt as it completed.
RUNTIME_HIDDEN void stepUse(uint32_t event, uint8_t use);

// The run is over (reuse.c): every other live thread of the run, given the
// turn, leaves; the main thread, given it, ends the run.
RUNTIME_HIDDEN void schedulerDismiss(void);
// Whether a thread has ended the run; then *code is its exit status.
RUNTIME_HIDDEN int schedulerEnding(int* code);
// The calling thread, not the main one, hands the end of the run with exit
// status `code` to the main thread and leaves.
__attribute__((noreturn)) RUNTIME_HIDDEN void schedulerHandToMain(int code);

// Picks one of `options` for a waiter to wake (kChoiceSignal); every one
// is free.
RUNTIME_HIDDEN int decideWaiter(int options);
// Picks one of `options` stores for an atomic load to read (kChoiceRead):
// 0 the latest, k the k-th before it.
RUNTIME_HIDDEN int decideRead(int options);

RUNTIME_HIDDEN uint64_t nextRandom(void);

__attribute__((noreturn, format(printf, 2, 3))) RUNTIME_HIDDEN void fail(
    ExploreFailure failure, const char* format, ...);

// The return address into the program of the interposed call being made,
// recorded with the next step. Set by the entry points.
extern RUNTIME_HIDDEN TLS uintptr_t callSite;
#define ENTRY_SITE() (callSite = (uintptr_t)__builtin_return_address(0))

// ---- reuse.c ------------------------------------------------------------
//
// A run's process serves run after run: at its start it saves what the
// program's state is (its writable memory, its mappings, its descriptors),
// and at a run's end it answers the driver and puts that state back, unless
// the run did what no restore can undo; then the process ends, as a fresh
// one would, and the server forks the next.

// Before the program's own constructors run: notes the descriptors open
// then, which others may share.
RUNTIME_HIDDEN void reuseNoteInherited(void);
// In the server at main: the memory the snapshots live in, and what the
// runs share with the server that the program made before main (its shared
// anonymous memory, the offsets of its descriptors), kept to be put back
// before every run.
RUNTIME_HIDDEN void reusePrepare(void);
// In the server, before it forks a run process.
RUNTIME_HIDDEN void reuseNewProcess(void);
// At the start of a run: ends it as kFailUnseen, naming what, when what the
// program made before main could not be put back for it.
RUNTIME_HIDDEN void reuseRefuseUnrestored(void);
// In the run process before its first run: takes its snapshot and returns
// 0; returns 1 each time the process is back, restored, for another run.
RUNTIME_HIDDEN int reuseStart(void);
// The run did what no restore can undo: its process ends with it.
RUNTIME_HIDDEN void reuseTouched(void);
// The run changed its mappings in a way their total size may not show.
RUNTIME_HIDDEN void reuseAreasTouched(void);
// The run process's own: /proc/self/statm.
enum { kReuseFdStatm = kExploreFdErr + 1 };
// Whether `fd` is one of the runtime's own in a run process that serves
// many runs: the requests, the answers, /proc/self/statm. The program's
// calls leave them alone, or give them up (a dup2 onto one): the process
// then ends with its run, and the server answers for it.
RUNTIME_HIDDEN int reuseOwnsFd(int fd);
RUNTIME_HIDDEN void reuseGiveFd(int fd);
// The exit status the program is ending with.
RUNTIME_HIDDEN void reuseExitCode(int code);
// The run ends with exit status `code`: returns when its process cannot be
// reused, else answers the driver and restores the process.
RUNTIME_HIDDEN void reuseEnd(int code);
__attribute__((noreturn)) RUNTIME_HIDDEN void reuseEndOnMain(int code);
// Registered with atexit before the program's constructors run: the end of
// a run that exits.
RUNTIME_HIDDEN void reuseAtExit(void);
// Registered with at_quick_exit likewise: the end of a run that calls
// quick_exit.
RUNTIME_HIDDEN void reuseAtQuickExit(void);

// ---- mutex.c ------------------------------------------------------------

// A robust mutex's state once a holder ended holding it.
typedef enum { kConsistent, kOwnerDied, kNotRecoverable } MutexState;

struct Mutex {
  const pthread_mutex_t* address;
  int holder;  // thread number, -1 when free
  int count;
  int type;  // PTHREAD_MUTEX_NORMAL, _RECURSIVE, _ERRORCHECK
  int robust;
  MutexState state;
  uintptr_t site;  // where the holder took it
};

RUNTIME_HIDDEN Mutex* mutexOf(const pthread_mutex_t* address);
RUNTIME_HIDDEN void mutexForget(const pthread_mutex_t* address);
RUNTIME_HIDDEN int mutexLock(pthread_mutex_t* mutex, int hasDeadline,
                             int64_t deadline);
RUNTIME_HIDDEN int mutexTrylock(pthread_mutex_t* mutex);
RUNTIME_HIDDEN int mutexUnlock(pthread_mutex_t* mutex);
RUNTIME_HIDDEN void mutexDestroy(pthread_mutex_t* mutex);
RUNTIME_HIDDEN int mutexConsistent(pthread_mutex_t* mutex);
// Thread `number` ends: the robust mutexes it holds are released, each a
// step, for the next locker to get EOWNERDEAD; the others stay held, with a
// warning.
RUNTIME_HIDDEN void mutexThreadEnded(int number);
// The lock of a thread woken from a wait, taken again: the calling thread
// blocks until `mutex` is free.
extern RUNTIME_HIDDEN const Blocking kRelockAfterWait;
// The calling thread takes `mutex`, free, again after a wait, `count`
// times: 0, or EOWNERDEAD for a robust mutex whose holder ended.
RUNTIME_HIDDEN int mutexRetake(Mutex* mutex, int count);

// ---- condition.c --------------------------------------------------------

RUNTIME_HIDDEN int condWait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                            int hasDeadline, int64_t deadline);
// The clock that `cond` measures its timed waits on.
RUNTIME_HIDDEN clockid_t condClock(const pthread_cond_t* cond);
RUNTIME_HIDDEN int condSignal(pthread_cond_t* cond);
RUNTIME_HIDDEN int condBroadcast(pthread_cond_t* cond);
RUNTIME_HIDDEN void condDestroy(pthread_cond_t* cond);

// ---- rwlock.c, semaphore.c, barrier.c, spin.c, once.c ----------------
//
// The objects of the other kinds, each a record keyed by its address and
// never passed to the real calls during a run. Deadlines are virtual
// (clock.c); a call returns what the real one would.

// After the real init, which wrote the kind.
RUNTIME_HIDDEN void rwlockInit(pthread_rwlock_t* lock);
RUNTIME_HIDDEN int rwlockRead(pthread_rwlock_t* lock, int hasDeadline,
                              int64_t deadline);
RUNTIME_HIDDEN int rwlockTryRead(pthread_rwlock_t* lock);
RUNTIME_HIDDEN int rwlockWrite(pthread_rwlock_t* lock, int hasDeadline,
                               int64_t deadline);
RUNTIME_HIDDEN int rwlockTryWrite(pthread_rwlock_t* lock);
RUNTIME_HIDDEN int rwlockUnlock(pthread_rwlock_t* lock);
RUNTIME_HIDDEN void rwlockDestroy(pthread_rwlock_t* lock);

// Like the real calls: 0, or -1 with errno set.
RUNTIME_HIDDEN int semInit(sem_t* sem, unsigned value);
RUNTIME_HIDDEN int semWait(sem_t* sem, int hasDeadline, int64_t deadline);
RUNTIME_HIDDEN int semTryWait(sem_t* sem);
RUNTIME_HIDDEN int semPost(sem_t* sem);
RUNTIME_HIDDEN int semValue(sem_t* sem, int* value);
RUNTIME_HIDDEN void semDestroy(sem_t* sem);
// A semaphore of sem_open, made before the runs: its use in a run is
// refused.
RUNTIME_HIDDEN void semNamed(const sem_t* sem);

// Also outside a run, before main: the runs inherit the barrier.
RUNTIME_HIDDEN void barrierInit(pthread_barrier_t* barrier, unsigned count);
RUNTIME_HIDDEN int barrierWait(pthread_barrier_t* barrier);
RUNTIME_HIDDEN void barrierDestroy(pthread_barrier_t* barrier);

RUNTIME_HIDDEN void spinInit(pthread_spinlock_t* lock);
RUNTIME_HIDDEN int spinLock(pthread_spinlock_t* lock);
RUNTIME_HIDDEN int spinTrylock(pthread_spinlock_t* lock);
RUNTIME_HIDDEN int spinUnlock(pthread_spinlock_t* lock);
RUNTIME_HIDDEN void spinDestroy(pthread_spinlock_t* lock);

RUNTIME_HIDDEN int onceRun(pthread_once_t* once, void (*routine)(void));

// A thread spins on memory when all it did since it last changed what
// another thread can see is read values it had read in that time, or read
// more values than are kept: it waits for another thread to change one.
// Each such read is a yield (yieldMark).
// The calling thread reads the `size` bytes (at most 16) at `address`,
// which its step has made current, and changes nothing.
RUNTIME_HIDDEN void spinRead(const volatile void* address, size_t size);
// The calling thread changed what another thread can see: a store, a
// successful read-modify-write, a step on a synchronisation object, output.
RUNTIME_HIDDEN void spinChanged(void);

// Thread `number` ends: the rwlocks and spin locks it holds stay held,
// with a warning.
RUNTIME_HIDDEN void rwlockThreadEnded(int number);
RUNTIME_HIDDEN void spinThreadEnded(int number);

// ---- table.c ------------------------------------------------------------

// Records of one kind of object, keyed by address; each record starts
// with the address. Records never move; a new one is zero but for it.
typedef struct {
  size_t recordSize;
  const char* name;  // in the limit's message: "rwlocks"
  unsigned char* arena;
  size_t used;
  void** index;
  size_t indexSize;
  size_t indexUsed;
} RecordTable;

// In the server: the memory every run's tables are taken from.
RUNTIME_HIDDEN void tablesPrepare(void);
// What of that memory the run has not touched.
RUNTIME_HIDDEN void tablesUntouched(uintptr_t range[2]);
// The record of `address`, NULL when it has none.
RUNTIME_HIDDEN void* recordFind(RecordTable* table, const void* address);
// The record of `address`, made when new; *made says whether it was.
RUNTIME_HIDDEN void* recordOf(RecordTable* table, const void* address,
                              int* made);
// Calls `visit` on every record.
RUNTIME_HIDDEN void recordEach(RecordTable* table, void (*visit)(void*, int),
                               int argument);

// ---- futex.c ------------------------------------------------------------

// A futex call as the syscall returns it: the result, or -1 with errno.
// Only FUTEX_WAIT, FUTEX_WAIT_BITSET, FUTEX_WAKE and FUTEX_WAKE_BITSET are
// followed; any other operation ends the run as kFailUnseen.
RUNTIME_HIDDEN long futexCall(uint32_t* word, int op, uint32_t value,
                              const struct timespec* timeout, uint32_t bitset);
RUNTIME_HIDDEN long futexWait(const uint32_t* word, uint32_t expected,
                              uint32_t bitset, int hasDeadline,
                              int64_t deadline);
RUNTIME_HIDDEN long futexWake(const uint32_t* word, int count, uint32_t bitset);

// ---- channel.c ----------------------------------------------------------
//
// Streams and descriptors as objects. A stdio or descriptor call is a step
// on the open file description beneath (a stream without one, such as
// fmemopen's, on its FILE*): a pipe, a file's inode (all its opens: their
// writes meet in the file), every socket as one, every eventfd as one. A read
// that would block on a pipe, unix socket or eventfd that only a thread of the
// run can fill waits, emulated, until it can complete; any other goes to
// the kernel as it is. Keys are cached per descriptor until one of the
// calls that may make a number name another description.

// Such a call: a close, dup2, fclose, freopen, ...
RUNTIME_HIDDEN void channelForget(void);
// The calling thread's call `call` on descriptor `fd`, one that does not
// wait.
RUNTIME_HIDDEN void channelDescriptor(ExploreCall call, int fd);
// Its read of `size` bytes from `fd`, which blocks while there is nothing
// to read.
RUNTIME_HIDDEN void channelRead(int fd, size_t size);
// A pipe made: its key is its read end's, whichever end a step meets first.
RUNTIME_HIDDEN void channelPipe(const int fds[2]);
// Its stdio call on `stream`; NULL for every stream (fflush(NULL)).
RUNTIME_HIDDEN void channelStream(ExploreCall call, FILE* stream);
// Inside a stdio call: the descriptor calls made there are glibc's (or a
// cookie stream's), under the stream's lock, and no points.
extern RUNTIME_HIDDEN TLS int stdioDepth;

// ---- thread.c -----------------------------------------------------------

RUNTIME_HIDDEN int threadCreate(pthread_t* thread, const pthread_attr_t* attr,
                                void* (*start)(void*), void* argument);
// Before the real join: returns once the target has ended. A
// cancellation point.
RUNTIME_HIDDEN void threadJoin(pthread_t thread);
// pthread_tryjoin_np, and pthread_timedjoin_np and _clockjoin_np with the
// virtual deadline (none when `hasDeadline` is 0): 0 once the target has
// ended (the caller then makes the real join), EBUSY, ETIMEDOUT; ESRCH for
// a thread not of the run. The timed ones are cancellation points.
RUNTIME_HIDDEN int threadTryJoin(pthread_t thread);
RUNTIME_HIDDEN int threadTimedJoin(pthread_t thread, int hasDeadline,
                                   int64_t deadline);
// Cancellation, deferred: a cancel is pending until the target, able to
// act on it, reaches a cancellation point; it then ends as cancelled,
// through glibc's unwinding (cleanup handlers and destructors run). The
// cancel is a step, and ends the target's wait at a cancellation point.
RUNTIME_HIDDEN int threadCancel(pthread_t thread);
RUNTIME_HIDDEN int threadSetCancelState(int state, int* old);
RUNTIME_HIDDEN int threadSetCancelType(int type, int* old);
RUNTIME_HIDDEN void threadTestCancel(void);
// The calling thread can act on a pending cancel.
RUNTIME_HIDDEN int threadCancelPending(void);
// The calling thread acts on its pending cancel.
__attribute__((noreturn)) RUNTIME_HIDDEN void threadCancelNow(void);
// A cancellation point's `cancel`: the wait ends at once.
RUNTIME_HIDDEN void blockingCancelled(Thread* thread);
// Thread `number` ended holding `object`, taken by `call` at `site`.
RUNTIME_HIDDEN void threadWarnEnded(int number, ExploreCall call,
                                    const void* object, uintptr_t site);
// A thread's end, by return, pthread_exit or the main thread's end.
RUNTIME_HIDDEN void threadEnd(void);
// exit's start, called or at main's return: a step, dependent with every
// other call of exit, after which the calling thread runs exit's handlers
// while the others go on. A thread that calls exit while another runs them
// waits until the process ends; one that calls it again from a handler goes on.
RUNTIME_HIDDEN void threadExitStarts(void);
// The process ends: a step of the calling thread, after which it takes
// none and hands the turn to no one but to end the run; the steps the
// others had pending are in the trace's table of them (protocol.h). Once
// only.
RUNTIME_HIDDEN void threadProcessEnds(void);
// In the server, before the runs: the stacks that the runs' threads reuse.
RUNTIME_HIDDEN void threadStacksPrepare(void);
// The stacks no thread of the run has had.
RUNTIME_HIDDEN void threadStacksUntouched(uintptr_t range[2]);
// Fails the run as kFailUnseen when the process has a thread the runtime
// did not create: at a deadlock it may be what the blocked threads wait
// for; at the end, the run ran code the runtime did not schedule.
RUNTIME_HIDDEN void threadRefuseUnknown(void);
// The calling thread is its process's only one.
RUNTIME_HIDDEN int threadAlone(void);
// The live thread of the run that `handle` or kernel id `tid` names; -1
// when none is.
RUNTIME_HIDDEN int threadNamed(pthread_t handle);
RUNTIME_HIDDEN int threadWithTid(pid_t tid);

// ---- clock.c ------------------------------------------------------------

// A deadline on `clock` as a time of the virtual monotonic clock.
RUNTIME_HIDDEN int64_t virtualDeadline(clockid_t clock,
                                       const struct timespec* time);
RUNTIME_HIDDEN void sleepUntil(int64_t deadline);
RUNTIME_HIDDEN void clockStart(void);
// The virtual time on `clock`; 0 when the clock is not virtual.
RUNTIME_HIDDEN int virtualTime(clockid_t clock, int64_t* ns);

// ---- memory.c -----------------------------------------------------------

// The ExploreMemory of the run, resolved at its start.
extern RUNTIME_HIDDEN int memoryMode;
RUNTIME_HIDDEN void memoryStart(void);
// The calling thread's step `call` on `object` has been taken; also called
// where an object is released without a step on it.
RUNTIME_HIDDEN void memoryStepped(ExploreCall call, const void* object);
// Orders through `object` (a key of channel.c, a thread, a stream) where
// the step's outcome says so: a release leaves all the calling thread did
// so far on the object, an acquire orders the caller after all left there.
RUNTIME_HIDDEN void memoryRelease(const void* object);
RUNTIME_HIDDEN void memoryAcquire(const void* object);
// A handler for signal `number` was installed; one is about to run on the
// calling thread, which is ordered after every installation.
RUNTIME_HIDDEN void memorySignalInstalled(int number);
RUNTIME_HIDDEN void memorySignalHandled(int number);
// Thread `number`, made by the calling thread, starts after all it did.
RUNTIME_HIDDEN void memoryThreadCreated(int number);
// The calling thread is about to end: its stack may go to a later thread.
RUNTIME_HIDDEN void memoryThreadEnded(void);
// Whether a call from `site` (a return address) makes accesses the race
// detector checks: in a run under --memory races, from outside the runtime.
RUNTIME_HIDDEN int memoryWatched(uintptr_t site);
// A library function, called from `site`, reads or writes `size` bytes at
// `address` (interpose_memory.c, and the buffers of the I/O calls in
// interpose_io.c and interpose_stdio.c); only where memoryWatched(site).
RUNTIME_HIDDEN void memoryLibraryAccess(const void* address, size_t size,
                                        int write, uintptr_t site);
// A synchronisation object of `size` bytes is initialised or destroyed by a
// call from `site`: a write of all of it, which races with uses that no
// synchronisation orders.
RUNTIME_HIDDEN void memoryObjectWritten(const void* object, size_t size,
                                        uintptr_t site);
// The allocator handed out `block` of `size` bytes to a call from `site`
// (NULL: none).
RUNTIME_HIDDEN void memoryAllocated(void* block, size_t size, uintptr_t site);
// `block`, not NULL, is about to be given back by a call from `site`.
RUNTIME_HIDDEN void memoryReleased(void* block, uintptr_t site);

// ---- weak.c -------------------------------------------------------------

// Under --model rc11 in a run that sees the atomics, each atomic location
// keeps its stores in modification order with the view each carries, each
// thread its view, and a load reads any store no later than what the
// thread has seen: RC11's coherence, release and acquire (consume as
// acquire) through stores, read-modify-writes and fences, and seq_cst
// stores and fences through one view they share. A store goes anywhere in
// modification order after what its thread has seen there (a choice, last
// first), never between a read-modify-write and the store it read;
// read-modify-writes read the latest store and go last. A
// compare-and-exchange reads any store a load may: one of another value
// than expected and it fails, the latest of the expected value and it
// succeeds. The memory itself always holds the latest store's
// value: a load that reads an earlier one is given that one's value, and a
// store that goes before the latest leaves the latest's in the memory.
extern RUNTIME_HIDDEN int weakModel;
RUNTIME_HIDDEN void weakStart(void);
RUNTIME_HIDDEN void weakThreadCreated(int number);
// As memory.c's: a step on a synchronisation object orders the thread after
// the object's earlier steps; a release and an acquire through an object.
RUNTIME_HIDDEN void weakSynchronise(const void* object);
RUNTIME_HIDDEN void weakRelease(const void* object);
RUNTIME_HIDDEN void weakAcquire(const void* object);
// Before an atomic operation on `size` bytes at `address` is made.
RUNTIME_HIDDEN void weakBefore(const volatile void* address, size_t size);
// Before a compare-and-exchange of `size` bytes at `address` expecting
// `expected` is made, after weakBefore: the store it reads. When that is
// not the latest, `expected` is made to differ from the memory, so the
// operation fails, and the load's `value` given to weakAtomic gets the
// older store's value.
RUNTIME_HIDDEN void weakCompare(const volatile void* address, size_t size,
                                void* expected, int failureOrder);
// The store read and the store made, each a key for the run (0: none).
typedef struct {
  uint32_t read;
  uint32_t written;
} WeakAccess;
// After the operation `call` (a failing compare-and-exchange as a load)
// with memory order `order`, made at step `event`. A load's `value` holds
// what the memory gave and gets the value of the store it reads; NULL: it
// reads the latest.
RUNTIME_HIDDEN WeakAccess weakAtomic(ExploreCall call,
                                     const volatile void* address, size_t size,
                                     int order, void* value, uint32_t event);
RUNTIME_HIDDEN void weakFence(int order);

// ---- format.c -----------------------------------------------------------
//
// The memory a call from `site` with a format reaches through its
// arguments, for the race detector where memoryWatched(site): printf's
// reads of the strings of %s and its writes of %n, before the call; scanf's
// writes of the first `assigned` results (and of %n), after it. A format
// with numbered arguments is not followed.
RUNTIME_HIDDEN void formatPrinted(const char* format, va_list arguments,
                                  uintptr_t site);
RUNTIME_HIDDEN void formatScanned(const char* format, va_list arguments,
                                  int assigned, uintptr_t site);

// ---- signals.c ----------------------------------------------------------

// sigaction as the program sees it: a handler, also one installed before
// main, is called through the runtime's, which orders it after the
// handler's installations in the run when it runs on the thread with the
// turn; `old` and queries report the actions as the program installed
// them.
RUNTIME_HIDDEN int signalsAction(int number, const struct sigaction* action,
                                 struct sigaction* old);
// signal's forms: sigaction with `flags` (SA_RESTART for signal and
// bsd_signal, SA_RESETHAND | SA_NODEFER for sysv_signal).
RUNTIME_HIDDEN sighandler_t signalsHandler(int number, sighandler_t handler,
                                           int flags);

// A signal sent by the calling thread, with the turn, to thread `target`
// of the run (-1: none) before the real call sends it. One with a handler
// to another live thread is a step, ordered before the handlers it makes
// the target run at its next turn (the scheduler's); refused when the
// target blocks it.
RUNTIME_HIDDEN void signalsToThread(int target, int number);
// kill of the caller's process: the kernel gives the signal to the caller,
// the only thread that does not block it. One with a handler that the
// caller blocks waits for a thread to let it through: the caller, or one
// given the turn, which hand-over refuses.
RUNTIME_HIDDEN void signalsToProcess(int number);
// The turn is about to go to thread `next`.
RUNTIME_HIDDEN void signalsHandOver(int next);
// The key of thread `thread`'s handler for signal `number`.
RUNTIME_HIDDEN const void* signalsKey(int thread, int number);

// A thread without the turn blocks every signal, so that the kernel gives
// one for the process to the thread with the turn and keeps one for the
// thread until it has the turn again: hold saves the program's mask in
// `kept` and blocks all, before the turn is handed over; let go puts
// `kept` back once the turn is the thread's.
RUNTIME_HIDDEN void signalsHold(sigset_t* kept);
RUNTIME_HIDDEN void signalsLetGo(const sigset_t* kept);

// ---- real.c -------------------------------------------------------------

// The functions the runtime interposes, as the program would have called
// them without it.
typedef struct {
  int (*libcStartMain)(int (*)(int, char**, char**), int, char**,
                       void (*)(void), void (*)(void), void (*)(void), void*);
  int (*create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  int (*join)(pthread_t, void**);
  int (*tryjoin)(pthread_t, void**);
  int (*timedjoin)(pthread_t, void**, const struct timespec*);
  int (*clockjoin)(pthread_t, void**, clockid_t, const struct timespec*);
  int (*cancel)(pthread_t);
  int (*setCancelState)(int, int*);
  int (*setCancelType)(int, int*);
  void (*testCancel)(void);
  void (*threadExit)(void*);
  void (*exit)(int);
  void (*quickExit)(int);
  int (*mutexInit)(pthread_mutex_t*, const pthread_mutexattr_t*);
  int (*mutexDestroy)(pthread_mutex_t*);
  int (*mutexLock)(pthread_mutex_t*);
  int (*mutexTrylock)(pthread_mutex_t*);
  int (*mutexUnlock)(pthread_mutex_t*);
  int (*mutexTimedlock)(pthread_mutex_t*, const struct timespec*);
  int (*mutexClocklock)(pthread_mutex_t*, clockid_t, const struct timespec*);
  int (*condInit)(pthread_cond_t*, const pthread_condattr_t*);
  int (*mutexConsistent)(pthread_mutex_t*);
  int (*condDestroy)(pthread_cond_t*);
  int (*condWait)(pthread_cond_t*, pthread_mutex_t*);
  int (*condTimedwait)(pthread_cond_t*, pthread_mutex_t*,
                       const struct timespec*);
  int (*condClockwait)(pthread_cond_t*, pthread_mutex_t*, clockid_t,
                       const struct timespec*);
  int (*condSignal)(pthread_cond_t*);
  int (*condBroadcast)(pthread_cond_t*);
  unsigned (*sleep)(unsigned);
  int (*usleep)(useconds_t);
  int (*nanosleep)(const struct timespec*, struct timespec*);
  int (*clockNanosleep)(clockid_t, int, const struct timespec*,
                        struct timespec*);
  int (*schedYield)(void);
  int (*clockGettime)(clockid_t, struct timespec*);
  int (*gettimeofday)(struct timeval*, void*);
  time_t (*time)(time_t*);
  ssize_t (*write)(int, const void*, size_t);
  size_t (*fwrite)(const void*, size_t, size_t, FILE*);
  int (*fputs)(const char*, FILE*);
  int (*puts)(const char*);
  int (*fputc)(int, FILE*);
  int (*putc)(int, FILE*);
  int (*vfprintf)(FILE*, const char*, va_list);
  int (*vfprintfChk)(FILE*, int, const char*, va_list);
  int (*fflush)(FILE*);
  size_t (*fread)(void*, size_t, size_t, FILE*);
  size_t (*freadChk)(void*, size_t, size_t, size_t, FILE*);
  char* (*fgets)(char*, int, FILE*);
  char* (*fgetsChk)(char*, size_t, int, FILE*);
  int (*fgetc)(FILE*);
  int (*getc)(FILE*);
  int (*vfscanf)(FILE*, const char*, va_list);
  ssize_t (*getdelim)(char**, size_t*, int, FILE*);
  int (*fseek)(FILE*, long, int);
  int (*fseeko)(FILE*, off_t, int);
  long (*ftell)(FILE*);
  off_t (*ftello)(FILE*);
  void (*rewind)(FILE*);
  int (*fgetpos)(FILE*, fpos_t*);
  int (*fsetpos)(FILE*, const fpos_t*);
  int (*fclose)(FILE*);
  FILE* (*freopen)(const char*, const char*, FILE*);
  int (*fcloseall)(void);
  int (*pclose)(FILE*);
  ssize_t (*read)(int, void*, size_t);
  ssize_t (*readChk)(int, void*, size_t, size_t);
  ssize_t (*pread)(int, void*, size_t, off_t);
  ssize_t (*pwrite)(int, const void*, size_t, off_t);
  ssize_t (*readv)(int, const struct iovec*, int);
  ssize_t (*writev)(int, const struct iovec*, int);
  ssize_t (*recv)(int, void*, size_t, int);
  ssize_t (*send)(int, const void*, size_t, int);
  ssize_t (*recvfrom)(int, void*, size_t, int, __SOCKADDR_ARG, socklen_t*);
  ssize_t (*sendto)(int, const void*, size_t, int, __CONST_SOCKADDR_ARG,
                    socklen_t);
  ssize_t (*recvmsg)(int, struct msghdr*, int);
  ssize_t (*sendmsg)(int, const struct msghdr*, int);
  off_t (*lseek)(int, off_t, int);
  int (*eventfdRead)(int, eventfd_t*);
  int (*eventfdWrite)(int, eventfd_t);
  int (*vdprintf)(int, const char*, va_list);
  int (*vdprintfChk)(int, int, const char*, va_list);
  ssize_t (*recvChk)(int, void*, size_t, size_t, int);
  ssize_t (*recvfromChk)(int, void*, size_t, size_t, int, __SOCKADDR_ARG,
                         socklen_t*);
  ssize_t (*preadChk)(int, void*, size_t, off_t, size_t);
  int (*pipe)(int[2]);
  int (*pipe2)(int[2], int);
  int (*closedir)(DIR*);
  int (*rwlockInit)(pthread_rwlock_t*, const pthread_rwlockattr_t*);
  int (*rwlockDestroy)(pthread_rwlock_t*);
  int (*rwlockRdlock)(pthread_rwlock_t*);
  int (*rwlockWrlock)(pthread_rwlock_t*);
  int (*rwlockTryrdlock)(pthread_rwlock_t*);
  int (*rwlockTrywrlock)(pthread_rwlock_t*);
  int (*rwlockTimedrdlock)(pthread_rwlock_t*, const struct timespec*);
  int (*rwlockTimedwrlock)(pthread_rwlock_t*, const struct timespec*);
  int (*rwlockClockrdlock)(pthread_rwlock_t*, clockid_t,
                           const struct timespec*);
  int (*rwlockClockwrlock)(pthread_rwlock_t*, clockid_t,
                           const struct timespec*);
  int (*rwlockUnlock)(pthread_rwlock_t*);
  int (*semInit)(sem_t*, int, unsigned);
  int (*semDestroy)(sem_t*);
  int (*semWait)(sem_t*);
  int (*semTrywait)(sem_t*);
  int (*semTimedwait)(sem_t*, const struct timespec*);
  int (*semClockwait)(sem_t*, clockid_t, const struct timespec*);
  int (*semPost)(sem_t*);
  int (*semGetvalue)(sem_t*, int*);
  sem_t* (*semOpen)(const char*, int, ...);
  int (*semClose)(sem_t*);
  int (*semUnlink)(const char*);
  int (*barrierInit)(pthread_barrier_t*, const pthread_barrierattr_t*,
                     unsigned);
  int (*barrierWait)(pthread_barrier_t*);
  int (*barrierDestroy)(pthread_barrier_t*);
  int (*spinInit)(pthread_spinlock_t*, int);
  int (*spinLock)(pthread_spinlock_t*);
  int (*spinTrylock)(pthread_spinlock_t*);
  int (*spinUnlock)(pthread_spinlock_t*);
  int (*spinDestroy)(pthread_spinlock_t*);
  int (*once)(pthread_once_t*, void (*)(void));
  pid_t (*fork)(void);
  void* (*mmap)(void*, size_t, int, int, int, off_t);
  int (*munmap)(void*, size_t);
  int (*mprotect)(void*, size_t, int);
  void* (*mremap)(void*, size_t, size_t, int, ...);
  long (*syscall)(long, ...);
  int (*clone)(int (*)(void*), void*, int, void*, ...);
  int (*thrdCreate)(thrd_t*, thrd_start_t, void*);
  int (*thrdJoin)(thrd_t, int*);
  void (*thrdExit)(int);
  int (*thrdSleep)(const struct timespec*, struct timespec*);
  int (*mtxInit)(mtx_t*, int);
  int (*mtxLock)(mtx_t*);
  int (*mtxTimedlock)(mtx_t*, const struct timespec*);
  int (*mtxTrylock)(mtx_t*);
  int (*mtxUnlock)(mtx_t*);
  void (*mtxDestroy)(mtx_t*);
  int (*cndWait)(cnd_t*, mtx_t*);
  int (*cndTimedwait)(cnd_t*, mtx_t*, const struct timespec*);
  int (*cndSignal)(cnd_t*);
  int (*cndBroadcast)(cnd_t*);
  int (*cndInit)(cnd_t*);
  void (*cndDestroy)(cnd_t*);
  void (*callOnce)(once_flag*, void (*)(void));
  int (*timespecGet)(struct timespec*, int);
  int (*execve)(const char*, char* const[], char* const[]);
  int (*execv)(const char*, char* const[]);
  int (*execvp)(const char*, char* const[]);
  int (*execvpe)(const char*, char* const[], char* const[]);
} RealFunctions;

// `real` finds them at its first use, also before the runtime's own
// constructor has run: a library's constructor, which may run first, calls
// the real functions.
extern RUNTIME_HIDDEN RealFunctions realFunctions;
extern RUNTIME_HIDDEN int realFound;
RUNTIME_HIDDEN void realFind(void);
static inline RealFunctions* realReady(void) {
  if (__builtin_expect(!__atomic_load_n(&realFound, __ATOMIC_ACQUIRE), 0)) {
    realFind();
  }
  return &realFunctions;
}
#define real (*realReady())
extern RUNTIME_HIDDEN int active;  // started by vesk-explore, set with `real`

#endif  // VESK_EXPLORE_RUNTIME_H
