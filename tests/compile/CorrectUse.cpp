// Must compile without a diagnostic: the classes used as intended, guarded
// data touched only under its lock, every wait in a loop.
// expected-no-diagnostics
#include <chrono>
#include <thread>

#include <vesk/Condition.h>
#include <vesk/MutexLock.h>

namespace {

// Callers 0 and 1 pass turn back and forth. Each public method takes the lock itself, so
// VESK_EXCLUDES bars a caller that already holds it.
class Turns {
 public:
  void take(int me) VESK_EXCLUDES(mutex) {
    vesk::MutexLockGuard guard(mutex);
    while (turn != me) {
      cond.wait();
    }
    turn = 1 - me;
    cond.notify();
  }

  // The deadline is fixed once, so wake-ups do not restart the timeout.
  bool takeWithin(int me, std::chrono::milliseconds timeout)
      VESK_EXCLUDES(mutex) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    vesk::MutexLockGuard guard(mutex);
    while (turn != me) {
      if (!cond.waitUntil(deadline)) {
        return false;
      }
    }
    turn = 1 - me;
    cond.notifyAll();
    return true;
  }

  void takeWhenReady(int me) VESK_EXCLUDES(mutex) {
    vesk::MutexLockGuard guard(mutex);
    // The analysis treats a lambda as a function of its own, so VESK_REQUIRES is what lets it read
    // turn.
    cond.wait([&]() VESK_REQUIRES(mutex) { return turn == me; });
    turn = 1 - me;
    cond.notify();
  }

  bool takeWhenReadyWithin(int me, std::chrono::milliseconds timeout)
      VESK_EXCLUDES(mutex) {
    vesk::MutexLockGuard guard(mutex);
    if (!cond.waitFor(timeout,
                      [&]() VESK_REQUIRES(mutex) { return turn == me; })) {
      return false;
    }
    turn = 1 - me;
    cond.notify();
    return true;
  }

  bool tryPeek(int& seen) VESK_EXCLUDES(mutex) {
    // Only the true branch holds the lock, so only that branch reads turn and unlocks.
    if (!mutex.tryLock()) {
      return false;
    }
    seen = turn;
    mutex.unlock();
    return true;
  }

 private:
  vesk::MutexLock mutex;
  // Declared after mutex, which it is bound to, so it is constructed after it and destroyed before
  // it.
  vesk::Condition cond{mutex};
  int turn VESK_GUARDED_BY(mutex) = 0;
};

}  // namespace

int main() {
  Turns turns;
  std::thread other([&] {
    turns.take(1);
    turns.takeWhenReady(1);
  });
  // turn starts at 0, so the takes alternate: main (0 to 1), other (1 to 0), main, other. That
  // leaves 0 for the peek and the last take.
  turns.take(0);
  turns.takeWhenReadyWithin(0, std::chrono::seconds(10));
  other.join();
  int seen = -1;
  const bool peeked = turns.tryPeek(seen);
  return peeked && seen == 0 && turns.takeWithin(0, std::chrono::seconds(1))
             ? 0
             : 1;
}
