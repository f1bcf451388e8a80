// The three implementations that the benchmarks and the instruction driver
// compare, behind one shape: Impl::Mutex, Impl::Guard and Impl::Condition,
// where a Condition is bound to a Mutex and offers wait(), notify() and
// notifyAll(), as vesk's does.
//
//   RawPthread  direct pthread calls, inline: the floor.
//   Vesk        vesk's own classes.
//   Std         std::mutex, std::lock_guard and std::condition_variable.
#ifndef VESK_BENCH_IMPLEMENTATIONS_H
#define VESK_BENCH_IMPLEMENTATIONS_H

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include <vesk/Condition.h>
#include <vesk/MutexLock.h>

namespace bench {

struct RawPthread {
  static constexpr const char* kName = "raw";

  class Mutex {
   public:
    Mutex() { pthread_mutex_init(&mutex, nullptr); }
    ~Mutex() { pthread_mutex_destroy(&mutex); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex); }
    void unlock() { pthread_mutex_unlock(&mutex); }
    pthread_mutex_t* native() { return &mutex; }

   private:
    pthread_mutex_t mutex;
  };

  class Guard {
   public:
    explicit Guard(Mutex& mutex) : mutex(mutex) { mutex.lock(); }
    ~Guard() { mutex.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Mutex& mutex;
  };

  class Condition {
   public:
    explicit Condition(Mutex& mutex) : mutex(mutex) {
      pthread_cond_init(&cond, nullptr);
    }
    ~Condition() { pthread_cond_destroy(&cond); }
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    void wait() { pthread_cond_wait(&cond, mutex.native()); }
    void notify() { pthread_cond_signal(&cond); }
    void notifyAll() { pthread_cond_broadcast(&cond); }

   private:
    pthread_cond_t cond;
    Mutex& mutex;
  };
};

struct Vesk {
  static constexpr const char* kName = "vesk";
  using Mutex = vesk::MutexLock;
  using Guard = vesk::MutexLockGuard;
  using Condition = vesk::Condition;
};

struct Std {
  static constexpr const char* kName = "std";
  using Mutex = std::mutex;
  using Guard = std::lock_guard<std::mutex>;

  class Condition {
   public:
    explicit Condition(std::mutex& mutex) : mutex(mutex) {}

    // The caller holds the mutex through a Guard; the unique_lock only lends
    // it to the wait and leaves it held.
    void wait() {
      std::unique_lock<std::mutex> held(mutex, std::adopt_lock);
      cond.wait(held);
      held.release();
    }
    void notify() { cond.notify_one(); }
    void notifyAll() { cond.notify_all(); }

   private:
    std::condition_variable cond;
    std::mutex& mutex;
  };
};

}  // namespace bench

#endif  // VESK_BENCH_IMPLEMENTATIONS_H
