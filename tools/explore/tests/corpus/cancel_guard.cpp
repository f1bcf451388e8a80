// A flusher thread writes a log out every second, holding the log's mutex
// through each flush and its pause; at shutdown main cancels it and takes
// the mutex to write the rest. A cancel in usleep unwinds the thread, and
// the std::lock_guard's destructor lets the mutex go. Broken: the flusher
// locks and unlocks by hand, so the cancel leaves the mutex locked, and
// main waits for it for ever: a deadlock.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace {

std::mutex logMutex;
int flushed = 0;

void* flusher(void* /*unused*/) {
  for (;;) {
#if VESK_FIXTURE_BROKEN
    logMutex.lock();
    ++flushed;
    usleep(1000000);
    logMutex.unlock();
#else
    const std::lock_guard<std::mutex> guard(logMutex);
    ++flushed;
    usleep(1000000);
#endif
  }
  return nullptr;
}

}  // namespace

int main() {
  pthread_t thread;
  pthread_create(&thread, nullptr, flusher, nullptr);
  pthread_cancel(thread);
  void* result = nullptr;
  pthread_join(thread, &result);
  const std::lock_guard<std::mutex> guard(logMutex);
  std::printf("flushed %d times, then cancelled\n", flushed);
  return result == PTHREAD_CANCELED ? 0 : 1;
}
