// vesk-explore's command line (README.md) and the program it names.
#ifndef VESK_EXPLORE_OPTIONS_H
#define VESK_EXPLORE_OPTIONS_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol.h"

namespace explore {

enum class Strategy { kDfs, kPct, kRandom };
enum class Reduction { kDpor, kNone };

// --preemptions all
constexpr uint32_t kUnbounded = UINT32_MAX;

// --shard K/N: the most parts.
constexpr uint32_t kMostShards = 4096;

struct Shard {
  uint32_t part = 0;  // K, from 0
  uint32_t parts = 1;
};

struct Options {
  Strategy strategy = Strategy::kDfs;
  uint32_t preemptions = 2;
  uint32_t spurious = 0;
  Reduction reduction = Reduction::kDpor;
  std::optional<uint64_t> runs;
  uint64_t seed = 1;
  std::optional<std::string> replay;
  std::optional<std::string> check;
  bool trace = false;               // with replay
  std::optional<std::string> html;  // with replay: the page's file
  bool gdb = false;                 // with replay: the run under gdb
  std::optional<uint32_t> stopAt;   // with gdb: the step gdb stops at
  bool freshProcess = false;        // every run in a process forked for it
  uint32_t jobs = 1;
  uint32_t timeoutSeconds = 20;
  uint32_t maxSteps = 1U << 20U;
  ExploreMemory memory = kMemoryDefault;
  ExploreRaces races = kRacesFail;
  ExploreUnseenCode unseenCode = kUnseenAtCalls;
  ExploreModel model = kModelSc;
  std::vector<uint64_t> raceSites;  // accesses that are scheduling points
  bool gtest = false;  // PROGRAM's GoogleTest cases, each explored alone
  std::optional<std::string> gtestFilter;
  std::optional<std::string> junit;  // with gtest: the report's file
  std::optional<Shard> shard;
  std::optional<std::string> figures;  // with shard: the figures' file
  std::vector<std::string> program;
};

// A bad command line: exit status 2 with the message.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Exits with the usage on --help.
Options parseOptions(int argc, char** argv);

// PROGRAM as a path to an executable file, looked up in PATH when it has
// no '/'.
std::string resolveProgram(const std::string& name);

// The runtime library to preload.
std::string findRuntime();

// The absolute path of this vesk-explore, or "" where /proc is missing.
std::string selfPath();

// The folder vesk-explore runs in, or "" when it cannot be named.
std::string currentFolder();

// Sites as --race-sites takes them: hexadecimal, comma-separated.
std::string sitesText(const std::vector<uint64_t>& sites);

// The verdict's line, before the last, for a program whose memory no run
// saw: what was not looked for and where its threads were switched.
std::string memoryNotSeenLine(ExploreUnseenCode unseenCode);

// `word` as one word of a POSIX shell command line.
std::string shellQuoted(const std::string& word);

}  // namespace explore

#endif  // VESK_EXPLORE_OPTIONS_H
