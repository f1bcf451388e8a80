/*
 * Checks MutexLock and its guard by asking, from a second thread, whether the lock can be taken.
 * Each test runs on a fresh fixture lock, and most end or begin with a probe thread that tries the
 * lock and gives it back. Where two threads must overlap, atomic flags polled through eventually()
 * order them. Plain variables written by a helper thread are read only after it is joined.
 */
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <vesk/MutexLock.h>

#include <gtest/gtest.h>

#include "HangGuard.h"

namespace {

using namespace std::chrono_literals;
using vesk::test::eventually;

class MutexLockTest : public ::testing::Test {
 protected:
  vesk::test::Watchdog watchdog{10s};
  vesk::MutexLock lock;
};

// Whether some thread other than the caller could take `lock` right now.
bool freeForAnotherThread(vesk::MutexLock& lock) {
  // Needs no atomic, because join() orders the thread's write before the return. A successful try
  // is undone in the same thread, as a mutex must be unlocked by its owner, so the probe leaves
  // the lock as it found it.
  bool taken = false;
  std::thread([&] {
    if (lock.tryLock()) {
      taken = true;
      lock.unlock();
    }
  }).join();
  return taken;
}

TEST_F(MutexLockTest, NewLockIsFree) {
  // A lock born held would block here until the watchdog ends the test.
  lock.lock();
  lock.unlock();
  EXPECT_TRUE(freeForAnotherThread(lock));
}

TEST_F(MutexLockTest, GuardBlocksAnotherThreadUntilItIsDestroyed) {
  std::atomic<bool> calling{false};
  std::atomic<bool> acquired{false};
  // Declared outside the guard's block because the thread can finish only after the guard is gone;
  // joining it inside would deadlock.
  std::thread other;
  {
    vesk::MutexLockGuard guard(lock);
    other = std::thread([&] {
      calling = true;
      lock.lock();
      acquired = true;
      lock.unlock();
    });
    EXPECT_TRUE(eventually([&] { return calling.load(); }));
    // Gives a lock() that does not block time to return.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(acquired) << "lock() returned while a guard held the lock";
  }
  EXPECT_TRUE(eventually([&] { return acquired.load(); }))
      << "lock() did not return after the guard was destroyed";
  other.join();
}

TEST_F(MutexLockTest, ExceptionLeavingGuardScopeReleasesLock) {
  EXPECT_THROW(
      {
        vesk::MutexLockGuard guard(lock);
        throw std::runtime_error("leaves the guarded scope");
      },
      std::runtime_error);
  EXPECT_TRUE(freeForAnotherThread(lock));
}

TEST_F(MutexLockTest, MutexLockPtrIsStableAndIsTheLocksOwnMutex) {
  pthread_mutex_t* const native = lock.getMutexLockPtr();
  // Holds only while the native mutex sits at offset zero in MutexLock.
  EXPECT_EQ(static_cast<void*>(native), static_cast<void*>(&lock));
  {
    vesk::MutexLockGuard guard(lock);
    EXPECT_EQ(lock.getMutexLockPtr(), native);
    // The pointer lends the very mutex that lock() took.
    int busy = 0;
    std::thread([&] {
      busy = pthread_mutex_trylock(native);
      if (busy == 0) {
        pthread_mutex_unlock(native);
      }
    }).join();
    // pthread_mutex_trylock returns its error code and does not set errno; 0 here would mean that
    // the pointer led to some other, free mutex.
    EXPECT_EQ(busy, EBUSY);
  }
  EXPECT_EQ(lock.getMutexLockPtr(), native);
}

TEST_F(MutexLockTest, TryLockTakesOnlyAFreeLock) {
  if (lock.tryLock()) {
    EXPECT_FALSE(freeForAnotherThread(lock)) << "tryLock() left it free";
    lock.unlock();
  } else {
    ADD_FAILURE() << "tryLock() refused a free lock";
  }

  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    vesk::MutexLockGuard guard(lock);
    holding = true;
    eventually([&] { return release.load(); });
  });
  EXPECT_TRUE(eventually([&] { return holding.load(); }));
  const auto start = std::chrono::steady_clock::now();
  if (lock.tryLock()) {
    ADD_FAILURE() << "tryLock() took a lock another thread holds";
    lock.unlock();
  }
  // A tryLock() that blocks returns only when the holder gives up waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Must come before join(), since the holder keeps its guard until it sees the flag or its wait
  // runs out.
  release = true;
  holder.join();

  if (lock.tryLock()) {
    lock.unlock();
  } else {
    ADD_FAILURE() << "tryLock() refused a lock its holder released";
  }
}

TEST_F(MutexLockTest, GuardedIncrementsFromManyThreadsLoseNone) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 20000;
  // Deliberately not atomic: two threads inside the lock at once could both read 5 and both write
  // 6, leaving the total below 8 * 20000 = 160000.
  int counter = 0;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        vesk::MutexLockGuard guard(lock);
        ++counter;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter, kThreads * kIncrements);
}

}  // namespace
