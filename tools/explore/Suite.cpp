/*
 * Runs a GoogleTest program once to list its cases, hands them to explore() one after another, and
 * reports on them together. The listing's text becomes Case records in listing order, and a filter
 * pattern that selects none of them stops the run before exploring begins. exploreSuite() fills in
 * each record's results, and both the console summary and the JUnit report are made from these
 * records. Status 1 stands for a failure found and 2 for a case that could not be explored, and
 * the highest status becomes the result of the suite.
 */
#include "Suite.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

#include "Explorer.h"

namespace explore {

namespace {

// One listed case and what exploring it gave. explore() fills `outcome` through a pointer; `error`
// is set only when it threw, together with status 2.
struct Case {
  std::string suite;  // with no trailing '.'
  std::string name;
  int status = 0;
  Outcome outcome;
  std::string error;  // a set-up error's message
  double seconds = 0;

  std::string full() const { return suite + "." + name; }
};

// Takes a status from waitpid(). Without WUNTRACED that reports only ended children, so one that
// did not exit was killed by a signal.
std::string statusText(int status) {
  if (WIFEXITED(status)) {
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  return "signal " + std::to_string(WTERMSIG(status));
}

// PROGRAM ARGS --gtest_list_tests [--gtest_filter=FILTER], as it is, with
// its standard output read within the timeout.
std::string listing(const Options& options, const Program& program) {
  std::vector<std::string> words = program.arguments;
  words.emplace_back("--gtest_list_tests");
  if (options.gtestFilter) {
    words.push_back("--gtest_filter=" + *options.gtestFilter);
  }
  // argv points into the strings of `words`, which must stay unchanged until execv(). It is built
  // before fork() so that the child need not allocate memory.
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const std::string command =
      shellQuoted(program.arguments[0]) + " --gtest_list_tests";
  int out[2];
  // O_CLOEXEC closes both pipe ends at execv(). The copy dup2() puts on standard output lacks the
  // flag, so the program keeps just that one.
  if (pipe2(out, O_CLOEXEC) != 0) {
    throw SetupError("cannot make a pipe for " + command);
  }
  const pid_t child = fork();
  if (child < 0) {
    throw SetupError("cannot fork for " + command);
  }
  if (child == 0) {
    const int input = open("/dev/null", O_RDONLY);
    if (input < 0 || dup2(input, STDIN_FILENO) < 0 ||
        dup2(out[1], STDOUT_FILENO) < 0) {
      // _exit() leaves alone the stdio buffers copied from the parent, which exit() would write a
      // second time. The parent sees the 127 as a failed listing.
      _exit(127);
    }
    execv(program.path.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held its own write end, read() would never report the end of the output.
  close(out[1]);
  std::string text;
  // One deadline covers the whole listing, so a program that keeps printing a little at a time
  // still runs out of time.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(options.timeoutSeconds);
  bool late = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd watched{out[0], POLLIN, 0};
    // `left` is tested first because a negative timeout would make poll() wait without limit.
    if (left <= 0 || poll(&watched, 1, static_cast<int>(left)) == 0) {
      late = true;
      break;
    }
    char buffer[4096];
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  // The kill comes before the wait, which could otherwise block on a program that hangs. The wait
  // is needed in either case, to reap the child and get its status.
  if (late) {
    kill(child, SIGKILL);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the status, since a child killed for being late would otherwise be reported as
  // ended by a signal.
  if (late) {
    throw SetupError(command + ": no end within " +
                     std::to_string(options.timeoutSeconds) + " s (--timeout)");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw SetupError(command + ": " + statusText(status) +
                     ": not a GoogleTest program?");
  }
  return text;
}

// GoogleTest's listing: a line `Suite.` (a comment may follow), then a line
// `  Case` for each of its cases; other lines, such as gtest_main's
// greeting, are no part of it.
std::vector<Case> casesOf(const std::string& text, bool alsoDisabled) {
  std::vector<Case> cases;
  std::istringstream lines(text);
  std::string line;
  std::string suite;
  while (std::getline(lines, line)) {
    // Exactly two spaces mark a case, and its name ends at the next space: `  Adds/0  # GetParam()
    // = 1` gives `Adds/0`. With no further space, find() returns npos and substr() takes the rest
    // of the line.
    if (line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') {
      const std::string name = line.substr(2, line.find(' ', 2) - 2);
      // The listing names disabled cases too. Exploring one that the program would skip would run
      // no test, so they are dropped unless the program is told to run them.
      if (!suite.empty() &&
          (alsoDisabled || (suite.rfind("DISABLED_", 0) != 0 &&
                            name.rfind("DISABLED_", 0) != 0))) {
        Case found;
        found.suite = suite;
        found.name = name;
        cases.push_back(std::move(found));
      }
      continue;
    }
    // `Math.  # note` opens suite `Math`. A line that is neither a suite nor a case clears
    // `suite`, so indented lines after a greeting are not taken for cases.
    const std::string word = line.substr(0, line.find(' '));
    suite = word.size() > 1 && word.back() == '.' && line[0] != ' '
                ? word.substr(0, word.size() - 1)
                : std::string();
  }
  return cases;
}

// GoogleTest's patterns: '*' any text, '?' any character.
bool matches(const char* pattern, const char* name) {
  if (*pattern == '\0') {
    return *name == '\0';
  }
  // '*' first tries to stand for nothing, then takes one character and tries again. For `A*c` and
  // `Abc`, `c` fails against `bc`, the star takes `b`, and `c` then matches `c`.
  if (*pattern == '*') {
    return matches(pattern + 1, name) ||
           (*name != '\0' && matches(pattern, name + 1));
  }
  return *name != '\0' && (*pattern == '?' || *pattern == *name) &&
         matches(pattern + 1, name + 1);
}

// Each positive pattern of the filter must select a case: a case renamed
// away from a filter fails the suite instead of dropping out of it.
void checkPatterns(const Options& options, const Program& program,
                   const std::vector<Case>& cases) {
  // The text from the first '-' on is the negative part: `A.*:B.*-A.Slow` has the positive
  // patterns `A.*` and `B.*`. A filter with no positive part selects from everything, as `*` does.
  // With no filter at all, a program without cases fails here, before exploreSuite() divides by
  // their number.
  const std::string filter = options.gtestFilter.value_or("*");
  const std::string positive = filter.substr(0, filter.find('-'));
  std::vector<std::string> patterns;
  std::istringstream words(positive.empty() ? "*" : positive);
  std::string pattern;
  while (std::getline(words, pattern, ':')) {
    if (!pattern.empty()) {
      patterns.push_back(pattern);
    }
  }
  for (const std::string& each : patterns) {
    bool found = false;
    for (const Case& one : cases) {
      found = found || matches(each.c_str(), one.full().c_str());
    }
    // `cases` is already filtered by the program, so a pattern also fails when the negative part
    // excludes all it matches. The message therefore shows that part as well.
    if (!found) {
      throw SetupError("no case of " + program.arguments[0] + " matches " +
                       each +
                       (filter.find('-') != std::string::npos
                            ? filter.substr(filter.find('-'))
                            : std::string()));
    }
  }
}

// The length of the UTF-8 sequence at `at`, 0 when it is none (an XML file
// in UTF-8 holds no other bytes).
size_t utf8Length(const std::string& text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  if (lead < 0x80) {
    return 1;
  }
  // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and
  // leads above 0xF4 would pass U+10FFFF. None of them is accepted as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 0;
  }
  if (at + length > text.size()) {
    return 0;
  }
  for (size_t next = 1; next < length; ++next) {
    if ((static_cast<unsigned char>(text[at + next]) & 0xC0U) != 0x80U) {
      return 0;
    }
  }
  return length;
}

// Escapes for element text and quoted attributes alike. A byte that starts no valid sequence
// becomes '?' and the scan resumes at the very next byte, so `a`, 0xFF, `<` gives `a?&lt;`.
std::string xmlText(const std::string& text) {
  std::string escaped;
  for (size_t at = 0; at < text.size();) {
    const char character = text[at];
    const size_t length = utf8Length(text, at);
    if (length == 0) {
      escaped += '?';
      ++at;
      continue;
    }
    // Longer sequences are copied whole, which leaves only ASCII characters for the switch below.
    if (length > 1) {
      escaped.append(text, at, length);
      at += length;
      continue;
    }
    ++at;
    switch (character) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        // XML 1.0 has no other control characters.
        escaped += static_cast<unsigned char>(character) < 0x20 &&
                           character != '\n' && character != '\t'
                       ? ' '
                       : character;
    }
  }
  return escaped;
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// The totals are counted in a pass of their own because they are attributes of the root element,
// written before any case.
void writeJunit(std::ostream& out, const std::string& program,
                const std::vector<Case>& cases, double seconds) {
  int failures = 0;
  int errors = 0;
  for (const Case& one : cases) {
    failures += one.status == 1 ? 1 : 0;
    errors += one.status == 2 ? 1 : 0;
  }
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites name=\"" << xmlText(program) << "\" tests=\""
      << cases.size() << "\" failures=\"" << failures << "\" errors=\""
      << errors << "\" time=\"" << secondsText(seconds) << "\">\n";
  // Each pass takes one run of neighbouring cases with the same suite: for suites A, A, B, `end`
  // stops at 2, then at 3. Cases of one suite must therefore be adjacent, as the listing has them,
  // or the suite would get several elements.
  for (size_t first = 0; first < cases.size();) {
    size_t end = first;
    int suiteFailures = 0;
    int suiteErrors = 0;
    double suiteSeconds = 0;
    while (end < cases.size() && cases[end].suite == cases[first].suite) {
      suiteFailures += cases[end].status == 1 ? 1 : 0;
      suiteErrors += cases[end].status == 2 ? 1 : 0;
      suiteSeconds += cases[end].seconds;
      ++end;
    }
    const std::string suite = xmlText(cases[first].suite);
    out << "  <testsuite name=\"" << suite << "\" tests=\"" << end - first
        << "\" failures=\"" << suiteFailures << "\" errors=\"" << suiteErrors
        << "\" time=\"" << secondsText(suiteSeconds) << "\">\n";
    for (; first < end; ++first) {
      const Case& one = cases[first];
      out << "    <testcase name=\"" << xmlText(one.name) << "\" classname=\""
          << suite << "\" time=\"" << secondsText(one.seconds) << "\">\n";
      if (one.status == 1) {
        out << "      <failure message=\"" << xmlText(one.outcome.failure)
            << "\">" << xmlText(one.outcome.failure + "\n" + one.outcome.replay)
            << "</failure>\n";
      } else if (one.status == 2) {
        out << "      <error message=\"" << xmlText(one.error) << "\">"
            << xmlText(one.error) << "</error>\n";
      }
      if (!one.outcome.verdict.empty()) {
        out << "      <system-out>" << xmlText(one.outcome.verdict)
            << "</system-out>\n";
      }
      out << "    </testcase>\n";
    }
    out << "  </testsuite>\n";
  }
  out << "</testsuites>\n";
}

}  // namespace

int exploreSuite(const Options& options, const Program& program) {
  bool alsoDisabled = false;
  for (const std::string& word : program.arguments) {
    alsoDisabled = alsoDisabled || word == "--gtest_also_run_disabled_tests";
  }
  std::vector<Case> cases = casesOf(listing(options, program), alsoDisabled);
  checkPatterns(options, program, cases);
  // Opened before the first case, so that a path that cannot be written is reported at once and
  // not after a long exploration.
  std::ofstream junit;
  if (options.junit) {
    junit.open(*options.junit);
    if (!junit) {
      throw SetupError("cannot write " + *options.junit + " (--junit)");
    }
  }
  const auto started = std::chrono::steady_clock::now();
  uint64_t schedules = 0;
  for (size_t index = 0; index < cases.size(); ++index) {
    Case& one = cases[index];
    std::cout << "[" << index + 1 << "/" << cases.size() << "] " << one.full()
              << std::endl;
    // Both are fresh copies, so one case's filter does not pile up on the next. `run.arguments`
    // must be set before `each` is moved from.
    Options each = options;
    each.program.push_back("--gtest_filter=" + one.full());
    Program run = program;
    run.arguments = each.program;
    const auto began = std::chrono::steady_clock::now();
    // An exception ends only this case: it is recorded as status 2 and the remaining cases are
    // still explored.
    try {
      one.status = explore(std::move(each), std::move(run), &one.outcome);
    } catch (const std::exception& error) {
      one.status = 2;
      one.error = error.what();
      std::cerr << "vesk-explore: " << one.full() << ": " << one.error
                << std::endl;
    }
    one.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
            .count();
    schedules += one.outcome.schedules;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
          .count();
  size_t failed = 0;
  int status = 0;
  for (const Case& one : cases) {
    failed += one.status != 0 ? 1 : 0;
    status = std::max(status, one.status);
  }
  // As ctest rounds: 99% while any failed.
  long percent =
      std::lround(100.0 * static_cast<double>(cases.size() - failed) /
                  static_cast<double>(cases.size()));
  // With 1 failure in 300 cases, 99.67 would round to 100.
  if (failed != 0 && percent > 99) {
    percent = 99;
  }
  std::cout << "\n"
            << percent << "% tests passed, " << failed
            << " tests failed out of " << cases.size() << "\n\n"
            << "Total explore time (real) = " << secondsText(seconds)
            << " sec, " << schedules << " schedules\n";
  if (failed != 0) {
    std::cout << "\nThe following tests FAILED:\n";
    for (const Case& one : cases) {
      if (one.status == 1) {
        std::cout << "\t" << one.full() << "\n\t  " << one.outcome.failure
                  << "\n\t  " << one.outcome.replay << "\n";
      } else if (one.status == 2) {
        std::cout << "\t" << one.full()
                  << " (not explored)\n\t  vesk-explore: " << one.error << "\n";
      }
    }
  }
  std::cout << std::flush;
  if (options.junit) {
    writeJunit(junit, program.arguments[0], cases, seconds);
    // Closing flushes the last buffered output, so a full disk may show only now. The summary is
    // already printed by then.
    junit.close();
    if (!junit) {
      throw SetupError("cannot write " + *options.junit + " (--junit)");
    }
  }
  return status;
}

}  // namespace explore
