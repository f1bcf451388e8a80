// vesk::Condition owns one POSIX condition variable, bound for its whole life
// to one MutexLock.
//
//   - The MutexLock is borrowed, never owned: it must outlive the Condition.
//   - wait() may only be called by a thread that holds the bound lock (for
//     example inside a MutexLockGuard on it). It releases the native mutex
//     while the thread sleeps and returns with it held again; the lock's
//     own flag is left untouched. wait() can return without any notify (a
//     spurious wake-up), so callers re-test their condition in a loop.
//   - wait(pred) and waitFor(timeout, pred) hold that loop themselves and
//     call pred() with the lock held; a predicate that reads guarded data
//     is declared VESK_REQUIRES(lock) (see ThreadSafety.h).
//     waitFor measures its timeout on the monotonic clock, so changing the
//     system clock neither shortens nor stretches a wait.
//   - notify() wakes at most one waiting thread, notifyAll() every thread
//     waiting at that moment; either may be called with or without the lock
//     held. A notify with nobody waiting is not remembered.
//   - Destroy the Condition only when no thread waits on it.
//   - No operation reports failure; debug builds assert on pthread results.
//   - Neither copyable nor movable.
#ifndef VESK_CONDITION_H
#define VESK_CONDITION_H

#include <pthread.h>
#include <time.h>

#include <chrono>

#include <vesk/MutexLock.h>

namespace vesk {

class Condition {
 public:
  explicit Condition(MutexLock& lock);
  ~Condition();

  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  void wait();

  // Waits until pred() is true, re-testing it after every wake-up; returns
  // at once, without releasing the lock, if it already is.
  template <class Predicate>
  void wait(Predicate pred) VESK_NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) {
      wait();
    }
  }

  // Waits at most `timeout`. Returns false when the time ran out, true when
  // woken before it, by a notify or spuriously. A zero or negative timeout
  // returns false at once.
  template <class Rep, class Period>
  bool waitFor(const std::chrono::duration<Rep, Period>& timeout) {
    const std::chrono::nanoseconds limit = clampedNanoseconds(timeout);
    return limit != limit.zero() && waitUntil(monotonicDeadline(limit));
  }

  // Waits until pred() is true or `timeout` has passed, re-testing pred()
  // after every wake-up, and returns pred() as it stands at the end.
  template <class Rep, class Period, class Predicate>
  bool waitFor(const std::chrono::duration<Rep, Period>& timeout,
               Predicate pred) VESK_NO_THREAD_SAFETY_ANALYSIS {
    if (pred()) {
      return true;
    }
    const timespec deadline = monotonicDeadline(clampedNanoseconds(timeout));
    while (!pred()) {
      if (!waitUntil(deadline)) {
        return pred();
      }
    }
    return true;
  }

  void notify();
  void notifyAll();

 private:
  // Any duration as whole nanoseconds, rounded up, with negative values
  // raised to zero and values past the range lowered to its maximum.
  template <class Rep, class Period>
  static std::chrono::nanoseconds clampedNanoseconds(
      const std::chrono::duration<Rep, Period>& timeout) {
    using std::chrono::nanoseconds;
    if (timeout <= timeout.zero()) {
      return nanoseconds::zero();
    }
    using Seconds = std::chrono::duration<long double>;
    if (Seconds(timeout) >= Seconds(nanoseconds::max())) {
      return nanoseconds::max();
    }
    return std::chrono::ceil<nanoseconds>(timeout);
  }

  static timespec monotonicDeadline(std::chrono::nanoseconds timeout);
  // False when the deadline passed before a wake-up.
  bool waitUntil(const timespec& deadline);

  pthread_cond_t cond;
  MutexLock& mutexLock;
};

}  // namespace vesk

#endif  // VESK_CONDITION_H
