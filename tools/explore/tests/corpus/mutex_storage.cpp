// Storage reused for another kind of mutex, as a pool of objects or a
// std::optional does: a std::mutex lives there, then a
// std::recursive_mutex, which its holder may lock again. libstdc++ calls
// no pthread_mutex_init or _destroy for either. Broken: the second one is
// a std::mutex too, and main locks it twice.
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

namespace {

#if VESK_FIXTURE_BROKEN
using Second = std::mutex;
#else
using Second = std::recursive_mutex;
#endif

union Storage {
  Storage() {}
  ~Storage() {}
  std::mutex plain;
  Second second;
};

int shared = 0;

}  // namespace

int main() {
  Storage storage;
  auto* plain = new (&storage.plain) std::mutex;
  std::thread first([plain] {
    const std::lock_guard<std::mutex> guard(*plain);
    ++shared;
  });
  first.join();
  plain->~mutex();
  auto* second = new (&storage.second) Second;
  std::thread other([second] {
    const std::lock_guard<Second> guard(*second);
    ++shared;
  });
  second->lock();
  second->lock();
  ++shared;
  second->unlock();
  second->unlock();
  other.join();
  second->~Second();
  std::printf("shared %d\n", shared);
  return shared == 3 ? 0 : 1;
}
