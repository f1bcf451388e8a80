// Two threads set different bits of one std::vector<bool>: both write the
// word that holds them. Broken: without the lock. Built at -O1, the write
// lies in code inlined from <vector>, and the report names the line here
// that it was inlined into.
#include <pthread.h>

#include <cstdio>
#include <vector>

namespace {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<bool> bits(8);

void set(std::size_t bit) {
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_lock(&lock);
  }
  bits[bit] = true;  // races
  if (!VESK_FIXTURE_BROKEN) {
    pthread_mutex_unlock(&lock);
  }
}

void* worker(void* unused) {
  set(1);
  return unused;
}

}  // namespace

int main() {
  pthread_t thread;
  pthread_create(&thread, nullptr, worker, nullptr);
  set(0);
  pthread_join(thread, nullptr);
  std::printf("%d %d\n", static_cast<int>(bits[0]), static_cast<int>(bits[1]));
  return 0;
}
