// Runs a program as a child process and collects what it writes, each line
// of standard output stamped with the moment it arrived.
#ifndef VESK_TESTS_APP_CHILD_PROCESS_H
#define VESK_TESTS_APP_CHILD_PROCESS_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

using Clock = std::chrono::steady_clock;

struct TimedLine {
  std::string text;
  Clock::time_point arrived;
};

enum class Stdout { kPipe, kDevFull, kClosed };

struct ChildOptions {
  std::vector<std::string> args;
  // Added to (or replacing in) the test's own environment.
  std::vector<std::pair<std::string, std::string>> env;
  Stdout out = Stdout::kPipe;
  // The child is killed when it has not ended by then.
  std::chrono::milliseconds timeout{30000};
  // When not 0, the test stops reading standard output and closes its end
  // of the pipe once that many lines came, as `| head -N` does.
  size_t closeOutAfterLines = 0;
  // Asked after every line; true kills the child at once (its result then
  // shows stopped), for runs whose outcome is already plain.
  std::function<bool(const std::vector<struct TimedLine>&)> stopWhen;
};

struct ChildResult {
  Clock::time_point started;
  Clock::time_point ended;
  std::vector<TimedLine> lines;
  // Text after the last newline, if any.
  std::string unterminated;
  std::string err;
  bool timedOut = false;
  bool stopped = false;
  bool exited = false;
  int exitStatus = -1;
  int termSignal = 0;

  std::chrono::duration<double> elapsed() const { return ended - started; }
  std::vector<std::string> errLines() const;
};

ChildResult runChild(const std::string& path, const ChildOptions& options);

// A short description for failure messages: status, stderr and stdout.
std::string describe(const ChildResult& result);

}  // namespace vesk::test

#endif  // VESK_TESTS_APP_CHILD_PROCESS_H
