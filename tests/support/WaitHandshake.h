// Handshakes with a thread that waits on a vesk::Condition.
//
//   - eventuallyUnderLock(lock, done): eventually(done), each test of done()
//     made with the lock held. A waiter that made done() hold just before
//     its wait has released the lock since, so it is inside the wait (or
//     past it, had the wait not blocked).
//   - resultWhenNotified(lock, cond, wait, stillWaiting): runs wait(go) in
//     a thread of its own that holds the lock, notifies nobody until the
//     wait has begun and `stillWaiting` has passed since (a wait that ends
//     on its own before then fails the test), then sets go and notifies
//     once; returns what wait returned.
#ifndef VESK_TESTS_WAIT_HANDSHAKE_H
#define VESK_TESTS_WAIT_HANDSHAKE_H

#include <chrono>
#include <functional>
#include <thread>

#include <vesk/Condition.h>
#include <vesk/MutexLock.h>

#include <gtest/gtest.h>

#include "HangGuard.h"

namespace vesk::test {

template <class Done>
bool eventuallyUnderLock(vesk::MutexLock& lock, Done done) {
  return eventually([&] {
    vesk::MutexLockGuard guard(lock);
    return done();
  });
}

inline bool resultWhenNotified(
    vesk::MutexLock& lock, vesk::Condition& cond,
    const std::function<bool(bool& go)>& wait,
    std::chrono::nanoseconds stillWaiting = std::chrono::nanoseconds::zero()) {
  bool waiting = false;
  bool go = false;
  bool done = false;
  bool result = false;
  std::thread waiter([&] {
    vesk::MutexLockGuard guard(lock);
    waiting = true;
    result = wait(go);
    done = true;
  });
  EXPECT_TRUE(eventuallyUnderLock(lock, [&] { return waiting; }));
  std::this_thread::sleep_for(stillWaiting);
  {
    vesk::MutexLockGuard guard(lock);
    EXPECT_FALSE(done) << "returned before it was notified";
    go = true;
    cond.notify();
  }
  EXPECT_TRUE(eventuallyUnderLock(lock, [&] { return done; }));
  waiter.join();
  return result;
}

}  // namespace vesk::test

#endif  // VESK_TESTS_WAIT_HANDSHAKE_H
