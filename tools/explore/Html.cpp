/*
 * Writes one explored run as a single HTML page: a table with a column per thread and a row per
 * step, then a section on the failure and the run's output. writePage makes a Page, whose write
 * calls collect first and then prints the parts in order. collect settles what the printing
 * methods share, namely the column count, marks, visible steps and object colours, and registers
 * code addresses with symbols. Every address to be named has to be wanted before collect's single
 * resolve. For a deadlock, waitsOf rebuilds who waits for whom from the failure's detail text.
 */
#include "Html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <vector>

#include "Symbols.h"
#include "Trace.h"

namespace explore {

namespace {

// Works character by character, so an ampersand it has just written is not escaped again. Both
// kinds of quote are covered because the result also goes inside attribute values, such as
// data-kind.
std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char character : text) {
    switch (character) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += character;
    }
  }
  return out;
}

std::string hexOf(uint64_t value) {
  // The longest result, 0x with 16 digits and the terminator, takes 19 bytes. The digits are lower
  // case, as the address patterns in waitsOf and withObjects expect.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(value));
  return text;
}

// One blocked thread of a deadlock, read from its detail: `thread N VERB
// [0x...] ... [by|joins|prefers] thread M`.
struct Wait {
  uint16_t thread = 0;
  std::string what;  // the text after `thread N `
  // Stays 0 when the text holds no address; graph then labels the arrow "join".
  uint64_t object = 0;
  std::optional<uint16_t> on;  // the thread it waits for
  // Set once all waits are known, by the last loop of waitsOf.
  bool cycle = false;
};

// Cuts the detail at each ", thread " and reads every piece by itself. "thread 1 locks 0x10 held
// by thread 2, thread 2 locks 0x20 held by thread 1" gives two waits, 1 on 2 and 2 on 1, both in
// the cycle. A piece that does not fit the pattern is dropped, so other text gives an empty list.
std::vector<Wait> waitsOf(const std::string& detail) {
  static const std::regex kItem("^thread ([0-9]+) (.*)$");
  static const std::regex kObject("0x[0-9a-f]+");
  static const std::regex kOn("(by|joins|prefers) thread ([0-9]+)");
  std::vector<Wait> waits;
  size_t start = 0;
  for (;;) {
    const size_t next = detail.find(", thread ", start);
    const std::string item = detail.substr(
        start, next == std::string::npos ? std::string::npos : next - start);
    std::smatch match;
    if (std::regex_match(item, match, kItem)) {
      Wait wait;
      // Both groups are copied out before the searches below reuse match and overwrite it.
      wait.thread = static_cast<uint16_t>(std::stoul(match[1].str()));
      wait.what = match[2].str();
      if (std::regex_search(wait.what, match, kObject)) {
        wait.object = std::stoull(match[0].str(), nullptr, 16);
      }
      if (std::regex_search(wait.what, match, kOn)) {
        wait.on = static_cast<uint16_t>(std::stoul(match[2].str()));
      }
      waits.push_back(wait);
    }
    if (next == std::string::npos) {
      break;
    }
    // Skips the comma and the space only, so that the next piece begins with "thread" as kItem
    // demands.
    start = next + 2;
  }
  // Each thread waits for at most one other: following the waits from any
  // thread either ends or comes round to a thread met on the way.
  std::map<uint16_t, size_t> byThread;
  for (size_t index = 0; index < waits.size(); ++index) {
    byThread[waits[index].thread] = index;
  }
  // Walks from each wait until the chain ends or meets an entry already on the path. With waits 1
  // on 2, 2 on 3 and 3 on 2, the walk from 1 comes back to 2, so 2 and 3 are marked and 1, which
  // merely leads into the cycle, is not.
  for (size_t first = 0; first < waits.size(); ++first) {
    std::vector<size_t> path;
    std::optional<size_t> at = first;
    while (at && std::find(path.begin(), path.end(), *at) == path.end()) {
      path.push_back(*at);
      // A thread that is waited for but has no wait of its own ends the chain.
      const auto found =
          waits[*at].on ? byThread.find(*waits[*at].on) : byThread.end();
      at = found != byThread.end() ? std::optional<size_t>(found->second)
                                   : std::nullopt;
    }
    // Still set only when the walk came round; it is then the entry where the cycle begins, and
    // all of the path from there on belongs to it.
    if (at) {
      for (auto member = std::find(path.begin(), path.end(), *at);
           member != path.end(); ++member) {
        waits[*member].cycle = true;
      }
    }
  }
  return waits;
}

// Tells whether a step left its thread with the object, for markTaking. Only the trylock is judged
// by its result, as it can return without the lock. Waking from a condition wait counts because
// such a wait ends with the mutex held again.
bool takes(const ExploreEvent& event) {
  switch (event.call) {
    case kCallMutexTrylock:
      return event.result == 0;
    case kCallMutexLock:
    case kCallCondWake:
    case kCallRwlockRead:
    case kCallRwlockWrite:
    case kCallSpinLock:
    case kCallOnce:
      return true;
    default:
      return false;
  }
}

// Keeps references to the stream, picture and run, and pointers to the run's events, so these must
// outlive it and the events must not move. Good for one write, since collect appends to creates
// without clearing it.
class Page {
 public:
  Page(std::ostream& out, const Picture& picture, const Run& run,
       const std::string& maps)
      : out(out), picture(picture), run(run), symbols(maps) {}

  void write() {
    collect();
    // The style sheet goes out unescaped, since browsers do not decode entities inside a style
    // element and its child selector needs a plain ">".
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta "
           "charset=\"utf-8\">\n<title>vesk-explore: "
        << escaped(picture.kind.empty() ? "no failure" : picture.kind) << " — "
        << escaped(picture.command) << "</title>\n<style>\n"
        << kStyle << "</style>\n</head>\n<body>\n";
    header();
    table();
    failure();
    output();
    out << "</body>\n</html>\n";
  }

 private:
  // The class names are those the methods below emit, so a rename has to be made in both places. A
  // tip is placed against its cell, which is why the cells that carry one are position:relative.
  static constexpr const char* kStyle =
      "body{font:14px/1.35 sans-serif;margin:16px;color:#222;"
      "background:#fff}\n"
      "h1{font-size:20px;margin:0 0 6px}h2{font-size:16px;margin:18px 0 6px}\n"
      "code,.site,.tip,pre,.obj{font-family:monospace}\n"
      ".objects .obj{margin-right:8px}\n"
      "table.run{border-collapse:collapse}\n"
      "table.run th,table.run td{border:1px solid #ccc;padding:3px 8px;"
      "vertical-align:top;min-width:150px}\n"
      "table.run td.n,table.run "
      "th:first-child{min-width:0;text-align:right;color:#777}\n"
      "table.run th{background:#f0f0f0;text-align:left}\n"
      "th .created{font-weight:normal;font-size:12px;color:#555}\n"
      "td.ev,td.access,td.wait{position:relative;background:#fafafa}\n"
      ".call{font-weight:bold}.site{font-size:12px;color:#555}\n"
      ".obj{padding:0 4px;border-radius:3px;border:1px solid #0003}\n"
      ".res{color:#a40}\n"
      ".mark{display:inline-block;font-size:11px;padding:0 4px;margin-left:4px;"
      "border-radius:3px;color:#fff}\n"
      ".mark.preempted{background:#d97706}.mark.woken{background:#2563eb}\n"
      "tr.preemption td.ev{box-shadow:inset 4px 0 #d97706}\n"
      "tr.wakeup td.ev{box-shadow:inset -4px 0 #2563eb}\n"
      "td.wait{outline:2px dashed #888;outline-offset:-3px}\n"
      "td.cycle,td.race{outline:3px solid #dc2626;outline-offset:-3px;"
      "background:#fee2e2}\n"
      "tr.end td{border-top:3px solid #444}\n"
      "tr.gap td{color:#555;font-style:italic;background:#f4f4f4}\n"
      ".tip{display:none;position:absolute;left:8px;top:100%;z-index:2;"
      "background:#ffffe0;border:1px solid #999;padding:4px 6px;"
      "white-space:pre;font-size:12px;box-shadow:2px 2px 4px #0004}\n"
      "td:hover>.tip{display:block}\n"
      "ol.frames{margin:2px 0 0;padding-left:20px;font-size:12px}\n"
      "section.failure{border:2px solid #991b1b;padding:6px 12px;"
      "margin-top:16px;background:#fff5f5}\n"
      "section.passed{border:2px solid #16a34a;padding:6px 12px;"
      "margin-top:16px}\n"
      "svg .edge{stroke-width:2;fill:none}svg .edge.cycle{stroke:#dc2626;"
      "stroke-width:4}\n"
      "pre{background:#f6f6f6;padding:6px;max-height:200px;overflow:auto}\n";

  void collect() {
    uint16_t highest = 0;
    for (const ExploreEvent& event : run.events) {
      highest = std::max(highest, event.thread);
      // Called for its side effect: the first meeting fixes an object's colour and its place in
      // the legend. Object 0 is entered too and uses up a colour.
      colourOf(event.object);
      if (event.call == kCallCreate) {
        creates.push_back(&event);
      }
    }
    // One byte of flags per step. Several choices may name the same step, so their flags are
    // joined with "or".
    marks.assign(run.events.size(), 0);
    for (const ExploreChoice& choice : run.choices) {
      uint32_t preemptions = 0;
      uint32_t wakeUps = 0;
      exploreCosts(&choice, choice.chosen, &preemptions, &wakeUps);
      // A choice that points past the last step has no row to mark.
      if (choice.event < marks.size()) {
        marks[choice.event] |=
            (preemptions != 0 ? kPreempted : 0) | (wakeUps != 0 ? kWoken : 0);
      }
    }
    held.assign(run.events.size(), false);
    if (run.failure == kFailDataRace) {
      for (const ExploreAccess& access : run.race) {
        highest = std::max(highest, access.thread);
        colourOf(access.address);
        symbols.want(access.site);
        // The same bound as in accessRow, so each frame printed there has been wanted here.
        for (uint32_t frame = 0;
             frame < access.frames && frame < kExploreRaceFrames; ++frame) {
          symbols.want(access.stack[frame]);
        }
      }
    } else if (run.failure == kFailDeadlock) {
      waits = waitsOf(picture.detail);
      for (const Wait& wait : waits) {
        highest = std::max(highest, wait.thread);
        colourOf(wait.object);
        // A wait without an object, such as a join, has no step that took anything.
        if (wait.cycle && wait.object != 0 && wait.on) {
          markTaking(*wait.on, wait.object);
        }
      }
    } else if (!picture.kind.empty()) {
      // endRow puts its cell in the last thread's column, so that column must exist even if the
      // thread has no step.
      highest = std::max(highest, static_cast<uint16_t>(run.lastThread));
    }
    // Threads count from 0: a highest number of 3 makes four columns, and a run without steps
    // still has the main thread's.
    threads = highest + 1U;
    const size_t count = run.events.size();
    shown.assign(count, true);
    // Adding on the left avoids an unsigned count - kTailSteps wrapping round in a short run. Of
    // 3000 steps, 500 to 999 are hidden unless marked or held; with 2500 or fewer the loop hides
    // none. marks and held must be complete by now.
    for (size_t index = kHeadSteps; index + kTailSteps < count; ++index) {
      shown[index] = marks[index] != 0 || held[index];
    }
    // The earlier access of a race shows between the step after which its
    // thread made it and the next.
    if (run.failure == kFailDataRace) {
      // The step counts from the start of the run, so the access lies between rows after - 1 and
      // after. Showing the first also makes the loop in table land on `after`, where it writes the
      // access, as a gap is jumped in one go. For step 700 of 3000, the gap 500 to 999 splits into
      // 500 to 698 and 701 to 999.
      const size_t after = run.race[0].step;
      if (after > 0 && after - 1 < count) {
        shown[after - 1] = true;
      }
      if (after < count) {
        shown[after] = true;
      }
    }
    // Hidden steps print no site, so in a long run their addresses are not looked up.
    for (size_t index = 0; index < count; ++index) {
      if (shown[index]) {
        symbols.want(run.events[index].site);
      }
    }
    // Wanted apart from the steps: the column heads name these sites even when the creating step
    // is hidden.
    for (const ExploreEvent* create : creates) {
      symbols.want(create->site);
    }
    symbols.resolve();
  }

  // The step at which `thread` last took `object`, which another thread of
  // the cycle waits for.
  void markTaking(uint16_t thread, uint64_t object) {
    // Goes backwards because an earlier taking may have been released since. The test comes before
    // the decrement, so the unsigned index stops after 0 and an empty run is fine. When no step
    // matches, nothing is marked.
    for (size_t index = run.events.size(); index-- > 0;) {
      const ExploreEvent& event = run.events[index];
      if (event.thread == thread && event.object == object && takes(event)) {
        held[index] = true;
        return;
      }
    }
  }

  // Gives an object the same colour everywhere on the page. The returned reference stays good as
  // more objects arrive, since a std::map does not move its elements.
  const std::string& colourOf(uint64_t object) {
    static const char* const kPalette[] = {
        "#8dd3c7", "#ffffb3", "#bebada", "#80b1d3", "#fdb462", "#b3de69",
        "#fccde5", "#d9d9d9", "#bc80bd", "#ccebc5", "#ffed6f"};
    auto found = colours.find(object);
    if (found == colours.end()) {
      const size_t index = colours.size();
      std::string colour;
      if (index < std::size(kPalette)) {
        colour = kPalette[index];
      } else {
        // Past the palette the hue advances 137 degrees per object, which keeps neighbours apart:
        // index 11 gives 1507 % 360 = 67.
        colour = "hsl(" + std::to_string((index * 137U) % 360U) + ",70%,78%)";
      }
      found = colours.emplace(object, colour).first;
      order.push_back(object);
    }
    return found->second;
  }

  std::string chip(uint64_t object) {
    return "<span class=\"obj\" style=\"background:" + colourOf(object) +
           "\">" + hexOf(object) + "</span>";
  }

  // `text` escaped, each address in it as its object's chip.
  std::string withObjects(const std::string& text) {
    // The pieces between addresses are escaped one by one, because a chip is markup and must not
    // be escaped itself. An address first met here gets a colour but is missing from the legend,
    // which has been written by then.
    static const std::regex kObject("0x[0-9a-f]+");
    std::string out;
    auto from = text.cbegin();
    for (std::sregex_iterator match(text.begin(), text.end(), kObject), end;
         match != end; ++match) {
      out += escaped(std::string(from, text.cbegin() + match->position()));
      out += chip(std::stoull(match->str(), nullptr, 16));
      from = text.cbegin() + match->position() + match->length();
    }
    return out + escaped(std::string(from, text.cend()));
  }

  void header() {
    out << "<h1>vesk-explore: "
        << escaped(picture.kind.empty() ? "no failure" : picture.kind)
        << "</h1>\n<p>program: <code>" << escaped(picture.command)
        << "</code><br>schedule: <code>" << escaped(picture.schedule)
        << "</code>; " << run.events.size() << " steps, " << threads
        << (threads == 1 ? " thread" : " threads")
        << "</p>\n<p class=\"legend\"><span class=\"mark "
           "preempted\">preempted</span> went ahead of a thread that could "
           "go on &middot; <span class=\"mark woken\">woken</span> an "
           "untimed wait ended without a notify &middot; hover over a step "
           "for its stack</p>\n";
    if (!order.empty()) {
      out << "<p class=\"legend objects\">objects: ";
      for (const uint64_t object : order) {
        // 0 stands for a step without an object.
        if (object != 0) {
          out << chip(object) << " ";
        }
      }
      out << "</p>\n";
    }
  }

  void table() {
    out << "<table class=\"run\" data-threads=\"" << threads
        << "\">\n<thead><tr><th>step</th>";
    for (uint32_t thread = 0; thread < threads; ++thread) {
      out << "<th class=\"thread\" data-thread=\"" << thread << "\">thread "
          << thread << (thread == 0 ? " (main)" : "");
      // Pairs thread n with the n-th create step, so thread 2 takes creates[1]. The main thread
      // has no creator, and a thread beyond the recorded creates gets a plain heading.
      if (thread != 0 && thread <= creates.size()) {
        const ExploreEvent& create = *creates[thread - 1];
        out << "<br><span class=\"created\">created by thread " << create.thread
            << " at " << escaped(symbols.nameOf(create.site)) << "</span>";
      }
      out << "</th>";
    }
    out << "</tr></thead>\n<tbody>\n";
    const bool race = run.failure == kFailDataRace;
    for (size_t index = 0; index < run.events.size(); ++index) {
      // Comes before the check for a hidden step, so that the access stands directly above the
      // step that followed it.
      if (race && index == run.race[0].step) {
        accessRow(run.race[0]);
      }
      if (shown[index]) {
        stepRow(index);
        continue;
      }
      // Takes the whole run of hidden steps as one row: from 500 with step 1000 shown next, end is
      // 1000 and the row says 500 steps, 500 to 999.
      size_t end = index;
      while (end < run.events.size() && !shown[end]) {
        ++end;
      }
      out << "<tr class=\"gap\" data-from=\"" << index << "\" data-count=\""
          << end - index << "\"><td class=\"n\">&hellip;</td><td colspan=\""
          << threads << "\">" << end - index << " steps left out, " << index
          << " to " << end - 1 << " (--trace lists them)</td></tr>\n";
      // The loop's own increment then goes on to the first shown step.
      index = end - 1;
    }
    if (race) {
      // An access made after the last step has no step to stand above, so the loop did not write
      // it.
      if (run.race[0].step >= run.events.size()) {
        accessRow(run.race[0]);
      }
      accessRow(run.race[1]);
    } else if (run.failure == kFailDeadlock) {
      blockedRow();
    } else if (!picture.kind.empty()) {
      endRow();
    }
    out << "</tbody>\n</table>\n";
  }

  // Empty cells for threads from up to, not including, to. Each row calls it before and after its
  // own cell, which keeps the row at one cell per thread.
  void cells(uint32_t from, uint32_t to) {
    for (uint32_t thread = from; thread < to; ++thread) {
      out << "<td></td>";
    }
  }

  void stepRow(size_t index) {
    const ExploreEvent& event = run.events[index];
    out << "<tr class=\"step"
        << ((marks[index] & kPreempted) != 0 ? " preemption" : "")
        << ((marks[index] & kWoken) != 0 ? " wakeup" : "") << "\" data-step=\""
        << index << "\" data-thread=\"" << event.thread << "\"><td class=\"n\">"
        << index << "</td>";
    cells(0, event.thread);
    out << "<td class=\"ev" << (held[index] ? " cycle" : "") << "\">"
        << "<span class=\"call\">" << escaped(callName(event.call))
        << "</span>";
    if (event.object != 0) {
      out << " " << chip(event.object);
    }
    if (event.result != 0) {
      out << " <span class=\"res\">= " << escaped(resultName(event.result))
          << "</span>";
    }
    if ((marks[index] & kPreempted) != 0) {
      out << "<span class=\"mark preempted\">preempted</span>";
    }
    if ((marks[index] & kWoken) != 0) {
      out << "<span class=\"mark woken\">woken</span>";
    }
    // A site of 0 is never looked up; the tip then says that the step has no call site.
    const std::string site =
        event.site != 0 ? symbols.nameOf(event.site) : std::string();
    if (!site.empty()) {
      out << "<div class=\"site\">" << escaped(site) << "</div>";
    }
    out << "<div class=\"tip\">step " << index << ", thread " << event.thread
        << "\n"
        << (site.empty() ? std::string("in the runtime, no call site")
                         : "called at " + escaped(site))
        << (held[index] ? "\ntakes what a thread of the cycle waits for" : "")
        << "</div></td>";
    cells(event.thread + 1U, threads);
    out << "</tr>\n";
  }

  // A race's access in its thread's column: the earlier in a row of its
  // own after the step its thread made it after, the later in the last row,
  // where the run stopped.
  void accessRow(const ExploreAccess& access) {
    // Told apart by address, so the caller must pass the element of run.race itself and not a
    // copy.
    const bool earlier = &access == &run.race[0];
    const char* const which = earlier ? "earlier" : "later";
    if (earlier) {
      out << "<tr class=\"race-access\" data-before=\"" << access.step
          << "\"><td class=\"n\"></td>";
    } else {
      out << "<tr class=\"end race-row\"><td class=\"n\">race</td>";
    }
    cells(0, access.thread);
    // Indexed by access.write; the remainder below keeps the index inside the table. For 2, a
    // release, the cell says "of the block" instead of a size.
    static const char* const kVerbs[] = {"read", "write", "release"};
    // The same names are built twice: as plain lines for the tip, whose style keeps line breaks,
    // and as list items for the cell.
    std::string stack = escaped(symbols.nameOf(access.site));
    std::string frames;
    for (uint32_t frame = 0;
         frame < access.frames && frame < kExploreRaceFrames; ++frame) {
      const std::string& name = symbols.nameOf(access.stack[frame]);
      stack += "\n  from " + escaped(name);
      frames += "<li>" + escaped(name) + "</li>";
    }
    out << "<td class=\"access race\" data-access=\"" << which
        << "\" data-thread=\"" << access.thread << "\"><span class=\"call\">"
        << which << " " << kVerbs[access.write % 3U] << "</span> "
        << (access.write == 2 ? std::string("of the block")
                              : std::to_string(access.size) + " bytes")
        << " at " << chip(access.address) << "<div class=\"site\">"
        << escaped(symbols.nameOf(access.site)) << "</div>";
    if (!frames.empty()) {
      out << "<ol class=\"frames\">" << frames << "</ol>";
    }
    out << "<div class=\"tip\">" << which << " access, thread "
        << access.thread;
    if (!earlier) {
      out << ", where the run stopped";
    } else if (access.step == 0) {
      out << ", made before the first step,\nunordered with the later one";
    } else {
      // The step is the number of steps made before the access, so 700 means after step 699.
      out << ", made after step " << access.step - 1
          << ",\nunordered with the later one";
    }
    out << "\n" << stack << "</div></td>";
    cells(access.thread + 1U, threads);
    out << "</tr>\n";
  }

  void blockedRow() {
    out << "<tr class=\"end blocked-row\"><td class=\"n\">blocked</td>";
    for (uint32_t thread = 0; thread < threads; ++thread) {
      const auto wait = std::find_if(
          waits.begin(), waits.end(),
          [thread](const Wait& each) { return each.thread == thread; });
      // Not blocked at the end, so its column stays empty.
      if (wait == waits.end()) {
        out << "<td></td>";
        continue;
      }
      out << "<td class=\"wait" << (wait->cycle ? " cycle" : "")
          << "\" data-thread=\"" << thread << "\">" << withObjects(wait->what)
          << "<div class=\"tip\">thread " << thread << " blocked for good"
          << (wait->cycle ? ", in the cycle of waits" : "") << "</div></td>";
    }
    out << "</tr>\n";
  }

  void endRow() {
    out << "<tr class=\"end\"><td class=\"n\">end</td>";
    cells(0, run.lastThread);
    out << "<td class=\"ev\">" << escaped(picture.kind)
        << "<div class=\"tip\">thread " << run.lastThread
        << " had the turn last</div></td>";
    cells(run.lastThread + 1, threads);
    out << "</tr>\n";
  }

  void failure() {
    if (picture.kind.empty()) {
      out << "<section class=\"passed\"><h2>no failure</h2><p>the run "
             "ended with status 0</p></section>\n";
      return;
    }
    out << "<section class=\"failure\" data-kind=\"" << escaped(picture.kind)
        << "\"><h2>failure: " << escaped(picture.kind) << "</h2><p>"
        << withObjects(picture.detail) << "</p>\n";
    if (run.failure == kFailDeadlock) {
      graph();
    }
    out << "</section>\n";
  }

  // The threads of a deadlock as nodes, each wait an arrow from the waiter
  // to the thread it waits for, the cycle's in red.
  void graph() {
    // Lists each thread once, as first met, including those that are waited for but not blocked
    // themselves.
    std::vector<uint16_t> nodes;
    for (const Wait& wait : waits) {
      for (const std::optional<uint16_t> node :
           {std::optional<uint16_t>(wait.thread), wait.on}) {
        if (node &&
            std::find(nodes.begin(), nodes.end(), *node) == nodes.end()) {
          nodes.push_back(*node);
        }
      }
    }
    if (nodes.empty()) {
      return;
    }
    // Two threads side by side, more on an ellipse.
    const double pi = std::acos(-1.0);
    const double count = static_cast<double>(nodes.size());
    // Two nodes get across 110 and down 0, so the drawing is 320 by 90 with centres at x 50 and
    // 270, y 45. Three get 114 and 76, so 328 by 242. The extra 100 and 90 leave room at the edges
    // for circles of radius 30.
    const double across = nodes.size() <= 2 ? 110 : 60 + 18 * count;
    const double down = nodes.size() <= 2 ? 0 : 40 + 12 * count;
    const double width = 2 * across + 100;
    const double height = 2 * down + 90;
    std::map<uint16_t, std::pair<double, double>> at;
    for (size_t index = 0; index < nodes.size(); ++index) {
      // Starting at pi puts the first thread at the left.
      const double angle = pi + 2 * pi * static_cast<double>(index) / count;
      at[nodes[index]] = {width / 2 + across * std::cos(angle),
                          height / 2 + down * std::sin(angle)};
    }
    // Reused for each element. snprintf cuts off what does not fit, which would break the markup,
    // so a longer format needs a larger buffer.
    char number[160];
    out << "<svg class=\"waits\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << " " << height
        << "\" role=\"img\">"
           "<title>who waits for whom</title><defs><marker id=\"head\" "
           "viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"10\" "
           "markerHeight=\"10\" markerUnits=\"userSpaceOnUse\" "
           "orient=\"auto-start-reverse\"><path d=\"M0 "
           "0L10 5L0 10z\" fill=\"#444\"/></marker></defs>\n";
    for (const Wait& wait : waits) {
      // A thread that waits for itself would have length 0 and divide by it below; it keeps its
      // circle but gets no arrow.
      if (!wait.on || wait.on == wait.thread) {
        continue;
      }
      const auto [x1, y1] = at[wait.thread];
      const auto [x2, y2] = at[*wait.on];
      const double length = std::hypot(x2 - x1, y2 - y1);
      const double dx = (x2 - x1) / length;
      const double dy = (y2 - y1) / length;
      // Two threads that wait for each other: the arrows side by side.
      const double side = 7;
      // Starts and ends 32 from the centres, just outside the circles, and moves 7 across the
      // direction. Between (50,45) and (270,45), one arrow runs from x 82 to 238 at y 52 and its
      // opposite runs back at y 38.
      const double sx = x1 + dx * 32 - dy * side;
      const double sy = y1 + dy * 32 + dx * side;
      const double ex = x2 - dx * 32 - dy * side;
      const double ey = y2 - dy * 32 + dx * side;
      const std::string colour =
          wait.object != 0 ? colourOf(wait.object) : std::string("#eee");
      std::snprintf(number, sizeof number,
                    "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"", sx,
                    sy, ex, ey);
      // The grey stroke is only the default: the style rule for .edge.cycle overrides the
      // attribute and turns the line red.
      out << number << " class=\"edge" << (wait.cycle ? " cycle" : "")
          << "\" stroke=\"#888\" marker-end=\"url(#head)\"/>";
      // Sits at the middle of the arrow, 12 further out on the same side so that opposite labels
      // do not collide; the 4 lowers the baseline to centre the text. An arrow at y 52 pointing
      // right has its label at y 68.
      std::snprintf(number, sizeof number,
                    "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" "
                    "text-anchor=\"middle\" font-family=\"monospace\"",
                    (sx + ex) / 2 - dy * 12, (sy + ey) / 2 + dx * 12 + 4);
      out << number << " style=\"paint-order:stroke\" stroke=\"" << colour
          << "\" stroke-width=\"4\">"
          << escaped(wait.object != 0 ? hexOf(wait.object)
                                      : std::string("join"))
          << "</text>\n";
    }
    // Drawn after the arrows, so the circles lie on top. A node is red only if its own wait is in
    // the cycle, not when a cycle is merely waiting for it or led into by it.
    for (const uint16_t node : nodes) {
      const auto [x, y] = at[node];
      const bool inCycle =
          std::any_of(waits.begin(), waits.end(), [node](const Wait& wait) {
            return wait.cycle && wait.thread == node;
          });
      std::snprintf(number, sizeof number,
                    "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"30\" fill=\"%s\" "
                    "stroke=\"#444\"/><text x=\"%.1f\" y=\"%.1f\" "
                    "font-size=\"12\" text-anchor=\"middle\">",
                    x, y, inCycle ? "#fee2e2" : "#eee", x, y + 4);
      out << number << "thread " << node << "</text>\n";
    }
    out << "</svg>\n";
  }

  void output() {
    // Holds pointers because a braced list would copy both texts, which may be long.
    for (const auto& [name, text] : {std::pair<const char*, const std::string*>{
                                         "standard output", &run.out},
                                     {"standard error", &run.err}}) {
      if (!text->empty()) {
        out << "<h2>" << name << "</h2>\n<pre class=\"output\">"
            << escaped(*text) << "</pre>\n";
      }
    }
  }

  // A longer run shows its first and last steps and those marked or
  // highlighted: a browser cannot show a page of a million rows.
  static constexpr size_t kHeadSteps = 500;
  static constexpr size_t kTailSteps = 2000;
  // Separate bits, since a single step can be both preempted and woken.
  static constexpr uint8_t kPreempted = 1;
  static constexpr uint8_t kWoken = 2;

  std::ostream& out;
  const Picture& picture;
  const Run& run;
  Symbols symbols;
  uint32_t threads = 1;
  // In step order, which table relies on to match creates to threads.
  std::vector<const ExploreEvent*> creates;
  // marks, held and shown have one entry per step, with the same index as run.events.
  std::vector<uint8_t> marks;
  std::vector<bool> held;  // a step that takes what the cycle waits for
  std::vector<bool> shown;
  std::vector<Wait> waits;
  std::map<uint64_t, std::string> colours;
  std::vector<uint64_t> order;  // the objects, as first met
};

}  // namespace

// The whole page is written before this returns, so the arguments need to live no longer than the
// call.
void writePage(std::ostream& out, const Picture& picture, const Run& run,
               const std::string& maps) {
  Page(out, picture, run, maps).write();
}

}  // namespace explore
