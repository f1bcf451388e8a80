// What the classes are, and what a debug build does with each misuse: the
// program stops with a message that names it. Release builds keep the
// platform's default attributes, for which these misuses are undefined.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include <vesk/Condition.h>
#include <vesk/MutexLock.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

template <class T>
constexpr bool kNeitherCopiedNorMoved =
    !std::is_copy_constructible_v<T> && !std::is_copy_assignable_v<T> &&
    !std::is_move_constructible_v<T> && !std::is_move_assignable_v<T>;

static_assert(kNeitherCopiedNorMoved<vesk::MutexLock>);
static_assert(kNeitherCopiedNorMoved<vesk::MutexLockGuard>);
static_assert(kNeitherCopiedNorMoved<vesk::Condition>);

// The first `size` bytes at `object`.
std::vector<unsigned char> bytesAt(const void* object, std::size_t size) {
  const auto* first = static_cast<const unsigned char*>(object);
  return {first, first + size};
}

// A new object is byte for byte what the platform's static initialiser
// gives for the attributes it was made with. The native condition is the
// Condition's first member.
TEST(AttributesTest, NativeObjectsHaveTheAttributesOfTheBuild) {
#ifdef NDEBUG
  const pthread_mutex_t expectedMutex = PTHREAD_MUTEX_INITIALIZER;
#else
  const pthread_mutex_t expectedMutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
#endif
  const pthread_cond_t expectedCond = PTHREAD_COND_INITIALIZER;
  vesk::MutexLock lock;
  vesk::Condition cond(lock);
  EXPECT_EQ(bytesAt(lock.getMutexLockPtr(), sizeof(pthread_mutex_t)),
            bytesAt(&expectedMutex, sizeof(pthread_mutex_t)))
      << "the mutex attributes differ from this build's";
  EXPECT_EQ(bytesAt(&cond, sizeof(pthread_cond_t)),
            bytesAt(&expectedCond, sizeof(pthread_cond_t)))
      << "the condition was not made with default attributes";
}

#ifndef NDEBUG

// One misuse each, hidden from Clang's lock analysis, which would reject
// most of them. The alarm ends a build that misses the misuse and hangs
// on it, and its signal does not carry the message the test expects.
struct MisuseCase {
  const char* name;
  std::function<void()> misuse;
  const char* message;
};

void PrintTo(const MisuseCase& misuseCase, std::ostream* out) {
  *out << misuseCase.name;
}

const char* const kWaitWithoutLock =
    "vesk: Condition::wait(Until)?: waiting without holding the lock the "
    "condition is bound to";

const MisuseCase kMisuseCases[] = {
    {"lockTwice",
     []() VESK_NO_THREAD_SAFETY_ANALYSIS {
       vesk::MutexLock lock;
       lock.lock();
       lock.lock();
     },
     "vesk: MutexLock::lock: locking a lock the calling thread already holds"},
    {"lockTwiceThroughGuards",
     []() VESK_NO_THREAD_SAFETY_ANALYSIS {
       vesk::MutexLock lock;
       vesk::MutexLockGuard outer(lock);
       vesk::MutexLockGuard inner(lock);
     },
     "vesk: MutexLock::lock: locking a lock the calling thread already holds"},
    {"unlockNotHeld",
     []() VESK_NO_THREAD_SAFETY_ANALYSIS {
       vesk::MutexLock lock;
       lock.unlock();
     },
     "vesk: MutexLock::unlock: unlocking a lock the calling thread does not "
     "hold"},
    {"destroyHeld",
     []() VESK_NO_THREAD_SAFETY_ANALYSIS {
       std::optional<vesk::MutexLock> lock;
       lock.emplace();
       lock->lock();
       lock.reset();
     },
     "vesk: MutexLock::~MutexLock: destroying a lock that is held"},
    {"waitWithoutLock",
     [] {
       vesk::MutexLock lock;
       vesk::Condition cond(lock);
       cond.wait();
     },
     kWaitWithoutLock},
    {"waitPredicateWithoutLock",
     [] {
       vesk::MutexLock lock;
       vesk::Condition cond(lock);
       cond.wait([] { return false; });
     },
     kWaitWithoutLock},
    {"waitForWithoutLock",
     [] {
       vesk::MutexLock lock;
       vesk::Condition cond(lock);
       (void)cond.waitFor(1min);
     },
     kWaitWithoutLock},
    {"waitUntilWithoutLock",
     [] {
       vesk::MutexLock lock;
       vesk::Condition cond(lock);
       (void)cond.waitUntil(std::chrono::steady_clock::now() + 1min,
                            [] { return false; });
     },
     kWaitWithoutLock},
};

class MisuseDeathTest : public ::testing::TestWithParam<MisuseCase> {
 protected:
  // Forks and re-runs only this test in the child, which is safe whatever
  // threads the parent has.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(MisuseDeathTest, StopsTheProgramNamingTheMisuse) {
  EXPECT_DEATH(
      {
        alarm(10);
        GetParam().misuse();
      },
      GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Misuses, MisuseDeathTest,
                         ::testing::ValuesIn(kMisuseCases),
                         [](const ::testing::TestParamInfo<MisuseCase>& info) {
                           return std::string(info.param.name);
                         });

#endif

}  // namespace
