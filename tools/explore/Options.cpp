/*
 * Turns the command line into an `Options` value, and finds the files a run needs: the program,
 * the runtime library and vesk-explore's own binary. `parseOptions` works in two passes: it reads
 * the arguments one by one, checking each value alone, and then checks which options may stand
 * together. The lookups that follow do not use its result; they read the environment and the file
 * system at the time of the call. Bad input leaves as a `UsageError` whose text is the message for
 * the user, while the help and version options end the process from inside the parser. The last
 * functions write values back as text, for printed lines and shell commands.
 */
#include "Options.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sys/stat.h>

#include "Schedule.h"

namespace explore {

namespace {

// The defaults and ranges here are written by hand: a change to an initialiser in `Options` or to
// a bound in `parseOptions` needs the same change in this text. For example, 1048576 for
// `--max-steps` is the header's `1U << 20U`. Adjacent literals are joined, so a row of the output
// ends only at a `\n`, not where a source line ends.
const char kUsage[] =
    "usage: vesk-explore [OPTIONS] [--] PROGRAM [ARGS...]\n"
    "       vesk-explore merge FILE...\n"
    "Runs PROGRAM with its threads serialised and explores its schedules.\n"
    "Exit status: 0 no run failed; 1 a run failed, and its replay line is\n"
    "printed; 2 a usage or set-up error, or a program the tool cannot "
    "follow.\n"
    "\n"
    "  --strategy dfs|pct|random  dfs: every behaviour within the bounds, "
    "fewest\n"
    "                             preemptions first; pct: randomised "
    "priorities;\n"
    "                             random: a random walk (default dfs)\n"
    "  --preemptions N|all        the most preemptions in a run, 0 to 64 "
    "(default 2);\n"
    "                             pct: its change points\n"
    "  --spurious S               the most wake-ups without a notify in a "
    "run,\n"
    "                             0 to 64 (default 0)\n"
    "  --reduction dpor|none      dfs: each behaviour once, or every "
    "schedule\n"
    "                             (default dpor)\n"
    "  --runs N                   the most runs (default: dfs none, pct and "
    "random\n"
    "                             1000)\n"
    "  --seed K                   pct and random: the seed (default 1)\n"
    "  --replay SCHEDULE          run that schedule once\n"
    "  --trace                    with --replay: every step on standard "
    "error\n"
    "  --html FILE                with --replay: a picture of the run, an "
    "HTML page\n"
    "                             with a column per thread and a row per "
    "step\n"
    "  --gdb                      with --replay: the run under gdb, stopped "
    "in the\n"
    "                             failing thread at the failure; the "
    "schedule holds\n"
    "  --stop-at STEP             with --gdb: stop first at step STEP, as "
    "--trace\n"
    "                             numbers the steps\n"
    "  --check CMD                after each run, /bin/sh -c CMD with the "
    "run's\n"
    "                             output as input; non-zero fails the run\n"
    "  --jobs J                   runs in parallel, 1 to 256 (default 1)\n"
    "  --timeout SECONDS          the wall-clock time a run may take, 1 to "
    "86400\n"
    "                             (default 20)\n"
    "  --max-steps N              the most scheduling steps in a run, 1 to "
    "1048576\n"
    "                             (default 1048576)\n"
    "  --memory sync|atomics|races  what of a program built with "
    "vesk-explore-cc\n"
    "                             is seen: calls only, atomics too, or a "
    "race\n"
    "                             detector too (default races for such a "
    "program,\n"
    "                             else sync)\n"
    "  --model sc|rc11            what an atomic load may read and where a\n"
    "                             store goes: the latest store and last, or\n"
    "                             as the C11 memory model allows\n"
    "                             (RC11; wants --memory atomics or races)\n"
    "                             (default sc)\n"
    "  --races fail|explore|report  a data race ends the run, or makes its "
    "sites\n"
    "                             scheduling points, or is listed at the end\n"
    "                             (default fail)\n"
    "  --unseen-code calls|interleave  where the program's memory is not "
    "seen:\n"
    "                             threads switch at its calls only (every "
    "behaviour\n"
    "                             of a program without data races), or also "
    "right\n"
    "                             after each release, so that code after an "
    "unlock\n"
    "                             may interleave (default calls)\n"
    "  --race-sites SITES         sites that are scheduling points from the "
    "first\n"
    "                             run (replay lines write them)\n"
    "  --fresh-process            a fresh process for every run\n"
    "  --shard K/N                explore part K (0 to N-1) of N parts of the "
    "search,\n"
    "                             N up to 4096; with --figures\n"
    "  --figures FILE             with --shard: the part's figures in FILE, "
    "for\n"
    "                             vesk-explore merge FILE...\n"
    "  --gtest                    PROGRAM is a GoogleTest program: explore "
    "each of\n"
    "                             its cases alone, then sum up\n"
    "  --gtest_filter=FILTER      with --gtest: the cases to explore, as "
    "GoogleTest\n"
    "                             takes it (default *)\n"
    "  --junit FILE               with --gtest: a JUnit XML report in FILE\n"
    "  -h, --help                 this text\n"
    "  --version                  the version\n";

// Both bounds are inclusive. Every refusal gives the same message, which names the option, the
// range and the value as typed. Callers that narrow the result to 32 bits rely on `highest` to
// make it fit.
uint64_t parseNumber(const std::string& option, const std::string& value,
                     uint64_t lowest, uint64_t highest) {
  const std::string wanted = option + " wants a whole number from " +
                             std::to_string(lowest) + " to " +
                             std::to_string(highest) + ", not '" + value + "'";
  // `strtoull` alone would accept leading blanks, a sign or trailing text, and would turn "-1"
  // into a huge number. Only digits get past here, so it needs no end pointer.
  if (value.empty() ||
      value.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError(wanted);
  }
  // On overflow `strtoull` returns the largest value and sets `errno`, which it does not clear on
  // success, hence the reset first. With `highest` at UINT64_MAX, as for `--seed`, the range check
  // cannot notice an overflow; only `errno` can.
  errno = 0;
  const unsigned long long number = std::strtoull(value.c_str(), nullptr, 10);
  if (errno != 0 || number < lowest || number > highest) {
    throw UsageError(wanted);
  }
  return number;
}

// Reads the form `sitesText` writes. Order and duplicates are kept, and the limit on their number
// is checked once the whole list has been read.
std::vector<uint64_t> parseSites(const std::string& value) {
  std::vector<uint64_t> sites;
  size_t start = 0;
  // The `<=` lets an empty word at the very end be seen: for "0x1," the second round starts at 4,
  // the size, and finds "", which is refused. An empty value is refused in the same way. After the
  // last word `end` is the size, so `start` becomes one more and the loop ends.
  while (start <= value.size()) {
    const size_t end = std::min(value.find(',', start), value.size());
    const std::string word = value.substr(start, end - start);
    // "0x" and 1 to 16 digits make 3 to 18 characters. Sixteen hexadecimal digits are 64 bits, so
    // the conversion below cannot overflow and needs no `errno` check. Capital digits and a
    // capital X are refused.
    if (word.size() < 3 || word.size() > 18 || word.compare(0, 2, "0x") != 0 ||
        word.find_first_not_of("0123456789abcdef", 2) != std::string::npos) {
      throw UsageError(
          "--race-sites wants addresses like 0x401136, "
          "separated by commas, not '" +
          value + "'");
    }
    sites.push_back(std::strtoull(word.c_str() + 2, nullptr, 16));
    start = end + 1;
  }
  if (sites.size() > kExploreMaxRaceSites) {
    throw UsageError("--race-sites takes at most " +
                     std::to_string(kExploreMaxRaceSites) + " sites");
  }
  return sites;
}

// The test for a regular file is needed because a directory usually passes X_OK as well. `stat`
// follows symbolic links, so a link to an executable counts.
bool isExecutableFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Options end at `--` or at the first argument that does not look like one; what is left is the
// program with its arguments. When an option is given twice, the later value replaces the earlier
// one.
Options parseOptions(int argc, char** argv) {
  Options options;
  int index = 1;
  for (; index < argc; ++index) {
    std::string option = argv[index];
    if (option == "--") {
      ++index;
      break;
    }
    if (option == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    // Only a double dash marks an option here, so any single-dash word but `-h` is taken as
    // PROGRAM. Stopping at PROGRAM leaves its own options, even ones spelt like ours, to it.
    if (option.rfind("--", 0) != 0) {
      break;
    }
    std::optional<std::string> value;
    // Only the first `=` splits, so `--check=grep a=b` keeps "grep a=b" whole. From here on
    // `option` is the bare name, and an unset `value` means that no `=` was given, which is not
    // the same as an empty value.
    const size_t equals = option.find('=');
    if (equals != std::string::npos) {
      value = option.substr(equals + 1);
      option.resize(equals);
    }
    // The options without a value match only when none is attached. `--trace=1` passes them all,
    // is not in the table below and is refused as unknown.
    if (option == "--help" && !value) {
      std::cout << kUsage;
      std::exit(0);
    }
    if (option == "--version" && !value) {
      std::cout << "vesk-explore " << VESK_VERSION << "\n";
      std::exit(0);
    }
    if (option == "--trace" && !value) {
      options.trace = true;
      continue;
    }
    if (option == "--gdb" && !value) {
      options.gdb = true;
      continue;
    }
    if (option == "--fresh-process" && !value) {
      options.freshProcess = true;
      continue;
    }
    if (option == "--gtest" && !value) {
      options.gtest = true;
      continue;
    }
    // The options that take a value. Each name needs a branch in the chain below too: the final
    // `else` there has no test of its own and stands for `--jobs`, so a name added only here would
    // set the number of jobs.
    static const char* const kKnown[] = {
        "--strategy",     "--preemptions", "--spurious", "--runs",
        "--seed",         "--replay",      "--check",    "--jobs",
        "--timeout",      "--max-steps",   "--memory",   "--races",
        "--race-sites",   "--reduction",   "--html",     "--junit",
        "--gtest_filter", "--stop-at",     "--shard",    "--figures",
        "--unseen-code",  "--model"};
    bool known = false;
    for (const char* name : kKnown) {
      known = known || option == name;
    }
    // Checked before a value is fetched, so that a misspelt last option is reported as unknown and
    // not as lacking a value.
    if (!known) {
      throw UsageError("unknown option " + option);
    }
    if (!value) {
      if (index + 1 >= argc) {
        throw UsageError(option + " wants a value");
      }
      // The next argument is taken whatever it looks like: `--check --jobs 2` makes "--jobs" the
      // check command and "2" the PROGRAM.
      value = argv[++index];
    }
    if (option == "--strategy") {
      if (*value == "dfs") {
        options.strategy = Strategy::kDfs;
      } else if (*value == "pct") {
        options.strategy = Strategy::kPct;
      } else if (*value == "random") {
        options.strategy = Strategy::kRandom;
      } else {
        throw UsageError("--strategy wants dfs, pct or random, not '" + *value +
                         "'");
      }
    } else if (option == "--preemptions") {
      options.preemptions =
          *value == "all"
              ? kUnbounded
              : static_cast<uint32_t>(parseNumber(option, *value, 0, 64));
    } else if (option == "--reduction") {
      if (*value == "dpor") {
        options.reduction = Reduction::kDpor;
      } else if (*value == "none") {
        options.reduction = Reduction::kNone;
      } else {
        throw UsageError("--reduction wants dpor or none, not '" + *value +
                         "'");
      }
    } else if (option == "--spurious") {
      options.spurious =
          static_cast<uint32_t>(parseNumber(option, *value, 0, 64));
    } else if (option == "--runs") {
      options.runs = parseNumber(option, *value, 1, UINT64_MAX);
    } else if (option == "--seed") {
      options.seed = parseNumber(option, *value, 0, UINT64_MAX);
    } else if (option == "--replay") {
      // Parsed here only to refuse a malformed schedule early; the text itself is what is kept.
      if (!parseSchedule(*value)) {
        throw UsageError("malformed schedule '" + *value + "'");
      }
      options.replay = *value;
    } else if (option == "--html") {
      if (value->empty()) {
        throw UsageError("--html wants a file name");
      }
      options.html = *value;
    } else if (option == "--check") {
      options.check = *value;
    } else if (option == "--memory") {
      if (*value == "sync") {
        options.memory = kMemorySync;
      } else if (*value == "atomics") {
        options.memory = kMemoryAtomics;
      } else if (*value == "races") {
        options.memory = kMemoryRaces;
      } else {
        throw UsageError("--memory wants sync, atomics or races, not '" +
                         *value + "'");
      }
    } else if (option == "--model") {
      if (*value == "sc") {
        options.model = kModelSc;
      } else if (*value == "rc11") {
        options.model = kModelRc11;
      } else {
        throw UsageError("--model wants sc or rc11, not '" + *value + "'");
      }
    } else if (option == "--races") {
      if (*value == "fail") {
        options.races = kRacesFail;
      } else if (*value == "explore") {
        options.races = kRacesExplore;
      } else if (*value == "report") {
        options.races = kRacesReport;
      } else {
        throw UsageError("--races wants fail, explore or report, not '" +
                         *value + "'");
      }
    } else if (option == "--unseen-code") {
      if (*value == "calls") {
        options.unseenCode = kUnseenAtCalls;
      } else if (*value == "interleave") {
        options.unseenCode = kUnseenInterleaved;
      } else {
        throw UsageError("--unseen-code wants calls or interleave, not '" +
                         *value + "'");
      }
    } else if (option == "--junit") {
      if (value->empty()) {
        throw UsageError("--junit wants a file name");
      }
      options.junit = *value;
    } else if (option == "--gtest_filter") {
      options.gtestFilter = *value;
    } else if (option == "--shard") {
      const size_t slash = value->find('/');
      const std::string wanted = "--shard wants K/N, N from 1 to " +
                                 std::to_string(kMostShards) +
                                 " and K from 0 to N-1, not '" + *value + "'";
      if (slash == std::string::npos) {
        throw UsageError(wanted);
      }
      Shard shard;
      // N is read first because it bounds K, and its lowest value of 1 keeps `parts - 1` from
      // wrapping. For "4/4", `parts` is 4, K may be at most 3, and the value is refused. The inner
      // message would speak of one number only, so it is replaced by one that shows the K/N form.
      try {
        shard.parts = static_cast<uint32_t>(
            parseNumber(option, value->substr(slash + 1), 1, kMostShards));
        shard.part = static_cast<uint32_t>(
            parseNumber(option, value->substr(0, slash), 0, shard.parts - 1));
      } catch (const UsageError&) {
        throw UsageError(wanted);
      }
      options.shard = shard;
    } else if (option == "--figures") {
      if (value->empty()) {
        throw UsageError("--figures wants a file name");
      }
      options.figures = *value;
    } else if (option == "--race-sites") {
      options.raceSites = parseSites(*value);
    } else if (option == "--timeout") {
      options.timeoutSeconds =
          static_cast<uint32_t>(parseNumber(option, *value, 1, 86400));
    } else if (option == "--stop-at") {
      // Steps count from 0, so the highest is one less than the most steps a run may have.
      options.stopAt = static_cast<uint32_t>(
          parseNumber(option, *value, 0, kExploreMaxEvents - 1));
    } else if (option == "--max-steps") {
      options.maxSteps = static_cast<uint32_t>(
          parseNumber(option, *value, 1, kExploreMaxEvents));
    } else {
      options.jobs = static_cast<uint32_t>(parseNumber(option, *value, 1, 256));
    }
  }
  for (; index < argc; ++index) {
    options.program.emplace_back(argv[index]);
  }
  if (options.program.empty()) {
    throw UsageError("missing PROGRAM (after --)");
  }
  // The checks on combinations wait until all options are read, so that their order on the command
  // line does not matter.
  if (options.trace && !options.replay) {
    throw UsageError("--trace wants --replay");
  }
  if (options.html && !options.replay) {
    throw UsageError("--html wants --replay");
  }
  if (!options.gtest && (options.junit || options.gtestFilter)) {
    throw UsageError(std::string(options.junit ? "--junit" : "--gtest_filter") +
                     " wants --gtest");
  }
  if (options.gtest && options.replay) {
    throw UsageError(
        "--gtest explores every case: replay one with its own replay line");
  }
  if (options.gdb && !options.replay) {
    throw UsageError("--gdb wants --replay");
  }
  // Only an explicit `--memory sync` is refused here; with `--memory` left out, `memory` is still
  // `kMemoryDefault` and passes.
  if (options.model == kModelRc11 && options.memory == kMemorySync) {
    throw UsageError(
        "--model rc11 wants the atomics seen: --memory atomics or races");
  }
  // Tests whether a step was given, not its number, so step 0 counts. As `--gdb` has already been
  // found to need `--replay`, this option needs both.
  if (options.stopAt && !options.gdb) {
    throw UsageError("--stop-at wants --gdb");
  }
  // Both or neither; the message names the one that is missing.
  if (options.shard.has_value() != options.figures.has_value()) {
    throw UsageError(options.shard ? "--shard wants --figures FILE"
                                   : "--figures wants --shard");
  }
  if (options.shard) {
    if (options.replay || options.gtest) {
      throw UsageError(std::string("--shard splits an exploration: not with ") +
                       (options.replay ? "--replay" : "--gtest"));
    }
    if (options.races != kRacesFail) {
      throw UsageError(
          "--shard wants --races fail: sites a part finds would change the "
          "other parts' runs (give them with --race-sites)");
    }
    // dfs is the default strategy, so `--shard` with `--runs` is refused unless pct or random is
    // chosen.
    if (options.strategy == Strategy::kDfs && options.runs) {
      throw UsageError(
          "--shard with dfs explores every part whole: not with --runs");
    }
  }
  return options;
}

// A name with a '/' is returned as given, so a relative path stays relative to the current folder.
// Otherwise the first match in PATH order wins, and an entry whose file is not executable is
// passed over, not reported.
std::string resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (!isExecutableFile(name)) {
      throw UsageError(name + ": not an executable file");
    }
    return name;
  }
  // An unset PATH gets a default list, but one that is set and empty is a single empty entry,
  // which means the current folder.
  const char* path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = directories.find(':', start);
    std::string directory = directories.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry, as in "/bin::/usr/bin" or after a trailing colon, stands for the current
    // folder.
    std::string candidate =
        (directory.empty() ? std::string(".") : directory) + "/" + name;
    if (isExecutableFile(candidate)) {
      return candidate;
    }
    // Tested after the candidate, so that the last entry, which no colon follows, is tried before
    // giving up.
    if (end == std::string::npos) {
      throw UsageError(name + ": not found in PATH");
    }
    start = end + 1;
  }
}

std::string selfPath() {
  char self[PATH_MAX];
  // `readlink` writes no terminating null, so the string is built from the returned length. An
  // error gives -1 and so the empty string.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  return length > 0 ? std::string(self, static_cast<size_t>(length))
                    : std::string();
}

// Tries three places in order: the environment variable, the folder of this binary, then the
// build's path. Readable is enough, since a library to preload is not run as a program.
std::string findRuntime() {
  // A path the user chose is used or refused, with no fallback, so that a mistyped one does not
  // quietly load another runtime. Set but empty also counts as chosen, and fails.
  if (const char* chosen = std::getenv("VESK_EXPLORE_RUNTIME")) {
    if (access(chosen, R_OK) != 0) {
      throw UsageError(std::string("runtime not found: ") + chosen +
                       " (VESK_EXPLORE_RUNTIME)");
    }
    return chosen;
  }
  const std::string self = selfPath();
  if (!self.empty()) {
    // Cutting after the last '/' keeps the slash: "/usr/bin/vesk-explore" leaves "/usr/bin/", to
    // which the installed name is added.
    std::string installed =
        self.substr(0, self.rfind('/') + 1) + VESK_EXPLORE_INSTALLED_RUNTIME;
    if (access(installed.c_str(), R_OK) == 0) {
      return installed;
    }
  }
  if (access(VESK_EXPLORE_BUILD_RUNTIME, R_OK) == 0) {
    return VESK_EXPLORE_BUILD_RUNTIME;
  }
  // The message is joined from adjacent literals, so both macros must be defined as string
  // literals.
  throw UsageError("runtime not found: neither " VESK_EXPLORE_BUILD_RUNTIME
                   " nor " VESK_EXPLORE_INSTALLED_RUNTIME
                   " beside vesk-explore (set VESK_EXPLORE_RUNTIME)");
}

std::string currentFolder() {
  char folder[PATH_MAX];
  return getcwd(folder, sizeof folder) != nullptr ? std::string(folder)
                                                  : std::string();
}

// The inverse of `parseSites`: 0x401136 and 0x401150 give "0x401136,0x401150". An empty list gives
// "", which `parseSites` refuses, so a command line for no sites must leave the option out.
std::string sitesText(const std::vector<uint64_t>& sites) {
  std::string text;
  for (const uint64_t site : sites) {
    // The longest word is a comma, "0x", 16 digits and the terminating null: 20 characters.
    char word[24];
    std::snprintf(word, sizeof word, "%s0x%llx", text.empty() ? "" : ",",
                  static_cast<unsigned long long>(site));
    text += word;
  }
  return text;
}

std::string memoryNotSeenLine(ExploreUnseenCode unseenCode) {
  return std::string("memory: not seen, so no data race is looked for") +
         (unseenCode == kUnseenAtCalls
              ? " and threads switch at calls only"
              : ", and threads switch after each release too") +
         ": build the program with vesk-explore-cc or vesk-explore-c++ to "
         "check for races";
}

// Words made only of characters from the list are left bare to keep printed commands readable. An
// empty word must be quoted, or the shell would drop it and shift the arguments after it.
std::string shellQuoted(const std::string& word) {
  if (!word.empty() && word.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTU"
                           "VWXYZ0123456789._-/:=+,@%") == std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  for (const char character : word) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: `it's` becomes `'it'\''s'`.
    if (character == '\'') {
      quoted += "'\\''";
    } else {
      quoted += character;
    }
  }
  return quoted + "'";
}

}  // namespace explore
