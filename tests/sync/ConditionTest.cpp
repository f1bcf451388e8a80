/*
 * Checks what vesk::Condition promises its waiters: who a notify wakes, that a wait returns with
 * the lock held, how timeouts and deadlines end, and when predicates are tested. Every fixture
 * builds on one that supplies a watchdog, a lock and a condition bound to it, and tables of
 * function pointers run one test body over several wait or notify forms. In most tests a second
 * thread records its progress under the lock just before it waits; the test thread polls for that
 * under the same lock, so it knows the wait has begun before it notifies. The timeout and
 * non-blocking tests wait in the test thread itself.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <vesk/Condition.h>
#include <vesk/MutexLock.h>

#include <gtest/gtest.h>

#include "HangGuard.h"
#include "WaitHandshake.h"

namespace {

using namespace std::chrono_literals;
using vesk::test::eventually;

// Members are built in this order and destroyed in reverse: the watchdog outlives the lock and the
// condition, so it also covers a hang in their destructors, and the condition goes before the lock
// it refers to.
class ConditionTest : public ::testing::Test {
 protected:
  template <class Done>
  bool eventuallyUnderLock(Done done) {
    // Qualified, because the unqualified name would find this member. done() runs with the lock
    // held, so it may read plain variables that the waiter writes under the lock.
    return vesk::test::eventuallyUnderLock(lock, done);
  }

  vesk::test::Watchdog watchdog{10s};
  vesk::MutexLock lock;
  vesk::Condition cond{lock};
};

// A notify reaches only the waiters waiting at that moment. glibc wakes a
// waiter without a notify only in a race with some other notify, so a wait
// that no notify reaches does not return; where notifies do race, the tests
// count the waiters that pass, not the wake-ups.
struct NotifyCase {
  const char* name;
  // A member pointer, so that one test body can call either kind of notify.
  void (vesk::Condition::*notify)();
  int wokenOfTwo;
};

const NotifyCase kNotifyCases[] = {
    {"notify", &vesk::Condition::notify, 1},
    {"notifyAll", &vesk::Condition::notifyAll, 2},
};

void PrintTo(const NotifyCase& notifyCase, std::ostream* out) {
  *out << notifyCase.name;
}

// Becomes the suffix of the test name, for which gtest accepts only unique names of letters,
// digits and underscores.
std::string notifyCaseName(const ::testing::TestParamInfo<NotifyCase>& info) {
  return info.param.name;
}

// Adds WithParamInterface rather than TestWithParam, since ConditionTest already derives from
// ::testing::Test and a second copy of that base would make it ambiguous.
class ConditionNotifyTest : public ConditionTest,
                            public ::testing::WithParamInterface<NotifyCase> {
 protected:
  // The parentheses around cond.*notify are required, because a call binds tighter than .* does.
  void notifyOnce() { (cond.*GetParam().notify)(); }
};

TEST_P(ConditionNotifyTest, NotifyWithNoWaiterIsNotRemembered) {
  // Notifies once without the lock and once with it, both before the waiter thread exists, so
  // neither has anyone to wake.
  notifyOnce();
  {
    vesk::MutexLockGuard guard(lock);
    notifyOnce();
  }
  int waiting = 0;
  // Atomic because the test reads it without the lock; waiting needs no atomic, being touched only
  // under the lock.
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    vesk::MutexLockGuard guard(lock);
    ++waiting;
    // A bare wait with no loop around it: a loop on a condition would go back to waiting and hide
    // a notify that had been stored.
    cond.wait();
    passed = true;
  });
  EXPECT_TRUE(eventuallyUnderLock([&] { return waiting == 1; }));
  // Gives a wait that found a stored notify time to return.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(passed) << "a wait began after the notify and still passed";
  // The first notify sent while the waiter is inside its wait, so this one has to let it through.
  cond.notify();
  EXPECT_TRUE(eventually([&] { return passed.load(); }));
  waiter.join();
}

// A waiter passes only with a ticket and waits again after a wake-up that
// finds none, which the contract allows (a spurious wake-up, or a notify
// that woke both). So this catches a notify that wakes nobody and a
// notifyAll that wakes only one; whether a notify wakes at most one waiter
// shows over many rounds (StressTest).
TEST_P(ConditionNotifyTest, LetsAsManyOfTwoWaitersThroughAsItShould) {
  const int expected = GetParam().wokenOfTwo;
  int waiting = 0;
  int tickets = 0;
  int passed = 0;
  auto waitForTicket = [&] {
    vesk::MutexLockGuard guard(lock);
    ++waiting;
    while (tickets == 0) {
      cond.wait();
    }
    // Taken while the lock is still held, so two woken waiters cannot both use the same ticket.
    --tickets;
    ++passed;
  };
  std::thread first(waitForTicket);
  std::thread second(waitForTicket);
  EXPECT_TRUE(eventuallyUnderLock([&] { return waiting == 2; }));
  {
    vesk::MutexLockGuard guard(lock);
    // One ticket for notify, two for notifyAll, set in the same locked section as the notify, so a
    // woken waiter finds them.
    tickets = expected;
    notifyOnce();
  }
  EXPECT_TRUE(eventuallyUnderLock([&] { return passed == expected; }))
      << "waiters let through by one " << GetParam().name;
  {
    vesk::MutexLockGuard guard(lock);
    // Brings the tickets issued to two in all: notify adds 2 - 1 = 1, notifyAll adds 2 - 2 = 0.
    // With the notifyAll below, a waiter that the first notify missed can still finish and be
    // joined.
    tickets += 2 - expected;
    cond.notifyAll();
  }
  EXPECT_TRUE(eventuallyUnderLock([&] { return passed == 2; }));
  first.join();
  second.join();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConditionNotifyTest,
                         ::testing::ValuesIn(kNotifyCases), notifyCaseName);

// One way to wait until `go` holds, or until a timed wait runs out.
struct WaitForm {
  const char* name;
  // A plain function pointer, which the captureless lambdas in the table convert to. go is a
  // reference, so a loop or predicate sees the value the test thread sets later.
  void (*waitOn)(vesk::Condition& cond, const bool& go);
};

void PrintTo(const WaitForm& form, std::ostream* out) { *out << form.name; }

// The notified forms use a minute, well past the 10 s watchdog, so they cannot pass by timing out.
// The timed-out forms ignore go and return after 1 ms without needing a notify.
const WaitForm kWaitForms[] = {
    {"wait",
     [](vesk::Condition& cond, const bool& go) {
       while (!go) {
         cond.wait();
       }
     }},
    {"waitPredicate", [](vesk::Condition& cond,
                         const bool& go) { cond.wait([&] { return go; }); }},
    {"waitForNotified",
     [](vesk::Condition& cond, const bool& go) {
       while (!go) {
         cond.waitFor(1min);
       }
     }},
    {"waitForTimedOut",
     [](vesk::Condition& cond, const bool&) { cond.waitFor(1ms); }},
    {"waitForPredicateNotified",
     [](vesk::Condition& cond, const bool& go) {
       cond.waitFor(1min, [&] { return go; });
     }},
    {"waitForPredicateTimedOut",
     [](vesk::Condition& cond, const bool&) {
       cond.waitFor(1ms, [] { return false; });
     }},
};

class ConditionWaitFormTest : public ConditionTest,
                              public ::testing::WithParamInterface<WaitForm> {};

TEST_P(ConditionWaitFormTest, ThreadBackFromWaitHoldsTheLock) {
  bool waiting = false;
  bool go = false;
  // back and probed are read by threads that do not hold the lock, hence atomic; waiting and go
  // are used only under it.
  std::atomic<bool> back{false};
  std::atomic<bool> probed{false};
  std::thread waiter([&] {
    vesk::MutexLockGuard guard(lock);
    waiting = true;
    GetParam().waitOn(cond, go);
    // Set while the guard is still in scope, so from here until probed is set the lock should be
    // taken.
    back = true;
    // Keeps the lock until the test has probed it, but gives up after eventually's default 5 s, so
    // a failing test does not stall here.
    eventually([&] { return probed.load(); });
  });
  // Hands the turn over once the waiter waits; a waiter that is back keeps
  // the lock, so this only polls with tryLock.
  EXPECT_TRUE(eventually([&] {
    // A blocking lock() could get stuck behind the waiter, which holds the lock while it waits for
    // probed.
    if (!back && lock.tryLock()) {
      // If waiting is still false, the test got the lock before the waiter did; a notify now would
      // be lost, so it unlocks and polls again.
      if (waiting) {
        go = true;
        cond.notify();
      }
      lock.unlock();
    }
    return back.load();
  }));
  // Getting the lock here means the wait returned without retaking it.
  if (lock.tryLock()) {
    ADD_FAILURE() << "the lock was free while the waiter was back";
    lock.unlock();
  }
  // Lets the waiter go at once, so the join does not sit out its 5 s poll.
  probed = true;
  waiter.join();
}

INSTANTIATE_TEST_SUITE_P(Forms, ConditionWaitFormTest,
                         ::testing::ValuesIn(kWaitForms),
                         [](const ::testing::TestParamInfo<WaitForm>& info) {
                           return std::string(info.param.name);
                         });

// A timed wait: returns its result, takes `go` for the predicate forms.
struct TimedCase {
  const char* name;
  bool (*waitOn)(vesk::Condition& cond, const bool& go);
  // Compared only by ConditionNonBlockingTest; the timeout and notified tests fix the result in
  // their own bodies.
  bool expected;
};

void PrintTo(const TimedCase& timed, std::ostream* out) { *out << timed.name; }

std::string timedCaseName(const ::testing::TestParamInfo<TimedCase>& info) {
  return info.param.name;
}

class ConditionTimedTest : public ConditionTest,
                           public ::testing::WithParamInterface<TimedCase> {
 protected:
  bool waitOn(const bool& go) { return GetParam().waitOn(cond, go); }
};

// Each waits a nominal 100 ms that nobody cuts short.
class ConditionTimeoutTest : public ConditionTimedTest {};

// The clock is read before the wait, so the measured time cannot fall short of the 100 ms unless
// the wait itself ended early. The 3 s on top leaves room for a slow machine.
TEST_P(ConditionTimeoutTest, ReturnsFalseAfterItsTimeout) {
  vesk::MutexLockGuard guard(lock);
  const bool go = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitOn(go));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 100ms + 3s);
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, ConditionTimeoutTest,
    ::testing::Values(TimedCase{"milliseconds",
                                [](vesk::Condition& cond, const bool&) {
                                  return cond.waitFor(100ms);
                                },
                                false},
                      TimedCase{"doubleSeconds",
                                [](vesk::Condition& cond, const bool&) {
                                  return cond.waitFor(
                                      std::chrono::duration<double>(0.1));
                                },
                                false},
                      TimedCase{"predicateNeverTrue",
                                [](vesk::Condition& cond, const bool& go) {
                                  return cond.waitFor(100ms,
                                                      [&] { return go; });
                                },
                                false}),
    timedCaseName);

// Each has a timeout that is over before it starts, or a predicate that
// already holds: none may block.
class ConditionNonBlockingTest : public ConditionTimedTest {};

TEST_P(ConditionNonBlockingTest, ReturnsAtOnce) {
  vesk::MutexLockGuard guard(lock);
  // Holds from the start; the case that needs a false predicate tests !go instead.
  const bool go = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitOn(go), GetParam().expected);
  // Far below the one-minute timeout of longPredicateTrue, so a wait that blocked in spite of its
  // true predicate would show.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, ConditionNonBlockingTest,
    ::testing::Values(TimedCase{"zero",
                                [](vesk::Condition& cond, const bool&) {
                                  return cond.waitFor(0s);
                                },
                                false},
                      TimedCase{"negative",
                                [](vesk::Condition& cond, const bool&) {
                                  return cond.waitFor(-1s);
                                },
                                false},
                      TimedCase{"mostNegative",
                                [](vesk::Condition& cond, const bool&) {
                                  // The lowest 64-bit count has no positive counterpart, so an
                                  // implementation that negated it would overflow.
                                  return cond.waitFor(
                                      std::chrono::nanoseconds::min());
                                },
                                false},
                      TimedCase{"negativeDouble",
                                [](vesk::Condition& cond, const bool&) {
                                  return cond.waitFor(
                                      std::chrono::duration<double>(-0.5));
                                },
                                false},
                      TimedCase{"zeroPredicateFalse",
                                [](vesk::Condition& cond, const bool& go) {
                                  return cond.waitFor(0s, [&] { return !go; });
                                },
                                false},
                      TimedCase{"negativePredicateTrue",
                                [](vesk::Condition& cond, const bool& go) {
                                  // A timeout that is already over does not decide the result: a
                                  // predicate that holds still gives true.
                                  return cond.waitFor(-1s, [&] { return go; });
                                },
                                true},
                      TimedCase{"longPredicateTrue",
                                [](vesk::Condition& cond, const bool& go) {
                                  return cond.waitFor(1min, [&] { return go; });
                                },
                                true},
                      TimedCase{"waitPredicateTrue",
                                [](vesk::Condition& cond, const bool& go) {
                                  // This form has no timeout to report, so the true below only
                                  // fits the table; the real check is that the wait returns
                                  // promptly.
                                  cond.wait([&] { return go; });
                                  return true;
                                },
                                true}),
    timedCaseName);

// Each is notified (its predicate made true) long before its timeout; the
// largest ones catch a deadline that overflowed into the past.
class ConditionNotifiedTest : public ConditionTimedTest {};

TEST_P(ConditionNotifiedTest, ReturnsTrue) {
  // The helper runs the wait in its own thread and fails the test if it returns before the notify,
  // as it would with a deadline wrapped into the past.
  EXPECT_TRUE(vesk::test::resultWhenNotified(
      lock, cond, [this](bool& go) { return waitOn(go); }));
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, ConditionNotifiedTest,
    ::testing::Values(
        TimedCase{"oneMinute",
                  [](vesk::Condition& cond, const bool&) {
                    return cond.waitFor(1min);
                  },
                  true},
        TimedCase{"nanosecondsMax",
                  [](vesk::Condition& cond, const bool&) {
                    // Fits in nanoseconds by itself, but adding it to a positive current time
                    // exceeds the 64-bit range.
                    return cond.waitFor(std::chrono::nanoseconds::max());
                  },
                  true},
        TimedCase{"secondsMax",
                  [](vesk::Condition& cond, const bool&) {
                    // Overflows one step earlier: converting it to nanoseconds multiplies it by
                    // 1,000,000,000.
                    return cond.waitFor(std::chrono::seconds::max());
                  },
                  true},
        TimedCase{"hoursMax",
                  [](vesk::Condition& cond, const bool&) {
                    return cond.waitFor(std::chrono::hours::max());
                  },
                  true},
        TimedCase{"doubleMax",
                  [](vesk::Condition& cond, const bool&) {
                    // Far beyond any 64-bit count, and converting such a floating-point value to
                    // an integer is undefined, so it has to be limited before the conversion.
                    return cond.waitFor(std::chrono::duration<double>::max());
                  },
                  true},
        TimedCase{"predicateOneMinute",
                  [](vesk::Condition& cond, const bool& go) {
                    return cond.waitFor(1min, [&] { return go; });
                  },
                  true}),
    timedCaseName);

// A predicate form: waits until pred() holds, returns what it returns.
struct PredicateForm {
  const char* name;
  // Takes a std::function because the test's predicate captures local variables, which a plain
  // function pointer could not carry.
  bool (*waitUntil)(vesk::Condition& cond, const std::function<bool()>& pred);
};

void PrintTo(const PredicateForm& form, std::ostream* out) {
  *out << form.name;
}

class ConditionPredicateTest
    : public ConditionTest,
      public ::testing::WithParamInterface<PredicateForm> {};

// Raises value from 0 to 3 one notify at a time. The predicate is tested at 0, 1, 2 and 3 and
// holds only at 3, so the wait must outlast two notifies and return after the third.
TEST_P(ConditionPredicateTest, ReturnsWhenThePredicateHoldsAndNotBefore) {
  constexpr int kTarget = 3;
  int value = 0;
  // Plain variables suffice: the predicate runs with the lock held, and the test reads them under
  // the lock until the waiter is joined.
  int tests = 0;
  bool returned = false;
  bool result = false;
  std::thread waiter([&] {
    vesk::MutexLockGuard guard(lock);
    result = GetParam().waitUntil(cond, [&] {
      ++tests;
      return value >= kTarget;
    });
    returned = true;
  });
  // Seen under the lock, the waiter has tested once and is inside the wait.
  EXPECT_TRUE(eventuallyUnderLock([&] { return tests > 0; }));
  {
    vesk::MutexLockGuard guard(lock);
    EXPECT_EQ(tests, 1) << "tests before the first wait";
  }
  for (int step = 1; step <= kTarget; ++step) {
    int testsBefore = 0;
    {
      vesk::MutexLockGuard guard(lock);
      EXPECT_FALSE(returned) << "returned while the value was " << value;
      // Recorded in the same locked section as the new value and the notify, so the waiter cannot
      // test in between and spoil the count.
      testsBefore = tests;
      value = step;
      cond.notify();
    }
    // Every wake-up tests the predicate exactly once, and the waiter is
    // back in the wait (or has returned) when that shows under the lock.
    EXPECT_TRUE(eventuallyUnderLock([&] { return tests > testsBefore; }))
        << "the predicate was not tested again after notify " << step;
    vesk::MutexLockGuard guard(lock);
    // No other notify has been sent since, so a second test for the same wake-up would show here
    // as testsBefore + 2.
    EXPECT_EQ(tests, testsBefore + 1) << "tests after notify " << step;
  }
  EXPECT_TRUE(eventuallyUnderLock([&] { return returned; }));
  waiter.join();
  EXPECT_TRUE(result);
  // One test before the first wait and one for each of the three notifies: 4.
  EXPECT_EQ(tests, 1 + kTarget);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ConditionPredicateTest,
    ::testing::Values(PredicateForm{"wait",
                                    [](vesk::Condition& cond,
                                       const std::function<bool()>& pred) {
                                      cond.wait(pred);
                                      return true;
                                    }},
                      PredicateForm{"waitFor",
                                    [](vesk::Condition& cond,
                                       const std::function<bool()>& pred) {
                                      return cond.waitFor(1min, pred);
                                    }},
                      PredicateForm{
                          "waitUntil",
                          [](vesk::Condition& cond,
                             const std::function<bool()>& pred) {
                            // The deadline is computed when the waiter makes the call. Like the
                            // waitFor case, it lies beyond the watchdog's 10 s, so a true result
                            // cannot come from a timeout.
                            return cond.waitUntil(
                                std::chrono::steady_clock::now() + 1min, pred);
                          }}),
    [](const ::testing::TestParamInfo<PredicateForm>& info) {
      return std::string(info.param.name);
    });

}  // namespace
