// Waits an hour on a condition nobody notifies and sleeps another hour,
// and checks on the steady clock that two hours passed, no more than a
// second beyond. Meant to run only under vesk-explore, whose virtual clock
// makes it take milliseconds: natively it takes two hours.
#include <unistd.h>

#include <chrono>

#include <vesk/Condition.h>
#include <vesk/MutexLock.h>

int main() {
  using std::chrono::hours;
  using std::chrono::seconds;
  vesk::MutexLock lock;
  vesk::Condition never(lock);
  const auto start = std::chrono::steady_clock::now();
  bool woken = false;
  {
    vesk::MutexLockGuard guard(lock);
    woken = never.waitFor(hours(1));
  }
  sleep(3600);
  const auto passed = std::chrono::steady_clock::now() - start;
  return !woken && passed >= hours(2) && passed < hours(2) + seconds(1) ? 0 : 1;
}
