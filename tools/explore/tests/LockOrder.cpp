// Two threads each take the same two locks and add to a total. Built with
// VESK_OPPOSITE_ORDER 1 the second thread takes them in the opposite order,
// so each thread can end up holding one lock and waiting for the other;
// with 0 both take them in the same order and the program always ends.
#include <pthread.h>

#include <iostream>

#include <vesk/MutexLock.h>

namespace {

vesk::MutexLock gFirst;
vesk::MutexLock gSecond;
int gTotal VESK_GUARDED_BY(gFirst) = 0;

void* firstThenSecond(void*) {
  vesk::MutexLockGuard first(gFirst);
  vesk::MutexLockGuard second(gSecond);
  ++gTotal;
  return nullptr;
}

void* otherOrder(void*) {
#if VESK_OPPOSITE_ORDER
  vesk::MutexLockGuard second(gSecond);
  vesk::MutexLockGuard first(gFirst);
#else
  vesk::MutexLockGuard first(gFirst);
  vesk::MutexLockGuard second(gSecond);
#endif
  ++gTotal;
  return nullptr;
}

}  // namespace

int main() {
  pthread_t one;
  pthread_t two;
  pthread_create(&one, nullptr, firstThenSecond, nullptr);
  pthread_create(&two, nullptr, otherOrder, nullptr);
  pthread_join(one, nullptr);
  pthread_join(two, nullptr);
  vesk::MutexLockGuard first(gFirst);
  vesk::MutexLockGuard second(gSecond);
  std::cout << "total " << gTotal << std::endl;
  return gTotal == 2 ? 0 : 1;
}
