// Two threads use a configuration made on first use. The twin makes it a
// function-local static, whose guard libstdc++ releases; broken: a
// double-checked flag that is a plain bool. Sequentially consistent runs
// never see the broken one fail: only the race detector tells them apart.
#include <pthread.h>

#include <cstdio>
#include <mutex>

namespace {

// Not constexpr: a static of it is made at run time, under its guard.
struct Config {
  Config() : value(42) {}
  int value;
};

std::mutex lock;
bool made = false;
Config* shared = nullptr;

Config& config() {
  if (!VESK_FIXTURE_BROKEN) {
    static Config instance;
    return instance;
  }
  if (!made) {  // races
    const std::lock_guard<std::mutex> guard(lock);
    if (!made) {
      shared = new Config;
      made = true;  // races
    }
  }
  return *shared;
}

void* use(void*) {
  std::printf("%d\n", config().value);
  return nullptr;
}

}  // namespace

int main() {
  pthread_t threads[2];
  for (pthread_t& thread : threads) {
    pthread_create(&thread, nullptr, use, nullptr);
  }
  for (pthread_t thread : threads) {
    pthread_join(thread, nullptr);
  }
  return 0;
}
