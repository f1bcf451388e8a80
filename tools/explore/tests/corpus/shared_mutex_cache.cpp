// A cache of computed values behind a std::shared_mutex: lookups share
// the lock, a miss computes the value under the exclusive lock and checks
// again there. Broken: a miss computes and stores under the shared lock it
// looked up with, so two threads may both compute the same key. Each
// computation is counted; main checks that each key was computed once.
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace {

std::shared_mutex gLock;
std::map<int, int> gCache;
int gComputed = 0;

int compute(int key) {
  std::printf("computing %d\n", key);
  ++gComputed;
  return key * key;
}

int lookUp(int key) {
  {
    std::shared_lock<std::shared_mutex> shared(gLock);
    const auto found = gCache.find(key);
    if (found != gCache.end()) {
      return found->second;
    }
#if VESK_FIXTURE_BROKEN
    const int value = compute(key);
    gCache.emplace(key, value);
    return value;
#endif
  }
  std::unique_lock<std::shared_mutex> exclusive(gLock);
  const auto found = gCache.find(key);
  if (found != gCache.end()) {
    return found->second;
  }
  const int value = compute(key);
  gCache.emplace(key, value);
  return value;
}

}  // namespace

int main() {
  std::thread first([] { lookUp(3); });
  std::thread second([] { lookUp(3); });
  first.join();
  second.join();
  std::printf("computed %d\n", gComputed);
  return gComputed == 1 ? 0 : 1;
}
