#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include <vesk/Condition.h>
#include <vesk/MutexLock.h>

#include <gtest/gtest.h>

#include "HangGuard.h"

namespace {

using namespace std::chrono_literals;
using vesk::test::eventually;

// The waits below call wait() once and count its returns: glibc never wakes
// a waiter spuriously, so on this platform every return is owed to a notify.
class ConditionTest : public ::testing::Test {
 protected:
  // True once `count` reads `expected` with the lock held; a waiter that set
  // it before its wait has then released the lock, so it is inside the wait.
  bool eventuallyUnderLock(const int& count, int expected) {
    return eventually([&] {
      vesk::MutexLockGuard guard(lock);
      return count == expected;
    });
  }

  vesk::test::Watchdog watchdog{10s};
  vesk::MutexLock lock;
  vesk::Condition cond{lock};
};

struct NotifyCase {
  const char* name;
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

std::string notifyCaseName(const ::testing::TestParamInfo<NotifyCase>& info) {
  return info.param.name;
}

class ConditionNotifyTest : public ConditionTest,
                            public ::testing::WithParamInterface<NotifyCase> {
 protected:
  void notifyOnce() { (cond.*GetParam().notify)(); }
};

TEST_P(ConditionNotifyTest, NotifyWithNoWaiterIsNotRemembered) {
  notifyOnce();
  {
    vesk::MutexLockGuard guard(lock);
    notifyOnce();
  }
  int waiting = 0;
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    vesk::MutexLockGuard guard(lock);
    ++waiting;
    cond.wait();
    passed = true;
  });
  EXPECT_TRUE(eventuallyUnderLock(waiting, 1));
  // Gives a wait that found a stored notify time to return.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(passed) << "a wait began after the notify and still passed";
  cond.notify();
  EXPECT_TRUE(eventually([&] { return passed.load(); }));
  waiter.join();
}

TEST_P(ConditionNotifyTest, WakesAsManyOfTwoWaitersAsItShould) {
  const int expected = GetParam().wokenOfTwo;
  int waiting = 0;
  int woken = 0;
  auto waitOnce = [&] {
    vesk::MutexLockGuard guard(lock);
    ++waiting;
    cond.wait();
    ++woken;
  };
  std::thread first(waitOnce);
  std::thread second(waitOnce);
  EXPECT_TRUE(eventuallyUnderLock(waiting, 2));
  {
    vesk::MutexLockGuard guard(lock);
    notifyOnce();
  }
  EXPECT_TRUE(eventuallyUnderLock(woken, expected));
  // Gives a waiter woken by mistake time to come through.
  std::this_thread::sleep_for(50ms);
  {
    vesk::MutexLockGuard guard(lock);
    EXPECT_EQ(woken, expected);
  }
  cond.notifyAll();
  EXPECT_TRUE(eventuallyUnderLock(woken, 2));
  first.join();
  second.join();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConditionNotifyTest,
                         ::testing::ValuesIn(kNotifyCases), notifyCaseName);

TEST_F(ConditionTest, ThreadBackFromWaitHoldsTheLock) {
  int waiting = 0;
  bool go = false;
  std::atomic<bool> back{false};
  std::atomic<bool> probed{false};
  std::thread waiter([&] {
    vesk::MutexLockGuard guard(lock);
    ++waiting;
    while (!go) {
      cond.wait();
    }
    back = true;
    eventually([&] { return probed.load(); });
  });
  EXPECT_TRUE(eventuallyUnderLock(waiting, 1));
  {
    vesk::MutexLockGuard guard(lock);
    go = true;
    cond.notify();
  }
  EXPECT_TRUE(eventually([&] { return back.load(); }));
  if (lock.tryLock()) {
    ADD_FAILURE() << "the lock was free while the waiter was back";
    lock.unlock();
  }
  probed = true;
  waiter.join();
}

}  // namespace
