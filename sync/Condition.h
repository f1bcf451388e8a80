// vesk::Condition owns one POSIX condition variable, bound for its whole life
// to one MutexLock.
//
//   - The MutexLock is borrowed, never owned: it must outlive the Condition.
//   - wait() may only be called by a thread that holds the bound lock (for
//     example inside a MutexLockGuard on it). It releases the native mutex
//     while the thread sleeps and returns with it held again; the lock's
//     own flag is left untouched. wait() can return without any notify (a
//     spurious wake-up), so callers re-test their condition in a loop.
//   - notify() wakes at most one waiting thread, notifyAll() every thread
//     waiting at that moment; either may be called with or without the lock
//     held. A notify with nobody waiting is not remembered.
//   - Destroy the Condition only when no thread waits on it.
//   - No operation reports failure; debug builds assert on pthread results.
//   - Neither copyable nor movable.
#ifndef VESK_CONDITION_H
#define VESK_CONDITION_H

#include <pthread.h>

#include <vesk/MutexLock.h>

namespace vesk {

class Condition {
 public:
  explicit Condition(MutexLock& lock);
  ~Condition();

  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  void wait();
  void notify();
  void notifyAll();

 private:
  pthread_cond_t cond;
  MutexLock& mutexLock;
};

}  // namespace vesk

#endif  // VESK_CONDITION_H
