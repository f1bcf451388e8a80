// The annotations that libraries make for ThreadSanitizer when built with
// -fsanitize=thread (__SANITIZE_THREAD__): the dynamic annotations
// (AnnotateHappensBefore, ...), the sanitizer's __tsan_acquire and
// __tsan_release, and its annotations of a library's own mutexes. Defined
// in terms of hooks that the including file defines before it includes
// this header:
//   HAPPENS_BEFORE(address)   what the thread did so far happens before
//                             whatever a later HAPPENS_AFTER(address) follows
//   HAPPENS_AFTER(address)
//   BENIGN(address, size)     races on these bytes are meant: none reported
//   IGNORE(reads, writes)     add to the calling thread's count of nested
//                             regions whose reads, writes are not checked
//   NEW_MEMORY(address, size) the bytes start without a past
// The rest are accepted and do nothing.
#ifndef VESK_EXPLORE_ANNOTATIONS_H
#define VESK_EXPLORE_ANNOTATIONS_H

#include <stddef.h>

// The names are the annotations'; most arguments are unused.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-non-const-parameter)

#define VESK_ANNOTATION __attribute__((visibility("default"), noinline))
// For parameters that the callers' signatures demand but the hooks have no use for; it keeps
// unused-parameter warnings quiet.
#define VESK_UNUSED __attribute__((unused))

// The functions here are full definitions, not inline, so only one source file of a linked module
// may include this header. It adds no extern "C" either: a C++ file has to wrap the include for
// libraries to find the plain names.
VESK_ANNOTATION void AnnotateHappensBefore(const char* file VESK_UNUSED,
                                           int line VESK_UNUSED,
                                           const volatile void* address) {
  HAPPENS_BEFORE(address);
}
// Takes effect only with the same address that the releasing thread passed to
// AnnotateHappensBefore; file and line play no part in the pairing.
VESK_ANNOTATION void AnnotateHappensAfter(const char* file VESK_UNUSED,
                                          int line VESK_UNUSED,
                                          const volatile void* address) {
  HAPPENS_AFTER(address);
}
// The WTF variants are a second set of names for the same annotations. They forward to the plain
// ones, so each hook is used in one place and both sets can be mixed on one address.
VESK_ANNOTATION void WTFAnnotateHappensBefore(const char* file, int line,
                                              const volatile void* address) {
  AnnotateHappensBefore(file, line, address);
}
VESK_ANNOTATION void WTFAnnotateHappensAfter(const char* file, int line,
                                             const volatile void* address) {
  AnnotateHappensAfter(file, line, address);
}

// The description is dropped, so a reason given by the library does not show up anywhere through
// this call.
VESK_ANNOTATION void AnnotateBenignRaceSized(
    const char* file VESK_UNUSED, int line VESK_UNUSED,
    const volatile void* address, size_t size,
    const char* description VESK_UNUSED) {
  BENIGN(address, size);
}
// The caller gives no size, so the hook gets 1 byte. For a race on a whole 4-byte int, the sized
// form with size 4 names all of its bytes.
VESK_ANNOTATION void AnnotateBenignRace(const char* file, int line,
                                        const volatile void* address,
                                        const char* description) {
  AnnotateBenignRaceSized(file, line, address, 1, description);
}
VESK_ANNOTATION void WTFAnnotateBenignRaceSized(const char* file, int line,
                                                const volatile void* address,
                                                size_t size,
                                                const char* description) {
  AnnotateBenignRaceSized(file, line, address, size, description);
}

// The argument is added to a count, not set as a flag, so regions may nest: after two begins and
// one end the count is 1, and reads are still not checked.
VESK_ANNOTATION void AnnotateIgnoreReadsBegin(const char* file VESK_UNUSED,
                                              int line VESK_UNUSED) {
  IGNORE(1, 0);
}
// Must follow a begin on the same thread, as the count belongs to the calling thread; an end on
// another thread would lower the wrong count.
VESK_ANNOTATION void AnnotateIgnoreReadsEnd(const char* file VESK_UNUSED,
                                            int line VESK_UNUSED) {
  IGNORE(-1, 0);
}
// Reads and writes have separate counts, so a region that ignores only writes leaves the reads in
// it checked. To leave out both, a library opens both regions.
VESK_ANNOTATION void AnnotateIgnoreWritesBegin(const char* file VESK_UNUSED,
                                               int line VESK_UNUSED) {
  IGNORE(0, 1);
}
VESK_ANNOTATION void AnnotateIgnoreWritesEnd(const char* file VESK_UNUSED,
                                             int line VESK_UNUSED) {
  IGNORE(0, -1);
}

// For allocators that hand out the same bytes again: without it, the accesses of a block's former
// user could be held against those of its new one, though the two never shared an object.
VESK_ANNOTATION void AnnotateNewMemory(const char* file VESK_UNUSED,
                                       int line VESK_UNUSED,
                                       const volatile void* address,
                                       size_t size) {
  NEW_MEMORY(address, size);
}

// A library's own locks and queues: a release where the annotation says
// one thread hands on, an acquire where another takes over.
VESK_ANNOTATION void AnnotateRWLockReleased(const char* file VESK_UNUSED,
                                            int line VESK_UNUSED,
                                            const volatile void* lock,
                                            long writer VESK_UNUSED) {
  // writer is not looked at, so readers and writers are treated alike: a reader that lets go also
  // hands on what it did to whoever takes the lock later.
  HAPPENS_BEFORE(lock);
}
// To be called once the lock is held. Called earlier, it could miss the release of the thread that
// still holds the lock.
VESK_ANNOTATION void AnnotateRWLockAcquired(const char* file VESK_UNUSED,
                                            int line VESK_UNUSED,
                                            const volatile void* lock,
                                            long writer VESK_UNUSED) {
  HAPPENS_AFTER(lock);
}
// Must come before the actual signal, or the woken thread may reach AnnotateCondVarWait before the
// release is recorded.
VESK_ANNOTATION void AnnotateCondVarSignal(const char* file VESK_UNUSED,
                                           int line VESK_UNUSED,
                                           const volatile void* cond) {
  HAPPENS_BEFORE(cond);
}
// One release is enough for all waiters, as it is tied to the address and not to a waiter: each
// later AnnotateCondVarWait on cond follows it.
VESK_ANNOTATION void AnnotateCondVarSignalAll(const char* file, int line,
                                              const volatile void* cond) {
  AnnotateCondVarSignal(file, line, cond);
}
// To be called after the wait has returned. Only the signal is linked here; lock is unused, so any
// order that comes from the mutex has to come from the mutex's own annotations.
VESK_ANNOTATION void AnnotateCondVarWait(
    const char* file VESK_UNUSED, int line VESK_UNUSED,
    const volatile void* cond, const volatile void* lock VESK_UNUSED) {
  HAPPENS_AFTER(cond);
}
// Belongs before the element becomes visible to others, so that a consumer cannot take it ahead of
// the release.
VESK_ANNOTATION void AnnotatePCQPut(const char* file VESK_UNUSED,
                                    int line VESK_UNUSED,
                                    const volatile void* queue) {
  HAPPENS_BEFORE(queue);
}
// The order is tied to the queue, not to the element: after puts by threads A and B, a single get
// follows both, whichever element it took.
VESK_ANNOTATION void AnnotatePCQGet(const char* file VESK_UNUSED,
                                    int line VESK_UNUSED,
                                    const volatile void* queue) {
  HAPPENS_AFTER(queue);
}

// Defines a function with an empty body. The parameter list contains commas, so it is passed as
// the variadic part and put back whole by __VA_ARGS__. The macro expands to a complete definition,
// so its uses take no semicolon.
#define VESK_ANNOTATION_NOOP(name, ...) \
  VESK_ANNOTATION void name(__VA_ARGS__) {}
// These must exist for libraries that call them to link, but they leave all state as it is. That
// goes for AnnotateIgnoreSyncBegin and AnnotateIgnoreSyncEnd too: release and acquire annotations
// between them still reach their hooks.
VESK_ANNOTATION_NOOP(AnnotateRWLockCreate, const char* file VESK_UNUSED,
                     int line VESK_UNUSED,
                     const volatile void* lock VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotateRWLockCreateStatic, const char* file VESK_UNUSED,
                     int line VESK_UNUSED,
                     const volatile void* lock VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotateRWLockDestroy, const char* file VESK_UNUSED,
                     int line VESK_UNUSED,
                     const volatile void* lock VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotateMutexIsNotPHB, const char* file VESK_UNUSED,
                     int line VESK_UNUSED,
                     const volatile void* mutex VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotateMutexIsUsedAsCondVar, const char* file VESK_UNUSED,
                     int line VESK_UNUSED,
                     const volatile void* mutex VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotatePCQCreate, const char* file VESK_UNUSED,
                     int line VESK_UNUSED,
                     const volatile void* queue VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotatePCQDestroy, const char* file VESK_UNUSED,
                     int line VESK_UNUSED,
                     const volatile void* queue VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotateIgnoreSyncBegin, const char* file VESK_UNUSED,
                     int line VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotateIgnoreSyncEnd, const char* file VESK_UNUSED,
                     int line VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotateEnableRaceDetection, const char* file VESK_UNUSED,
                     int line VESK_UNUSED, int enable VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotateExpectRace, const char* file VESK_UNUSED,
                     int line VESK_UNUSED,
                     const volatile void* address VESK_UNUSED,
                     const char* description VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotateFlushExpectedRaces, const char* file VESK_UNUSED,
                     int line VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotateFlushState, const char* file VESK_UNUSED,
                     int line VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotateTraceMemory, const char* file VESK_UNUSED,
                     int line VESK_UNUSED,
                     const volatile void* address VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotateThreadName, const char* file VESK_UNUSED,
                     int line VESK_UNUSED, const char* name VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotateNoOp, const char* file VESK_UNUSED,
                     int line VESK_UNUSED,
                     const volatile void* argument VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotatePublishMemoryRange, const char* file VESK_UNUSED,
                     int line VESK_UNUSED,
                     const volatile void* address VESK_UNUSED,
                     size_t size VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotateUnpublishMemoryRange, const char* file VESK_UNUSED,
                     int line VESK_UNUSED,
                     const volatile void* address VESK_UNUSED,
                     size_t size VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotateMemoryIsInitialized, const char* file VESK_UNUSED,
                     int line VESK_UNUSED,
                     const volatile void* address VESK_UNUSED,
                     size_t size VESK_UNUSED)
VESK_ANNOTATION_NOOP(AnnotateMemoryIsUninitialized,
                     const char* file VESK_UNUSED, int line VESK_UNUSED,
                     const volatile void* address VESK_UNUSED,
                     size_t size VESK_UNUSED)

// Not under valgrind, at no slowdown; the sanitizer's queries answer 0.
VESK_ANNOTATION int RunningOnValgrind(void) { return 0; }
// A factor by which callers stretch their timeouts; 1.0 leaves them unchanged.
VESK_ANNOTATION double ValgrindSlowdown(void) { return 1.0; }
// The same answer for any query, as text and not as a number. It is a string literal, so callers
// must neither free nor change it.
VESK_ANNOTATION const char* ThreadSanitizerQuery(
    const char* query VESK_UNUSED) {
  return "0";
}

// <sanitizer/tsan_interface.h>.
VESK_ANNOTATION void __tsan_release(void* address) { HAPPENS_BEFORE(address); }
// Pairs with __tsan_release on the same address. It uses the same hooks as the dynamic
// annotations, so a release made through one interface can be acquired through the other.
VESK_ANNOTATION void __tsan_acquire(void* address) { HAPPENS_AFTER(address); }

// A library's own mutex: taken (unless a try failed), it follows its last
// release; let go, it is released.
enum { kVeskMutexTryLockFailed = 1 << 5 };
// Creation and destruction leave the address as it is, and nothing is recorded before the lock is
// taken, because the order holds only once the thread has the mutex; __tsan_mutex_post_lock
// records it.
VESK_ANNOTATION_NOOP(__tsan_mutex_create, void* mutex VESK_UNUSED,
                     unsigned flags VESK_UNUSED)
VESK_ANNOTATION_NOOP(__tsan_mutex_destroy, void* mutex VESK_UNUSED,
                     unsigned flags VESK_UNUSED)
VESK_ANNOTATION_NOOP(__tsan_mutex_pre_lock, void* mutex VESK_UNUSED,
                     unsigned flags VESK_UNUSED)
VESK_ANNOTATION void __tsan_mutex_post_lock(void* mutex, unsigned flags,
                                            int recursion VESK_UNUSED) {
  // The bit has to equal the sanitizer's own flag for a failed try, since libraries have that
  // value compiled in. Flags of 0x30 have bit 0x20 set, so nothing is acquired; 0x10 is a try that
  // succeeded. Acquiring after a failed try would claim an order that does not exist and hide
  // races.
  if ((flags & kVeskMutexTryLockFailed) == 0) {
    HAPPENS_AFTER(mutex);
  }
}
VESK_ANNOTATION int __tsan_mutex_pre_unlock(void* mutex,
                                            unsigned flags VESK_UNUSED) {
  // Recorded while the mutex is still held. After the real unlock, another thread could take it
  // and run its HAPPENS_AFTER first, and the order between the two would be lost.
  HAPPENS_BEFORE(mutex);
  // Stands for the recursion count that a caller may hand back when it locks again;
  // __tsan_mutex_post_lock ignores that argument, so 0 loses nothing.
  return 0;
}
// The release was already made before the unlock. The signal and divert pairs can be empty because
// none of the mutex functions here uses IGNORE: no checking is suspended inside a lock operation,
// so there is nothing to switch back on around a signal or a call out of it.
VESK_ANNOTATION_NOOP(__tsan_mutex_post_unlock, void* mutex VESK_UNUSED,
                     unsigned flags VESK_UNUSED)
VESK_ANNOTATION_NOOP(__tsan_mutex_pre_signal, void* address VESK_UNUSED,
                     unsigned flags VESK_UNUSED)
VESK_ANNOTATION_NOOP(__tsan_mutex_post_signal, void* address VESK_UNUSED,
                     unsigned flags VESK_UNUSED)
VESK_ANNOTATION_NOOP(__tsan_mutex_pre_divert, void* address VESK_UNUSED,
                     unsigned flags VESK_UNUSED)
VESK_ANNOTATION_NOOP(__tsan_mutex_post_divert, void* address VESK_UNUSED,
                     unsigned flags VESK_UNUSED)

// NOLINTEND(bugprone-reserved-identifier,readability-non-const-parameter)

#endif  // VESK_EXPLORE_ANNOTATIONS_H
