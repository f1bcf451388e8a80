// vesk::Condition owns one POSIX condition variable, bound for its whole life
// to one MutexLock.
//
//   - The MutexLock is borrowed, never owned: it must outlive the Condition.
//   - Every wait may only be called by a thread that holds the bound lock
//     (for example inside a MutexLockGuard on it). It releases the native
//     mutex while the thread sleeps and returns with it held again; the
//     lock's own flag is left untouched. A wait can return without any
//     notify (a spurious wake-up), so callers re-test their condition in a
//     loop, or hand the predicate forms that loop.
//   - The predicate forms call pred() with the lock held, once before
//     waiting and once after each wake-up; a predicate that reads guarded
//     data is declared VESK_REQUIRES(lock) (see ThreadSafety.h).
//   - Timed waits run on the monotonic clock, so changing the system clock
//     neither shortens nor stretches them. waitFor takes any duration,
//     rounds it up to whole nanoseconds and waits at most until the
//     monotonic clock's last time point, which no timeout overflows.
//   - notify() wakes at most one waiting thread, notifyAll() every thread
//     waiting at that moment; either may be called with or without the lock
//     held. A notify with nobody waiting is not remembered.
//   - Destroy the Condition only when no thread waits on it.
//   - No operation reports failure. Debug builds stop a wait by a thread
//     that does not hold the bound lock, and assert on pthread results.
//   - Neither copyable nor movable.
#ifndef VESK_CONDITION_H
#define VESK_CONDITION_H

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <ratio>
#include <type_traits>

#include <vesk/MutexLock.h>

namespace vesk {

class Condition {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Condition(MutexLock& lock);
  ~Condition();

  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  void wait();

  // Waits until pred() is true; returns at once, without releasing the
  // lock, if it already is.
  template <class Predicate>
  void wait(Predicate pred) VESK_NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) {
      wait();
    }
  }

  // Waits at most until `deadline`. Returns false when it passed, true when
  // woken before it, by a notify or spuriously. A deadline already passed
  // returns false at once, without releasing the lock.
  bool waitUntil(Clock::time_point deadline) {
    return deadline > Clock::now() && timedWait(deadline);
  }

  // Waits until pred() is true or `deadline` has passed, and returns pred()
  // as it stands at the end. A deadline already passed returns pred() at
  // once, without releasing the lock.
  template <class Predicate>
  bool waitUntil(Clock::time_point deadline,
                 Predicate pred) VESK_NO_THREAD_SAFETY_ANALYSIS {
    if (pred()) {
      return true;
    }
    return deadline > Clock::now() && waitWhileFalse(deadline, pred);
  }

  // waitUntil(now + timeout), the sum lowered to the clock's last time
  // point. A zero or negative timeout returns false at once, without
  // releasing the lock.
  template <class Rep, class Period>
  bool waitFor(const std::chrono::duration<Rep, Period>& timeout) {
    const std::chrono::nanoseconds limit = clampedNanoseconds(timeout);
    return limit != limit.zero() && timedWait(deadlineAfter(limit));
  }

  // waitUntil(now + timeout, pred), with the sum lowered as above. A zero or
  // negative timeout returns pred() at once, without releasing the lock.
  template <class Rep, class Period, class Predicate>
  bool waitFor(const std::chrono::duration<Rep, Period>& timeout,
               Predicate pred) VESK_NO_THREAD_SAFETY_ANALYSIS {
    if (pred()) {
      return true;
    }
    const std::chrono::nanoseconds limit = clampedNanoseconds(timeout);
    return limit != limit.zero() && waitWhileFalse(deadlineAfter(limit), pred);
  }

  void notify();
  void notifyAll();

 private:
  // Any duration as whole nanoseconds, rounded up: zero for a timeout that
  // is not positive, at least one for one that is, and the largest count
  // for one past the range. Computed in the caller's floating type, widened
  // to double, or in 128-bit integers, so that no step overflows.
  template <class Rep, class Period>
  static std::chrono::nanoseconds clampedNanoseconds(
      const std::chrono::duration<Rep, Period>& timeout) {
    static_assert(std::is_arithmetic_v<Rep>,
                  "a timeout counts in a built-in arithmetic type");
    using std::chrono::nanoseconds;
    using Factor = std::ratio_divide<Period, std::nano>;
    constexpr nanoseconds::rep kLargest = nanoseconds::max().count();
    const Rep count = timeout.count();
    // Also true for a NaN, which is no positive timeout.
    if (!(count > Rep(0))) {
      return nanoseconds::zero();
    }
    if constexpr (std::is_floating_point_v<Rep>) {
      using Real = std::common_type_t<Rep, double>;
      const Real exact = static_cast<Real>(count) *
                         static_cast<Real>(Factor::num) /
                         static_cast<Real>(Factor::den);
      if (!(exact < static_cast<Real>(kLargest))) {
        return nanoseconds::max();
      }
      const Real rounded = std::ceil(exact);
      return nanoseconds(
          rounded < Real(1) ? 1 : static_cast<nanoseconds::rep>(rounded));
    } else {
      __extension__ using Wide = unsigned __int128;
      const Wide rounded =
          (static_cast<Wide>(count) * static_cast<Wide>(Factor::num) +
           static_cast<Wide>(Factor::den - 1)) /
          static_cast<Wide>(Factor::den);
      return rounded > static_cast<Wide>(kLargest)
                 ? nanoseconds::max()
                 : nanoseconds(static_cast<nanoseconds::rep>(rounded));
    }
  }

  static Clock::time_point deadlineAfter(std::chrono::nanoseconds timeout) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point last = Clock::time_point::max();
    return timeout < last - now ? now + timeout : last;
  }

  // pred() was false: waits, testing it once after each wake-up, until it
  // holds or the deadline passed, and returns it.
  template <class Predicate>
  bool waitWhileFalse(Clock::time_point deadline,
                      Predicate& pred) VESK_NO_THREAD_SAFETY_ANALYSIS {
    while (timedWait(deadline)) {
      if (pred()) {
        return true;
      }
    }
    return pred();
  }

  // One wait until a deadline that has not passed; false when it did.
  bool timedWait(Clock::time_point deadline);

  pthread_cond_t cond;
  MutexLock& mutexLock;
};

}  // namespace vesk

#endif  // VESK_CONDITION_H
