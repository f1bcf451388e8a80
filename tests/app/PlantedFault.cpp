// testTread's turn-taking with a planted fault: thread 1 tests its turn
// with `if` instead of `while`, so a wake-up without a notify lets it pass
// out of turn. The tests must catch it.
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>

#include <vesk/Condition.h>
#include <vesk/MutexLock.h>

vesk::MutexLock gMutex;
vesk::Condition gCondition(gMutex);
int32_t gCounter VESK_GUARDED_BY(gMutex) = 0;
int32_t gFlag VESK_GUARDED_BY(gMutex) = 0;

void* threadFunc1(void*) {
  int passesLeft = 10;
  while (passesLeft-- != 0) {
    vesk::MutexLockGuard guard(gMutex);
    if (gFlag != 0) {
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

int main() {
  pthread_t thread1;
  pthread_t thread2;
  pthread_create(&thread1, nullptr, threadFunc1, nullptr);
  pthread_create(&thread2, nullptr, threadFunc2, nullptr);
  pthread_join(thread1, nullptr);
  pthread_join(thread2, nullptr);
  return 0;
}
