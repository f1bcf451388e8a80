// Wall-clock cost of vesk's operations next to raw pthread calls and the
// standard library. Every case is written once and run for each of the
// implementations in Implementations.h; the names read IMPL/CASE.
//
// Every thread that a case runs is pinned to one CPU for the case's length,
// so that each implementation meets the same placement: single-threaded
// cases run on the first CPU the process may use, a hand-off's partner on
// the same one or the next, contending threads on one CPU each, in order.
//
// Without arguments the binary runs every case in random interleaving, 20
// repetitions of at least 0.1 s each, and prints the aggregates (the median
// among them); arguments given on the command line override these defaults.
#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Implementations.h"

namespace {

// The CPUs this process may use, read once before any thread is pinned.
std::vector<int> gCpus;

std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        cpus.push_back(cpu);
      }
    }
  }
  return cpus;
}

// Keeps the calling thread on one CPU until the end of the scope.
class PinnedToCpu {
 public:
  explicit PinnedToCpu(int cpu) {
    pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  ~PinnedToCpu() {
    pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
  }
  PinnedToCpu(const PinnedToCpu&) = delete;
  PinnedToCpu& operator=(const PinnedToCpu&) = delete;

 private:
  cpu_set_t saved;
};

template <class Impl>
void lockUnlock(benchmark::State& state) {
  const PinnedToCpu pinned(gCpus[0]);
  typename Impl::Mutex mutex;
  for (auto _ : state) {
    typename Impl::Guard guard(mutex);
  }
}

// No thread ever waits on the condition.
template <class Impl, bool kAll, bool kLockHeld>
void notifyNoWaiter(benchmark::State& state) {
  const PinnedToCpu pinned(gCpus[0]);
  typename Impl::Mutex mutex;
  typename Impl::Condition cond(mutex);
  if constexpr (kLockHeld) {
    mutex.lock();
  }
  for (auto _ : state) {
    if constexpr (kAll) {
      cond.notifyAll();
    } else {
      cond.notify();
    }
  }
  if constexpr (kLockHeld) {
    mutex.unlock();
  }
}

template <class Impl>
void lockNotifyUnlock(benchmark::State& state) {
  const PinnedToCpu pinned(gCpus[0]);
  typename Impl::Mutex mutex;
  typename Impl::Condition cond(mutex);
  for (auto _ : state) {
    typename Impl::Guard guard(mutex);
    cond.notify();
  }
}

// The program's turn-taking without its pause: side 0 and side 1 alternate,
// each waiting in a loop until the turn is its own and then handing it over.
template <class Impl>
class TurnTaking {
 public:
  explicit TurnTaking(bool notifyAfterUnlock)
      : notifyAfterUnlock(notifyAfterUnlock) {}

  // Waits for `side`'s turn and hands it to the other side. Returns false,
  // without a turn taken, once stop() has been called.
  bool pass(int side) {
    {
      typename Impl::Guard guard(mutex);
      while (turn != side && !stopped) {
        cond.wait();
      }
      if (stopped) {
        return false;
      }
      turn = 1 - side;
      if (!notifyAfterUnlock) {
        cond.notify();
      }
    }
    if (notifyAfterUnlock) {
      cond.notify();
    }
    return true;
  }

  void stop() {
    {
      typename Impl::Guard guard(mutex);
      stopped = true;
    }
    cond.notify();
  }

 private:
  const bool notifyAfterUnlock;
  typename Impl::Mutex mutex;
  typename Impl::Condition cond{mutex};
  int turn = 0;
  bool stopped = false;
};

// One iteration is a round trip: the measuring thread hands the turn to its
// partner and gets it back, two hand-offs. Both threads share one CPU, or
// each has its own.
template <class Impl, bool kNotifyAfterUnlock, std::size_t kCpus>
void handOff(benchmark::State& state) {
  if (gCpus.size() < kCpus) {
    state.SkipWithError(("needs " + std::to_string(kCpus) +
                         " CPUs, this process may use " +
                         std::to_string(gCpus.size()))
                            .c_str());
    return;
  }
  const PinnedToCpu pinned(gCpus[0]);
  TurnTaking<Impl> turns(kNotifyAfterUnlock);
  std::thread partner([&turns] {
    const PinnedToCpu partnerPinned(gCpus[kCpus - 1]);
    while (turns.pass(1)) {
    }
  });
  // A full round trip before the clock starts: the partner is running, on
  // its CPU, from then on.
  turns.pass(0);
  turns.pass(0);
  for (auto _ : state) {
    turns.pass(0);
  }
  turns.stop();
  partner.join();
}

// Every benchmark thread takes and releases the same lock.
template <class Impl>
void contended(benchmark::State& state) {
  static typename Impl::Mutex mutex;
  const PinnedToCpu pinned(
      gCpus[static_cast<std::size_t>(state.thread_index()) % gCpus.size()]);
  for (auto _ : state) {
    typename Impl::Guard guard(mutex);
  }
}

template <class Impl>
void registerCases() {
  const std::string prefix = std::string(Impl::kName) + "/";
  const auto add = [&prefix](const char* name,
                             void (*function)(benchmark::State&)) {
    return benchmark::RegisterBenchmark((prefix + name).c_str(), function);
  };
  add("lock_unlock", lockUnlock<Impl>);
  add("notify_unlocked", notifyNoWaiter<Impl, false, false>);
  add("notify_locked", notifyNoWaiter<Impl, false, true>);
  add("notify_all_unlocked", notifyNoWaiter<Impl, true, false>);
  add("notify_all_locked", notifyNoWaiter<Impl, true, true>);
  add("lock_notify_unlock", lockNotifyUnlock<Impl>);
  add("handoff_notify_in_lock/1cpu", handOff<Impl, false, 1>)->UseRealTime();
  add("handoff_notify_in_lock/2cpus", handOff<Impl, false, 2>)->UseRealTime();
  add("handoff_notify_after_unlock/1cpu", handOff<Impl, true, 1>)
      ->UseRealTime();
  add("handoff_notify_after_unlock/2cpus", handOff<Impl, true, 2>)
      ->UseRealTime();
  add("contended", contended<Impl>)
      ->Threads(2)
      ->Threads(4)
      ->Threads(8)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  gCpus = allowedCpus();
  if (gCpus.empty()) {
    std::fprintf(stderr, "vesk_bench: cannot read the process's CPUs\n");
    return 1;
  }
  // glibc takes and releases a mutex without an atomic instruction for as
  // long as the process has never had a second thread; start one first so
  // that every case measures the lock that real programs get.
  std::thread([] {}).join();

  registerCases<bench::RawPthread>();
  registerCases<bench::Vesk>();
  registerCases<bench::Std>();

  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = "--benchmark_repetitions=20";
  std::string minTime = "--benchmark_min_time=0.1";
  std::string aggregatesOnly = "--benchmark_display_aggregates_only=true";
  std::vector<char*> args{argv[0], interleave.data(), repetitions.data(),
                          minTime.data(), aggregatesOnly.data()};
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
