// The entry points of rwlocks, semaphores, barriers, spin locks and
// pthread_once: outside a run the real function; inside one the emulated
// object's call.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

#include "common/duration.h"
#include "runtime.h"

// Routes the program's calls on rwlocks, semaphores, barriers, spin locks and once controls. Init
// and destroy calls first report the object's bytes through memoryObjectWritten, in or out of a
// run; calls that lock, wait or post place ENTRY_SITE() before the emulated one. Timed forms check
// their arguments, turn the deadline into virtual time with virtualDeadline and share one emulated
// function with the untimed form. The pthread functions return an error number, while the
// semaphore functions set errno and return -1. Named semaphores have no emulation, so using one
// inside a run ends in fail.
static int validClock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC;
}

// Before main, in the fork server: what the runs inherit.
static int beforeRuns(void) { return active && !exploring; }

int pthread_rwlock_init(pthread_rwlock_t* lock,
                        const pthread_rwlockattr_t* attr) {
  // The return address has to be taken here, in the entry point itself: taken in a helper it could
  // name this file instead of the program's call.
  memoryObjectWritten((const void*)lock, sizeof(pthread_rwlock_t),
                      (uintptr_t)__builtin_return_address(0));
  const int result = real.rwlockInit(lock, attr);
  // The real init runs in a run too and judges the attributes; the emulation hears only of an init
  // that succeeded.
  if (inRun() && result == 0) {
    rwlockInit(lock);
  }
  return result;
}

int pthread_rwlock_destroy(pthread_rwlock_t* lock) {
  memoryObjectWritten((const void*)lock, sizeof(pthread_rwlock_t),
                      (uintptr_t)__builtin_return_address(0));
  // The real lock was initialised in a run as well, so both sides are destroyed, the emulated one
  // first.
  if (inRun()) {
    rwlockDestroy(lock);
  }
  return real.rwlockDestroy(lock);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  if (!inRun()) {
    return real.rwlockRdlock(lock);
  }
  ENTRY_SITE();
  // The two last arguments are a flag for "has a deadline" and the deadline itself; 0, 0 waits
  // without one.
  return rwlockRead(lock, 0, 0);
}

int pthread_rwlock_tryrdlock(pthread_rwlock_t* lock) {
  if (!inRun()) {
    return real.rwlockTryrdlock(lock);
  }
  ENTRY_SITE();
  return rwlockTryRead(lock);
}

int pthread_rwlock_timedrdlock(pthread_rwlock_t* lock,
                               const struct timespec* deadline) {
  if (!inRun()) {
    return real.rwlockTimedrdlock(lock, deadline);
  }
  // Checked before the lock is tried, so a bad timespec gives EINVAL even when the lock is free.
  if (!veskTimespecValid(deadline)) {
    return EINVAL;
  }
  ENTRY_SITE();
  return rwlockRead(lock, 1, virtualDeadline(CLOCK_REALTIME, deadline));
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t* lock, clockid_t clock,
                               const struct timespec* deadline) {
  if (!inRun()) {
    return real.rwlockClockrdlock(lock, clock, deadline);
  }
  // The clock is tested first: with CLOCK_PROCESS_CPUTIME_ID, say, the answer is EINVAL and the
  // deadline is not looked at.
  if (!validClock(clock) || !veskTimespecValid(deadline)) {
    return EINVAL;
  }
  ENTRY_SITE();
  return rwlockRead(lock, 1, virtualDeadline(clock, deadline));
}

int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  if (!inRun()) {
    return real.rwlockWrlock(lock);
  }
  ENTRY_SITE();
  return rwlockWrite(lock, 0, 0);
}

int pthread_rwlock_trywrlock(pthread_rwlock_t* lock) {
  if (!inRun()) {
    return real.rwlockTrywrlock(lock);
  }
  ENTRY_SITE();
  return rwlockTryWrite(lock);
}

int pthread_rwlock_timedwrlock(pthread_rwlock_t* lock,
                               const struct timespec* deadline) {
  if (!inRun()) {
    return real.rwlockTimedwrlock(lock, deadline);
  }
  if (!veskTimespecValid(deadline)) {
    return EINVAL;
  }
  ENTRY_SITE();
  return rwlockWrite(lock, 1, virtualDeadline(CLOCK_REALTIME, deadline));
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t* lock, clockid_t clock,
                               const struct timespec* deadline) {
  if (!inRun()) {
    return real.rwlockClockwrlock(lock, clock, deadline);
  }
  if (!validClock(clock) || !veskTimespecValid(deadline)) {
    return EINVAL;
  }
  ENTRY_SITE();
  return rwlockWrite(lock, 1, virtualDeadline(clock, deadline));
}

// Read and write locks share this one unlock. The emulation gets only the lock, so it has to tell
// from its own state which kind is being released.
int pthread_rwlock_unlock(pthread_rwlock_t* lock) {
  if (!inRun()) {
    return real.rwlockUnlock(lock);
  }
  ENTRY_SITE();
  return rwlockUnlock(lock);
}

int sem_init(sem_t* sem, int shared, unsigned value) {
  memoryObjectWritten(sem, sizeof(sem_t),
                      (uintptr_t)__builtin_return_address(0));
  if (!inRun()) {
    return real.semInit(sem, shared, value);
  }
  // Unlike the rwlock, the real semaphore is not initialised here in a run, and `shared` is not
  // passed on. sem_destroy matches this: in a run it makes no real call either.
  return semInit(sem, value);
}

int sem_destroy(sem_t* sem) {
  memoryObjectWritten(sem, sizeof(sem_t),
                      (uintptr_t)__builtin_return_address(0));
  if (!inRun()) {
    return real.semDestroy(sem);
  }
  semDestroy(sem);
  return 0;
}

int sem_wait(sem_t* sem) {
  if (!inRun()) {
    return real.semWait(sem);
  }
  ENTRY_SITE();
  return semWait(sem, 0, 0);
}

int sem_trywait(sem_t* sem) {
  if (!inRun()) {
    return real.semTrywait(sem);
  }
  ENTRY_SITE();
  return semTryWait(sem);
}

int sem_timedwait(sem_t* sem, const struct timespec* deadline) {
  if (!inRun()) {
    return real.semTimedwait(sem, deadline);
  }
  // A semaphore call reports through errno and -1, where the rwlock forms above return EINVAL
  // itself.
  if (!veskTimespecValid(deadline)) {
    errno = EINVAL;
    return -1;
  }
  ENTRY_SITE();
  return semWait(sem, 1, virtualDeadline(CLOCK_REALTIME, deadline));
}

int sem_clockwait(sem_t* sem, clockid_t clock,
                  const struct timespec* deadline) {
  if (!inRun()) {
    return real.semClockwait(sem, clock, deadline);
  }
  if (!validClock(clock) || !veskTimespecValid(deadline)) {
    errno = EINVAL;
    return -1;
  }
  ENTRY_SITE();
  return semWait(sem, 1, virtualDeadline(clock, deadline));
}

int sem_post(sem_t* sem) {
  if (!inRun()) {
    return real.semPost(sem);
  }
  ENTRY_SITE();
  return semPost(sem);
}

int sem_getvalue(sem_t* sem, int* value) {
  if (!inRun()) {
    return real.semGetvalue(sem, value);
  }
  ENTRY_SITE();
  return semValue(sem, value);
}

// The noreturn attribute holds because fail does not come back, so no caller reaches its real call
// in a run. Thread 2 in sem_open gives "thread 2 calls sem_open: named semaphores are not
// emulated".
__attribute__((noreturn)) static void namedInRun(const char* call) {
  fail(kFailUnseen, "thread %d calls %s: named semaphores are not emulated",
       self(), call);
}

sem_t* sem_open(const char* name, int flags, ...) {
  if (inRun()) {
    namedInRun("sem_open");
  }
  sem_t* sem = NULL;
  // mode and value are passed only with O_CREAT; reading them without it would fetch arguments
  // that the caller never gave.
  if ((flags & O_CREAT) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = va_arg(arguments, mode_t);
    const unsigned value = va_arg(arguments, unsigned);
    va_end(arguments);
    sem = real.semOpen(name, flags, mode, value);
  } else {
    sem = real.semOpen(name, flags);
  }
  // A semaphore opened before the runs start is noted, since each run inherits it. A failed open
  // leaves nothing to note.
  if (beforeRuns() && sem != SEM_FAILED) {
    semNamed(sem);
  }
  return sem;
}

int sem_close(sem_t* sem) {
  if (inRun()) {
    namedInRun("sem_close");
  }
  return real.semClose(sem);
}

int sem_unlink(const char* name) {
  if (inRun()) {
    namedInRun("sem_unlink");
  }
  return real.semUnlink(name);
}

int pthread_barrier_init(pthread_barrier_t* barrier,
                         const pthread_barrierattr_t* attr, unsigned count) {
  memoryObjectWritten(barrier, sizeof(pthread_barrier_t),
                      (uintptr_t)__builtin_return_address(0));
  const int result = real.barrierInit(barrier, attr, count);
  // Also noted before the runs, unlike an rwlock: pthread_barrier_wait is given no count, so the
  // emulation must learn it here. A count of 0 is refused by the real init with EINVAL and gets no
  // further.
  if (result == 0 && (inRun() || beforeRuns())) {
    barrierInit(barrier, count);
  }
  return result;
}

int pthread_barrier_wait(pthread_barrier_t* barrier) {
  if (!inRun()) {
    return real.barrierWait(barrier);
  }
  ENTRY_SITE();
  return barrierWait(barrier);
}

int pthread_barrier_destroy(pthread_barrier_t* barrier) {
  memoryObjectWritten(barrier, sizeof(pthread_barrier_t),
                      (uintptr_t)__builtin_return_address(0));
  if (!inRun()) {
    return real.barrierDestroy(barrier);
  }
  // In a run the waits went to the emulated barrier, so only that one is destroyed and the answer
  // is a plain 0.
  barrierDestroy(barrier);
  return 0;
}

int pthread_spin_init(pthread_spinlock_t* lock, int shared) {
  // glibc's pthread_spinlock_t is a volatile int; the cast drops the volatile for a parameter that
  // takes a plain pointer.
  memoryObjectWritten((const void*)lock, sizeof(pthread_spinlock_t),
                      (uintptr_t)__builtin_return_address(0));
  const int result = real.spinInit(lock, shared);
  if (inRun() && result == 0) {
    spinInit(lock);
  }
  return result;
}

int pthread_spin_destroy(pthread_spinlock_t* lock) {
  memoryObjectWritten((const void*)lock, sizeof(pthread_spinlock_t),
                      (uintptr_t)__builtin_return_address(0));
  if (inRun()) {
    spinDestroy(lock);
  }
  return real.spinDestroy(lock);
}

int pthread_spin_lock(pthread_spinlock_t* lock) {
  if (!inRun()) {
    return real.spinLock(lock);
  }
  ENTRY_SITE();
  return spinLock(lock);
}

int pthread_spin_trylock(pthread_spinlock_t* lock) {
  if (!inRun()) {
    return real.spinTrylock(lock);
  }
  ENTRY_SITE();
  return spinTrylock(lock);
}

int pthread_spin_unlock(pthread_spinlock_t* lock) {
  if (!inRun()) {
    return real.spinUnlock(lock);
  }
  ENTRY_SITE();
  return spinUnlock(lock);
}

int pthread_once(pthread_once_t* once, void (*routine)(void)) {
  if (!inRun()) {
    return real.once(once, routine);
  }
  ENTRY_SITE();
  // The real once control is not used here in a run: onceRun gets the routine and decides whether
  // this call runs it.
  return onceRun(once, routine);
}
