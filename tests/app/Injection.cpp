/*
 * Runs a program with the fault injector preloaded and turns the log it leaves into events.
 * runInjected builds the environment, hands over to runChild, and reads the log only after the
 * child has been reaped, then deletes it.
 */
#include "Injection.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Transcript.h"

namespace vesk::test {

std::string Event::field(const std::string& key) const {
  // The '=' belongs to the prefix so that key m finds m=1 but not mode=1; the first match wins.
  const std::string prefix = key + "=";
  for (const std::string& word : words) {
    if (word.compare(0, prefix.size(), prefix) == 0) {
      return word.substr(prefix.size());
    }
  }
  return "";
}

bool Event::has(const std::string& word) const {
  for (const std::string& each : words) {
    if (each == word) {
      return true;
    }
  }
  return false;
}

std::vector<Event> InjectedRun::named(const std::string& name) const {
  std::vector<Event> result;
  for (const Event& event : events) {
    if (event.name == name) {
      result.push_back(event);
    }
  }
  return result;
}

namespace {

std::vector<Event> readLog(const std::string& path) {
  std::vector<Event> events;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    Event event;
    std::string thread;
    words >> event.ns >> thread >> event.name;
    // Cuts the leading letter, so t2 gives 2. A line without a number there throws instead of
    // being skipped.
    event.thread = std::stol(thread.substr(1));
    for (std::string word; words >> word;) {
      event.words.push_back(word);
    }
    events.push_back(event);
  }
  return events;
}

}  // namespace

InjectedRun runInjected(const std::string& program, const Settings& settings,
                        ChildOptions options, Log log) {
  static std::atomic<int> runs{0};
  // The process id separates test processes running side by side, the counter separates runs
  // within one, so no two share a log.
  const std::string logPath = ::testing::TempDir() + "vesk_fi_" +
                              std::to_string(getpid()) + "_" +
                              std::to_string(runs++) + ".log";
  Settings env = preloading(VESK_FAULTINJECT_PATH);
  env.insert(env.end(), settings.begin(), settings.end());
  if (log == Log::kKeep) {
    env.emplace_back("VESK_FI_LOG", logPath);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  // options is a by-value copy, so the caller's environment list stays as it was.
  options.env = env;
  InjectedRun run;
  run.result = runChild(program, options);
  if (log == Log::kKeep) {
    run.events = readLog(logPath);
    std::remove(logPath.c_str());
  }
  return run;
}

Settings shortSleep() { return {{"VESK_FI_SLEEP_FACTOR", "0.001"}}; }

}  // namespace vesk::test
