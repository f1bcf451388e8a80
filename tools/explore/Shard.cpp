/*
 * Divides a search over schedules into units for several processes and joins their results again.
 * childrenOf() derives the schedules below a run with an estimate of their size, and assignParts()
 * gives each unit to a part and returns a fingerprint of the division. writeFigures() stores one
 * part's results as JSON, which readFigures() accepts back through a small strict reader.
 * mergeFigures() requires a file from every part with equal options, program and fingerprint, then
 * adds up the units in order, up to the first failure. The writer and the reader must change
 * together.
 */
#include "Shard.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "Runner.h"

namespace explore {

namespace {

// A ceiling for estimates. With a term of at most 2^40 and fewer than 2^24 options, the product in
// estimateOf() stays below 2^64.
constexpr uint64_t kMostEstimate = uint64_t{1} << 40U;

// Spreads a change in one bit over the others. Each step can be undone in 64-bit arithmetic, so
// two different values do not give the same result; zero stays zero.
uint64_t mixed(uint64_t value) {
  value ^= value >> 33U;
  value *= 0xFF51AFD7ED558CCDULL;
  value ^= value >> 33U;
  return value;
}

// The runs below a choice with `later` options after it and `budget`
// preemptions left, were each option one preemption: a sum of binomials.
uint64_t estimateOf(uint64_t later, uint32_t budget) {
  uint64_t sum = 1;
  uint64_t term = 1;
  for (uint32_t k = 1; k <= std::min<uint32_t>(budget, 4) && k <= later; ++k) {
    // Goes from one binomial to the next: with 5 options and a budget of 2 the terms are 5 and 5 *
    // 4 / 2 = 10, and the sum is 1 + 5 + 10 = 16. Multiplying before dividing keeps the division
    // exact as long as the ceiling is not reached. A budget of 0 gives 1, and budgets above 4
    // count as 4.
    term = std::min(kMostEstimate, term * (later - k + 1) / k);
    sum = std::min(kMostEstimate, sum + term);
  }
  return sum;
}

std::string hex(uint64_t value) {
  char text[20];
  // Padded to 16 lower-case digits, the only form hexOf() accepts: 255 becomes 00000000000000ff.
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(value));
  return text;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char character : text) {
    // Where char is signed, the bytes of non-ASCII text are negative and would pass for control
    // characters. Through the cast they are copied as they are.
    const auto byte = static_cast<unsigned char>(character);
    if (character == '"' || character == '\\') {
      out += '\\';
      out += character;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += character;
    }
  }
  return out + "\"";
}

// A JSON value of the figures' own shape: no floating point.
struct Value {
  // `kind` says which of the other members has a meaning; the rest keep their defaults.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool flag = false;
  uint64_t number = 0;
  std::string text;
  std::vector<Value> items;
  std::map<std::string, Value> fields;
};

// A recursive-descent reader in which `at`, the position of the next unread character, is the only
// state that changes. It does not back up: each step either consumes what it expects or ends in
// fail().
class Reader {
 public:
  Reader(std::string text, std::string file)
      : text(std::move(text)), file(std::move(file)) {}

  Value document() {
    Value value = parse(0);
    space();
    // Anything but white space after the value makes the whole file invalid.
    if (at != text.size()) {
      fail();
    }
    return value;
  }

  [[noreturn]] void fail() const {
    throw SetupError(file + ": not figures of vesk-explore --figures");
  }

 private:
  void space() {
    while (at < text.size() && std::strchr(" \t\r\n", text[at]) != nullptr) {
      ++at;
    }
  }

  // Skips white space even when the wanted character does not follow, so after a false result `at`
  // is at the next token or at the end.
  bool take(char wanted) {
    space();
    if (at < text.size() && text[at] == wanted) {
      ++at;
      return true;
    }
    return false;
  }

  Value parse(int depth) {
    // What writeFigures() produces reaches depth 4, by way of the list of units, a unit, its list
    // of traces and a trace. The limit stops deeply nested input before it uses up the stack.
    if (depth > 8) {
      fail();
    }
    space();
    Value value;
    if (take('{')) {
      value.kind = Value::kObject;
      // The empty object is handled ahead of the loop, which expects at least one key. A comma
      // before the closing brace is therefore an error, and the same goes for arrays.
      if (take('}')) {
        return value;
      }
      do {
        space();
        const Value key = parse(depth + 1);
        if (key.kind != Value::kString || !take(':')) {
          fail();
        }
        // Of two equal keys the later one wins.
        value.fields[key.text] = parse(depth + 1);
      } while (take(','));
      if (!take('}')) {
        fail();
      }
    } else if (take('[')) {
      value.kind = Value::kArray;
      if (take(']')) {
        return value;
      }
      do {
        value.items.push_back(parse(depth + 1));
      } while (take(','));
      if (!take(']')) {
        fail();
      }
    } else if (take('"')) {
      value.kind = Value::kString;
      while (at < text.size() && text[at] != '"') {
        if (text[at] == '\\') {
          if (at + 1 >= text.size()) {
            fail();
          }
          const char escaped = text[at + 1];
          if (escaped == 'u' && at + 5 < text.size()) {
            value.text += static_cast<char>(
                std::strtoul(text.substr(at + 2, 4).c_str(), nullptr, 16));
            at += 6;
            continue;
          }
          if (escaped != '"' && escaped != '\\') {
            fail();
          }
          value.text += escaped;
          at += 2;
        } else {
          value.text += text[at++];
        }
      }
      // The text ran out before the closing quote.
      if (at >= text.size()) {
        fail();
      }
      ++at;
    } else if (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits only: a minus sign matches no branch, and in 1.5 the point is left over and fails
      // at the next token.
      value.kind = Value::kNumber;
      const size_t from = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        ++at;
      }
      // strtoull reports a number above 64 bits only through errno and does not clear it on
      // success, so it is set to zero first.
      errno = 0;
      value.number =
          std::strtoull(text.substr(from, at - from).c_str(), nullptr, 10);
      if (errno != 0) {
        fail();
      }
    } else if (text.compare(at, 4, "true") == 0) {
      value.kind = Value::kBool;
      value.flag = true;
      at += 4;
    } else if (text.compare(at, 5, "false") == 0) {
      value.kind = Value::kBool;
      at += 5;
    } else if (text.compare(at, 4, "null") == 0) {
      at += 4;
    } else {
      fail();
    }
    return value;
  }

  std::string text;
  std::string file;
  size_t at = 0;
};

// Fetches a required field of a required kind, or ends in fail(). The reference leads into
// `object`, which has to outlive it.
const Value& field(const Value& object, const char* name, Value::Kind kind,
                   const Reader& reader) {
  const auto found = object.fields.find(name);
  if (object.kind != Value::kObject || found == object.fields.end() ||
      found->second.kind != kind) {
    reader.fail();
  }
  return found->second;
}

uint64_t hexOf(const Value& value, const Reader& reader) {
  // Exactly 16 lower-case digits fill 64 bits, so strtoull can neither overflow nor meet a sign or
  // a 0x prefix.
  if (value.kind != Value::kString || value.text.size() != 16 ||
      value.text.find_first_not_of("0123456789abcdef") != std::string::npos) {
    reader.fail();
  }
  return std::strtoull(value.text.c_str(), nullptr, 16);
}

Figures readFigures(const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    throw SetupError("cannot read " + file + ": " + std::strerror(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  Reader reader(text.str(), file);
  const Value top = reader.document();
  Figures figures;
  if (field(top, "figures", Value::kNumber, reader).number != 1) {
    reader.fail();
  }
  const Value& shard = field(top, "shard", Value::kArray, reader);
  // The pair is the part, counted from 0, and the number of parts: [2, 3] is the last of three and
  // [3, 3] is refused. mergeFigures() uses the part as an index, and the upper limit lets both fit
  // 32 bits.
  if (shard.items.size() != 2 || shard.items[0].kind != Value::kNumber ||
      shard.items[1].kind != Value::kNumber || shard.items[1].number == 0 ||
      shard.items[0].number >= shard.items[1].number ||
      shard.items[1].number > kMostShards) {
    reader.fail();
  }
  figures.part = static_cast<uint32_t>(shard.items[0].number);
  figures.parts = static_cast<uint32_t>(shard.items[1].number);
  figures.search = field(top, "search", Value::kString, reader).text;
  figures.program = field(top, "program", Value::kString, reader).text;
  figures.split = hexOf(field(top, "split", Value::kString, reader), reader);
  figures.units = field(top, "units", Value::kNumber, reader).number;
  figures.dfs = field(top, "dfs", Value::kBool, reader).flag;
  figures.memorySeen = field(top, "memory_seen", Value::kBool, reader).flag;
  for (const Value& item : field(top, "done", Value::kArray, reader).items) {
    UnitFigures unit;
    unit.unit = field(item, "unit", Value::kNumber, reader).number;
    unit.runs = field(item, "runs", Value::kNumber, reader).number;
    unit.blocked = field(item, "blocked", Value::kNumber, reader).number;
    for (const Value& trace :
         field(item, "traces", Value::kArray, reader).items) {
      unit.traces.push_back(hexOf(trace, reader));
    }
    if (unit.unit >= figures.units) {
      reader.fail();
    }
    figures.done.push_back(std::move(unit));
  }
  const auto failure = top.fields.find("failure");
  // The field has to be there even without a failure, when its value is null.
  if (failure == top.fields.end()) {
    reader.fail();
  }
  if (failure->second.kind != Value::kNull) {
    const Value& item = failure->second;
    FailureFigures found;
    found.unit = field(item, "unit", Value::kNumber, reader).number;
    found.position = field(item, "position", Value::kNumber, reader).number;
    found.line = field(item, "line", Value::kString, reader).text;
    found.replay = field(item, "replay", Value::kString, reader).text;
    figures.failure = std::move(found);
  }
  return figures;
}

}  // namespace

bool runsBefore(const Forced& first, const Forced& second) {
  // Compares choice by choice, first the point, then the option, and puts a schedule before its
  // own extensions: the default one, 3.1, 3.1-5.1, 3.2, 4.1.
  return std::lexicographical_compare(
      first.begin(), first.end(), second.begin(), second.end(),
      [](const ExploreForced& a, const ExploreForced& b) {
        return a.point != b.point ? a.point < b.point : a.choice < b.choice;
      });
}

std::vector<Child> childrenOf(const Forced& forced,
                              const std::vector<ExploreChoice>& choices,
                              uint32_t preemptionBound, uint32_t wakeUpBound) {
  // Children differ from their parent only after its last forced point, so each schedule has a
  // single parent, the one without its last choice. For 3.1 the first point that can branch is 4.
  const uint32_t first = forced.empty() ? 0 : forced.back().point + 1;
  std::vector<Child> children;
  std::vector<uint32_t> costs;
  uint32_t preemptions = 0;
  uint32_t wakeUps = 0;
  for (uint32_t point = 0; point < choices.size(); ++point) {
    const ExploreChoice& choice = choices[point];
    if (point >= first) {
      // Starts at 1 because option 0 is the default, which a schedule does not name. A point with
      // three options gives up to two children.
      for (uint32_t option = 1; option < choice.options; ++option) {
        uint32_t p = preemptions;
        uint32_t w = wakeUps;
        exploreCosts(&choice, option, &p, &w);
        if (p <= preemptionBound && w <= wakeUpBound) {
          Child child;
          child.forced = forced;
          child.forced.push_back({point, option});
          children.push_back(std::move(child));
          costs.push_back(p);
        }
      }
    }
    // Done for the points before `first` as well: what the run spent there counts against the
    // bounds of each child that branches later.
    exploreCosts(&choice, choice.chosen, &preemptions, &wakeUps);
  }
  for (size_t index = 0; index < children.size(); ++index) {
    // 4 is the largest budget estimateOf() looks at. The subtraction cannot go below zero, since
    // only children within the bound were kept.
    const uint32_t budget =
        preemptionBound == kUnbounded ? 4 : preemptionBound - costs[index];
    // The number passed includes the child itself. Three children with a budget of 1 each are
    // estimated at 4, 3 and 2, so the earlier ones weigh more.
    children[index].estimate = estimateOf(children.size() - index, budget);
  }
  return children;
}

uint64_t assignParts(std::vector<Unit>& units, uint32_t parts) {
  // The order here settles each unit's position and enters the fingerprint below. `parts` has to
  // be at least 1, as the least loaded part is looked up without a test for an empty list.
  std::sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) {
    return runsBefore(a.forced, b.forced);
  });
  std::vector<size_t> order;
  for (size_t index = 0; index < units.size(); ++index) {
    // Units marked `top` are not handed out: they keep the part they came with and add to no load.
    if (!units[index].top) {
      order.push_back(index);
    }
  }
  // Largest first, each to the part with the least so far: estimates 8, 5, 4 and 3 over two parts
  // go to 0, 1, 1 and 0, with loads 11 and 9. The stable sort and the choice of the first minimum
  // settle ties, so the same units give the same division in every process.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return units[a].estimate > units[b].estimate;
  });
  std::vector<uint64_t> loads(parts, 0);
  for (const size_t index : order) {
    const auto least = std::min_element(loads.begin(), loads.end());
    units[index].part = static_cast<uint32_t>(least - loads.begin());
    *least += units[index].estimate;
  }
  uint64_t fingerprint = parts;
  for (const Unit& unit : units) {
    // Each step feeds the previous value back in, so the order of the units counts as well as
    // their content. The 1 or 2 enters even for a unit without choices.
    fingerprint = mixed(fingerprint ^ (unit.top ? 1U : 2U)) ^ unit.part;
    for (const ExploreForced& choice : unit.forced) {
      fingerprint = mixed(fingerprint ^
                          ((uint64_t{choice.point} << 32U) | choice.choice));
    }
  }
  return fingerprint;
}

// The text is compared character by character by mergeFigures(), which also looks for two of its
// options by their exact wording. It therefore names the values in effect, defaults included, in a
// fixed order.
std::string searchText(const Options& options) {
  static const char* const kStrategies[] = {"dfs", "pct", "random"};
  std::string text = std::string("--strategy ") +
                     kStrategies[static_cast<int>(options.strategy)];
  const auto number = [&](const char* name, uint64_t value) {
    text += std::string(" ") + name + " " + std::to_string(value);
  };
  if (options.preemptions == kUnbounded) {
    text += " --preemptions all";
  } else {
    number("--preemptions", options.preemptions);
  }
  number("--spurious", options.spurious);
  // The reduction applies to the depth-first search alone, the seed and the number of runs to the
  // other two strategies. 1000 stands in for a number of runs that was not given.
  if (options.strategy == Strategy::kDfs) {
    text += options.reduction == Reduction::kDpor ? " --reduction dpor"
                                                  : " --reduction none";
  } else {
    number("--seed", options.seed);
    number("--runs", options.runs ? *options.runs : 1000);
  }
  number("--timeout", options.timeoutSeconds);
  number("--max-steps", options.maxSteps);
  static const char* const kMemories[] = {"default", "sync", "atomics",
                                          "races"};
  text += std::string(" --memory ") + kMemories[options.memory];
  if (options.unseenCode == kUnseenInterleaved) {
    text += " --unseen-code interleave";
  }
  if (!options.raceSites.empty()) {
    text += " --race-sites " + sitesText(options.raceSites);
  }
  if (options.check) {
    text += " --check " + shellQuoted(*options.check);
  }
  if (options.freshProcess) {
    text += " --fresh-process";
  }
  return text;
}

void writeFigures(const std::string& file, const Figures& figures) {
  std::ostringstream out;
  out << "{\"figures\": 1, \"shard\": [" << figures.part << ", "
      << figures.parts << "],\n \"search\": " << quoted(figures.search)
      << ",\n \"program\": " << quoted(figures.program) << ",\n \"split\": \""
      << hex(figures.split) << "\", \"units\": " << figures.units
      << ", \"dfs\": " << (figures.dfs ? "true" : "false")
      << ", \"memory_seen\": " << (figures.memorySeen ? "true" : "false")
      << ",\n \"done\": [";
  const char* separator = "";
  for (const UnitFigures& unit : figures.done) {
    // The set sorts the traces and drops repeats, so the file does not depend on the order in
    // which they were found.
    std::set<uint64_t> traces(unit.traces.begin(), unit.traces.end());
    out << separator << "\n  {\"unit\": " << unit.unit
        << ", \"runs\": " << unit.runs << ", \"blocked\": " << unit.blocked
        << ", \"traces\": [";
    const char* comma = "";
    for (const uint64_t trace : traces) {
      out << comma << "\"" << hex(trace) << "\"";
      comma = ", ";
    }
    out << "]}";
    separator = ",";
  }
  out << "],\n \"failure\": ";
  // Without a failure the field is still written, as null, because readFigures() refuses a file
  // that lacks it.
  if (figures.failure) {
    out << "{\"unit\": " << figures.failure->unit
        << ", \"position\": " << figures.failure->position
        << ",\n  \"line\": " << quoted(figures.failure->line)
        << ",\n  \"replay\": " << quoted(figures.failure->replay) << "}";
  } else {
    out << "null";
  }
  out << "}\n";
  std::ofstream page(file);
  if (page) {
    page << out.str();
    // Closing writes out what is still buffered, so a full disk, for example, shows in the state
    // of the stream. The one test below covers that as well as a file that did not open.
    page.close();
  }
  if (!page) {
    throw SetupError("cannot write " + file + ": " + std::strerror(errno));
  }
}

int mergeFigures(const std::vector<std::string>& files) {
  if (files.empty()) {
    throw SetupError("merge wants the figures of every part");
  }
  std::vector<Figures> parts;
  // `byPart`, `failure` and `units` below hold pointers into this vector, which does not change
  // once the files are read.
  parts.reserve(files.size());
  for (const std::string& file : files) {
    parts.push_back(readFigures(file));
  }
  const Figures& first = parts[0];
  std::vector<const Figures*> byPart(first.parts, nullptr);
  for (size_t index = 0; index < parts.size(); ++index) {
    const Figures& part = parts[index];
    const std::string which =
        files[index] + " (part " + std::to_string(part.part) + ")";
    // Has to precede the use of `byPart`: readFigures() ensures that a part is below its own
    // number of parts, and this test makes that number the size of the table.
    if (part.parts != first.parts) {
      throw SetupError(which + " is one of " + std::to_string(part.parts) +
                       " parts, " + files[0] + " of " +
                       std::to_string(first.parts));
    }
    if (part.search != first.search) {
      throw SetupError(which + " was explored with other options than " +
                       files[0] + ": " + part.search + " against " +
                       first.search);
    }
    if (part.program != first.program) {
      throw SetupError(which + " explored another program than " + files[0] +
                       ": " + part.program + " against " + first.program);
    }
    // Equal options and programs can still give other units when the runs are not repeatable. Unit
    // numbers would then mean different schedules in different files, and the sums would be
    // meaningless.
    if (part.split != first.split || part.units != first.units) {
      throw SetupError(which + " split the search otherwise than " + files[0] +
                       ": the program's runs differ between them");
    }
    if (byPart[part.part] != nullptr) {
      throw SetupError("part " + std::to_string(part.part) +
                       " is given twice: " + files[index]);
    }
    byPart[part.part] = &part;
  }
  for (uint32_t part = 0; part < first.parts; ++part) {
    if (byPart[part] == nullptr) {
      throw SetupError("the figures of part " + std::to_string(part) + " of " +
                       std::to_string(first.parts) + " are missing");
    }
  }
  const FailureFigures* failure = nullptr;
  std::map<uint64_t, const UnitFigures*> units;
  for (const Figures& part : parts) {
    if (part.failure &&
        (failure == nullptr ||
         std::make_pair(part.failure->unit, part.failure->position) <
             std::make_pair(failure->unit, failure->position))) {
      failure = &*part.failure;
    }
    for (const UnitFigures& unit : part.done) {
      if (!units.emplace(unit.unit, &unit).second) {
        throw SetupError("unit " + std::to_string(unit.unit) +
                         " is in two parts' figures");
      }
    }
  }
  // With a failure the sums stop after its unit, as in a search that takes the units in order and
  // ends there. What the parts explored beyond it is left out.
  const uint64_t end = failure != nullptr ? failure->unit + 1 : first.units;
  uint64_t runs = 0;
  uint64_t blocked = 0;
  std::set<uint64_t> traces;
  for (uint64_t unit = 0; unit < end; ++unit) {
    const auto found = units.find(unit);
    // A gap before the end is an error even with a failure at hand, since an earlier failure could
    // lie in the unit that was not explored.
    if (found == units.end()) {
      throw SetupError("no part explored unit " + std::to_string(unit) +
                       " of the search: its part did not finish");
    }
    // The failing unit counts only up to the failure: four units of 10 runs each, then a failure
    // at position 7 of the fifth, make 47 runs.
    runs += failure != nullptr && unit == failure->unit ? failure->position
                                                        : found->second->runs;
    blocked += found->second->blocked;
    // The same trace can turn up in several units; the set counts it once.
    traces.insert(found->second->traces.begin(), found->second->traces.end());
  }
  bool memorySeen = false;
  for (const Figures& part : parts) {
    memorySeen = memorySeen || part.memorySeen;
  }
  std::cout << "runs " << runs << ", distinct traces " << traces.size()
            << ", sleep-set-blocked " << blocked << "\n";
  // The note appears only if no part saw such memory and the option was left at its default. Both
  // are read from the search text, so these strings have to match what searchText() writes.
  if (!memorySeen &&
      first.search.find(" --memory default") != std::string::npos) {
    std::cout << memoryNotSeenLine(
                     first.search.find(" --unseen-code interleave") !=
                             std::string::npos
                         ? kUnseenInterleaved
                         : kUnseenAtCalls)
              << "\n";
  }
  const std::string explored =
      "explored " + std::to_string(runs) + " schedules, ";
  if (failure != nullptr) {
    std::cout << explored << "1 failing\n"
              << failure->line << "\n"
              << failure->replay << std::endl;
    // The result tells the caller the outcome: 1 with a failure, 0 without. Files that do not fit
    // together throw instead.
    return 1;
  }
  std::cout << explored << "0 failing ("
            << (first.dfs ? "complete within bounds" : "bounded by --runs")
            << ")" << std::endl;
  return 0;
}

}  // namespace explore
