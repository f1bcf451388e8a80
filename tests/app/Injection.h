// Runs a program under vesk_faultinject and reads back its event log.
#ifndef VESK_TESTS_APP_INJECTION_H
#define VESK_TESTS_APP_INJECTION_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"

namespace vesk::test {

// One line of the log: "<ns> t<thread> <name> <words...>".
struct Event {
  int64_t ns = 0;
  long thread = -1;
  std::string name;
  std::vector<std::string> words;

  // The value of a "key=value" word, or "" when there is none.
  std::string field(const std::string& key) const;
  bool has(const std::string& word) const;
};

// The numbers of testTread's workers in the log, which are also the numbers
// of the pthread_create calls that make them. clang's TSan runtime, linked
// into the program, makes its own background thread first, through the
// same call.
constexpr long kThread1 = 1 + VESK_RUNTIME_THREADS;
constexpr long kThread2 = 2 + VESK_RUNTIME_THREADS;

using Settings = std::vector<std::pair<std::string, std::string>>;

struct InjectedRun {
  ChildResult result;
  std::vector<Event> events;

  std::vector<Event> named(const std::string& name) const;
  // Position of the first event that `matches`, or -1.
  template <class Predicate>
  long find(Predicate matches) const {
    for (size_t i = 0; i < events.size(); ++i) {
      if (matches(events[i])) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }
};

enum class Log { kKeep, kNone };

// Runs `program` with the injector preloaded and the given VESK_FI_*
// settings, and reads its events from a fresh log unless told not to.
InjectedRun runInjected(const std::string& program, const Settings& settings,
                        ChildOptions options = {}, Log log = Log::kKeep);

// The settings that shorten the program's sleep(1) to a millisecond.
Settings shortSleep();

}  // namespace vesk::test

#endif  // VESK_TESTS_APP_INJECTION_H
