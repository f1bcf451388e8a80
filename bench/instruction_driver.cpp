// Runs one operation N times, for instruction_gate.sh to count under
// callgrind:
//
//   vesk_instruction_driver raw|vesk lock_unlock|notify|notify_all N
//
// Both implementations go through the same loop, a function of its own that
// the compiler cannot merge into main or unroll by a known count (N comes
// from the command line), so the two runs differ only in the operation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Implementations.h"

namespace {

template <class Impl>
[[gnu::noinline]] void lockUnlockLoop(typename Impl::Mutex& mutex, long n) {
  for (long i = 0; i < n; ++i) {
    typename Impl::Guard guard(mutex);
  }
}

template <class Impl>
[[gnu::noinline]] void notifyLoop(typename Impl::Condition& cond, long n) {
  for (long i = 0; i < n; ++i) {
    cond.notify();
  }
}

template <class Impl>
[[gnu::noinline]] void notifyAllLoop(typename Impl::Condition& cond, long n) {
  for (long i = 0; i < n; ++i) {
    cond.notifyAll();
  }
}

template <class Impl>
bool run(const char* operation, long n) {
  typename Impl::Mutex mutex;
  typename Impl::Condition cond(mutex);
  if (std::strcmp(operation, "lock_unlock") == 0) {
    lockUnlockLoop<Impl>(mutex, n);
  } else if (std::strcmp(operation, "notify") == 0) {
    notifyLoop<Impl>(cond, n);
  } else if (std::strcmp(operation, "notify_all") == 0) {
    notifyAllLoop<Impl>(cond, n);
  } else {
    return false;
  }
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: vesk_instruction_driver raw|vesk "
               "lock_unlock|notify|notify_all N\n");
  return 2;
}

#if defined(__OPTIMIZE__) && defined(NDEBUG)
constexpr bool kReleaseBuild = true;
#else
constexpr bool kReleaseBuild = false;
#endif

}  // namespace

int main(int argc, char** argv) {
  if (!kReleaseBuild) {
    std::fprintf(stderr,
                 "vesk_instruction_driver: built without optimisation or "
                 "with assertions; count instructions in a Release build\n");
    return 2;
  }
  if (argc != 4) {
    return usage();
  }
  char* end = nullptr;
  const long n = std::strtol(argv[3], &end, 10);
  if (*end != '\0' || n < 0) {
    return usage();
  }
  // glibc skips the atomic instructions of a lock while the process has
  // never had a second thread; count the path that threaded programs take.
  std::thread([] {}).join();

  bool known = false;
  if (std::strcmp(argv[1], "raw") == 0) {
    known = run<bench::RawPthread>(argv[2], n);
  } else if (std::strcmp(argv[1], "vesk") == 0) {
    known = run<bench::Vesk>(argv[2], n);
  }
  return known ? 0 : usage();
}
