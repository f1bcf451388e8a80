// One exploration split into parts (--shard K/N), and the parts' figures
// merged into the report of the whole (vesk-explore merge). dfs splits its
// tree at the top: the search's first choice points are run with every
// option within the bounds, and each option after a run of the top is a
// unit, a subtree that one part explores alone. pct and random split their
// runs: unit i is run i. Units are numbered in the search's order; a part
// explores its own in that order and stops at its first failure.
#ifndef VESK_EXPLORE_SHARD_H
#define VESK_EXPLORE_SHARD_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Options.h"
#include "Schedule.h"

namespace explore {

// dfs without reduction runs schedules in this order: by the first choice
// point where they differ from the default, the lower option first, a
// schedule before those that extend it.
bool runsBefore(const Forced& first, const Forced& second);

// The schedules that take `forced` and one more option after its last
// choice, within the bounds, in the search's order, each with an estimate
// of its subtree's size.
struct Child {
  Forced forced;
  uint64_t estimate = 1;
};
std::vector<Child> childrenOf(const Forced& forced,
                              const std::vector<ExploreChoice>& choices,
                              uint32_t preemptionBound, uint32_t wakeUpBound);

// A unit of dfs: a run of the top (`top`), explored by every part while it
// splits and counted by part 0, or the subtree of the runs that take
// `forced` and no other choice before its last.
struct Unit {
  Forced forced;
  bool top = false;
  uint64_t estimate = 1;
  uint32_t part = 0;
};

// Sorts `units` into the search's order and gives each subtree to a part,
// the largest first to the part with least, so that while no subtree is
// estimated above the average, no part gets more than twice the average.
// Returns a fingerprint of the split, the same in every part that split
// the same tree.
uint64_t assignParts(std::vector<Unit>& units, uint32_t parts);

struct UnitFigures {
  uint64_t unit = 0;
  uint64_t runs = 0;
  uint64_t blocked = 0;  // sleep-set-blocked runs
  std::vector<uint64_t> traces;
};

struct FailureFigures {
  uint64_t unit = 0;
  uint64_t position = 0;  // the failing run's number within its unit
  std::string line;       // "failure: ..." or the data race's
  std::string replay;
};

struct Figures {
  uint32_t part = 0;
  uint32_t parts = 1;
  std::string search;   // the options that make the search
  std::string program;  // the command line of the program
  uint64_t split = 0;   // dfs: assignParts()'s fingerprint
  uint64_t units = 0;
  bool dfs = true;
  bool memorySeen = false;
  std::vector<UnitFigures> done;
  std::optional<FailureFigures> failure;
};

// The options of `options` that decide which runs the search makes and how
// each is judged, as text: the same in the parts of one exploration.
std::string searchText(const Options& options);

// Throws SetupError when FILE cannot be written.
void writeFigures(const std::string& file, const Figures& figures);

// Prints the report of the exploration the parts' FILES make up, as one
// exploration prints it, and returns its exit status. Throws SetupError
// for a file that cannot be read or is no part's, a part missing or given
// twice, parts of other options or another program or split.
int mergeFigures(const std::vector<std::string>& files);

}  // namespace explore

#endif  // VESK_EXPLORE_SHARD_H
