// Two worker threads take strict turns on a shared counter: thread 1 prints
// the odd values, thread 2 the even ones and then pauses a second, still
// holding the lock, so the 20 lines come in pairs, one pair a second.
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <vesk/Condition.h>
#include <vesk/MutexLock.h>

vesk::MutexLock gMutex;
vesk::Condition gCondition(gMutex);
int32_t gCounter VESK_GUARDED_BY(gMutex) = 0;
// 0: thread 1's turn; any other value: thread 2's.
int32_t gFlag VESK_GUARDED_BY(gMutex) = 0;

void* threadFunc1(void*) {
  int passesLeft = 10;
  while (passesLeft-- != 0) {
    vesk::MutexLockGuard guard(gMutex);
    while (gFlag != 0) {
      gCondition.wait();
    }
    ++gCounter;
    std::cout << pthread_self() << ":gCounter = " << gCounter << std::endl;
    if (gFlag == 0) {
      gFlag = 1;
      gCondition.notify();
    }
  }
  return nullptr;
}

void* threadFunc2(void*) {
  int passesLeft = 10;
  while (passesLeft-- != 0) {
    vesk::MutexLockGuard guard(gMutex);
    while (gFlag == 0) {
      gCondition.wait();
    }
    ++gCounter;
    std::cout << pthread_self() << ": gCounter = " << gCounter << std::endl;
    if (gFlag != 0) {
      gFlag = 0;
      gCondition.notify();
    }
    sleep(1);
  }
  return nullptr;
}

namespace {

// A worker that never started would leave the other waiting for a turn that
// never comes, so the process ends at once. gMutex and gCondition are not
// destroyed: the worker that did start may still be using them.
[[noreturn]] void exitWorkerNotCreated(const char* worker, int result) {
  std::cerr << "testTread: cannot create " << worker << ": "
            << std::strerror(result) << std::endl;
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

int main() {
  pthread_t thread1;
  pthread_t thread2;
  int result = pthread_create(&thread1, nullptr, threadFunc1, nullptr);
  if (result != 0) {
    exitWorkerNotCreated("thread 1", result);
  }
  result = pthread_create(&thread2, nullptr, threadFunc2, nullptr);
  if (result != 0) {
    exitWorkerNotCreated("thread 2", result);
  }
  pthread_join(thread1, nullptr);
  pthread_join(thread2, nullptr);

  if (!std::cout) {
    std::cerr << "testTread: standard output could not be written" << std::endl;
    return EXIT_FAILURE;
  }
  return 0;
}
