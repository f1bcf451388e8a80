// vesk::MutexLock owns one POSIX mutex; vesk::MutexLockGuard holds a
// MutexLock for exactly one scope.
//
// MutexLock
//   - Owns its pthread_mutex_t from construction to destruction: default
//     attributes (not recursive) in release builds, error-checking ones in
//     debug builds. Destroy it only when no thread holds it and no Condition
//     bound to it is still in use.
//   - lock(), tryLock() and unlock() may be called from any thread; every
//     lock(), and every tryLock() that returned true, is paired with one
//     unlock() from the same thread. Locking a lock the caller holds,
//     unlocking one it does not hold, or destroying a held lock is undefined
//     in release builds; debug builds stop the program with a message that
//     names the misuse.
//   - No operation reports failure; debug builds assert on pthread results.
//   - Neither copyable nor movable.
//
// MutexLockGuard
//   - Locks the borrowed MutexLock in its constructor and unlocks it in its
//     destructor, so every exit from the scope, an exception included,
//     releases the lock. The MutexLock must outlive the guard, which belongs
//     to the thread on whose stack it lives.
#ifndef VESK_MUTEXLOCK_H
#define VESK_MUTEXLOCK_H

#include <pthread.h>

#include <vesk/ThreadSafety.h>

namespace vesk {

class VESK_CAPABILITY("mutex") MutexLock {
 public:
  MutexLock();
  ~MutexLock();

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Blocks while another thread holds the lock.
  void lock() VESK_ACQUIRE();
  // Takes the lock and returns true if it is free; returns false at once
  // otherwise, without blocking. A true result is paired with one unlock().
  [[nodiscard]] bool tryLock() VESK_TRY_ACQUIRE(true);
  // Only the thread that holds the lock may release it.
  void unlock() VESK_RELEASE();

  // The native mutex, lent for waiting on a condition bound to this lock.
  // Always the same address, which is also the address of this object.
  pthread_mutex_t* getMutexLockPtr() { return &mutex; }

 private:
  pthread_mutex_t mutex;
  // True between lock() and unlock(). Written only by the holding thread;
  // a Condition wait releases and re-takes the mutex without touching it.
  bool locked;
};

class VESK_SCOPED_CAPABILITY MutexLockGuard {
 public:
  explicit MutexLockGuard(MutexLock& lock) VESK_ACQUIRE(lock)
      : mutexLock(lock) {
    mutexLock.lock();
  }
  ~MutexLockGuard() VESK_RELEASE() { mutexLock.unlock(); }

  MutexLockGuard(const MutexLockGuard&) = delete;
  MutexLockGuard& operator=(const MutexLockGuard&) = delete;

 private:
  MutexLock& mutexLock;
};

}  // namespace vesk

#endif  // VESK_MUTEXLOCK_H
