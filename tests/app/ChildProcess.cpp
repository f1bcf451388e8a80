/*
 * Starts a program with posix_spawn, collects its two output streams through pipes, and reaps it.
 * runChild prepares descriptors, arguments and environment, then polls both pipes in one loop, so
 * that neither fills up and blocks the child while the other is read. The loop ends when both
 * pipes are done, the deadline passes or stopWhen returns true; waitpid then supplies the status.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

extern char** environ;

namespace vesk::test {

namespace {

// Takes an error number as the posix_spawn functions return it, with 0 for success; checkErrno
// adapts calls that return -1 and set errno.
void check(int result, const char* what) {
  if (result != 0) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(result));
  }
}

void checkErrno(int result, const char* what) {
  if (result == -1) {
    check(errno, what);
  }
}

// Drops inherited entries whose name extra sets, then appends extra. The '=' test keeps longer
// names apart: FOO in extra replaces FOO=1 but leaves FOOBAR=1.
std::vector<std::string> mergedEnvironment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : extra) {
      replaced = replaced || (text.size() > name.size() &&
                              text.compare(0, name.size(), name) == 0 &&
                              text[name.size()] == '=');
    }
    if (!replaced) {
      env.push_back(text);
    }
  }
  for (const auto& [name, value] : extra) {
    env.push_back(name);
    env.back().append("=").append(value);
  }
  return env;
}

// The result points into texts, which must outlive it unchanged; the null marks the end of argv or
// envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

class Pipe {
 public:
  Pipe() { checkErrno(pipe2(fds, O_CLOEXEC), "pipe2"); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int readEnd() const { return fds[0]; }
  int writeEnd() const { return fds[1]; }
  void closeRead() { closeFd(fds[0]); }
  void closeWrite() { closeFd(fds[1]); }

 private:
  static void closeFd(int& fd) {
    // -1 marks an end already closed, so the destructor cannot close a descriptor number reused
    // since runChild closed it early.
    if (fd != -1) {
      close(fd);
      fd = -1;
    }
  }
  int fds[2] = {-1, -1};
};

}  // namespace

std::vector<std::string> ChildResult::errLines() const {
  std::vector<std::string> result;
  std::istringstream stream(err);
  for (std::string line; std::getline(stream, line);) {
    result.push_back(line);
  }
  return result;
}

ChildResult runChild(const std::string& path, const ChildOptions& options) {
  Pipe out;
  Pipe err;

  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "file actions");
  switch (options.out) {
    case Stdout::kPipe:
      check(posix_spawn_file_actions_adddup2(&actions, out.writeEnd(), 1),
            "dup2 stdout");
      break;
    case Stdout::kDevFull:
      check(posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY,
                                             0),
            "open /dev/full");
      break;
    case Stdout::kClosed:
      check(posix_spawn_file_actions_addclose(&actions, 1), "close stdout");
      break;
  }
  check(posix_spawn_file_actions_adddup2(&actions, err.writeEnd(), 2),
        "dup2 stderr");

  std::vector<std::string> argTexts{path};
  argTexts.insert(argTexts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envTexts = mergedEnvironment(options.env);
  std::vector<char*> argv = pointers(argTexts);
  std::vector<char*> envp = pointers(envTexts);

  ChildResult result;
  result.started = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr,
                                  argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  check(spawned, "posix_spawn");
  // The parent's write ends must go before reading, since a pipe reports end of file only when no
  // writer is left. With kDevFull or kClosed that holds for the output pipe once the child has
  // called exec, as its ends are close-on-exec.
  out.closeWrite();
  err.closeWrite();

  const Clock::time_point deadline = result.started + options.timeout;
  std::string pending;
  pollfd fds[2] = {{out.readEnd(), POLLIN, 0}, {err.readEnd(), POLLIN, 0}};
  int open = 2;
  while (open > 0 && !result.stopped) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // Rounds up what the cast cut off: with 1.4 ms left, left is 1 and poll waits up to 2 ms
    // instead of waking before the deadline.
    const int ready = poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (ready == -1 && errno == EINTR) {
      continue;
    }
    checkErrno(ready, "poll");
    const Clock::time_point now = Clock::now();
    for (pollfd& fd : fds) {
      // poll ignores a descriptor of -1, which retires a finished pipe. Any revents counts, as a
      // hang-up can come without POLLIN.
      if (fd.fd == -1 || fd.revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t got = read(fd.fd, buffer, sizeof buffer);
      if (got <= 0) {
        fd.fd = -1;
        --open;
        continue;
      }
      if (&fd == &fds[1]) {
        result.err.append(buffer, static_cast<size_t>(got));
        continue;
      }
      // A read may stop in mid-line: after "a\nb", a is stored and b stays in pending. Lines
      // completed by one read share one arrival time.
      pending.append(buffer, static_cast<size_t>(got));
      for (size_t end = pending.find('\n'); end != std::string::npos;
           end = pending.find('\n')) {
        result.lines.push_back({pending.substr(0, end), now});
        pending.erase(0, end + 1);
      }
      // Lines past the limit that came in the same read are kept. Standard error loses nothing by
      // the break, as the next poll reports it again.
      if (options.closeOutAfterLines != 0 &&
          result.lines.size() >= options.closeOutAfterLines) {
        out.closeRead();
        fd.fd = -1;
        --open;
        break;
      }
      if (options.stopWhen && options.stopWhen(result.lines)) {
        result.stopped = true;
        kill(pid, SIGKILL);
        break;
      }
    }
  }
  result.unterminated = pending;

  int status = 0;
  // A killed child is reaped here too; an interrupted wait is repeated.
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) {
      checkErrno(-1, "waitpid");
    }
  }
  result.ended = Clock::now();
  result.exited = WIFEXITED(status);
  result.exitStatus = result.exited ? WEXITSTATUS(status) : -1;
  result.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

std::string describe(const ChildResult& result) {
  std::ostringstream text;
  if (result.timedOut) {
    text << "timed out and was killed; ";
  }
  if (result.stopped) {
    text << "stopped by the test; ";
  }
  if (result.exited) {
    text << "exit status " << result.exitStatus;
  } else {
    text << "killed by signal " << result.termSignal;
  }
  text << " after " << result.elapsed().count() << " s\nstderr:\n"
       << result.err << "stdout:\n";
  for (const TimedLine& line : result.lines) {
    text << line.text << '\n';
  }
  text << result.unterminated;
  return text.str();
}

}  // namespace vesk::test
