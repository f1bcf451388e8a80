/*
 * Turns code addresses into text: a source line where addr2line finds one, otherwise the module's
 * name and an offset. The constructor reads the memory map, want() enters addresses under a
 * fallback name, and resolve() looks up those still without a line, with one addr2line process per
 * module. Callers should want() their addresses and then resolve() before reading names, since an
 * address first seen by nameOf() or ownFrame() has only its fallback.
 */
#include "Symbols.h"

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Options.h"

namespace explore {

namespace {

// An ET_EXEC file runs at the addresses it was linked for, while shared libraries and
// position-independent programs are moved when loaded. A file that cannot be read counts as moved.
bool isFixed(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header{};
  file.read(reinterpret_cast<char*>(&header), sizeof header);
  return file && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_type == ET_EXEC;
}

std::string hex(uint64_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

// addr2line's `file:line`, not its `??:?` or a line 0.
bool isLine(const std::string& place) {
  return place.rfind("??", 0) != 0 && place.find(":?") == std::string::npos &&
         place.substr(place.rfind(':') + 1) != "0";
}

bool isSystemLibrary(const std::string& path) {
  return path.rfind("/usr/lib/", 0) == 0 || path.rfind("/lib/", 0) == 0;
}

}  // namespace

Symbols::Symbols(const std::string& maps) {
  std::istringstream lines(maps);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string range;
    std::string permissions;
    std::string offset;
    std::string device;
    std::string inode;
    std::string path;
    fields >> range >> permissions >> offset >> device >> inode;
    // Taking the rest of the line keeps spaces within a path. Anonymous memory and entries such as
    // `[stack]` have no path starting with '/' and are skipped.
    std::getline(fields >> std::ws, path);
    if (path.empty() || path[0] != '/') {
      continue;
    }
    Mapping mapping;
    // stoull() stops at the '-', so the whole range yields its start.
    mapping.start = std::stoull(range, nullptr, 16);
    mapping.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    auto found = modules.find(path);
    if (found == modules.end()) {
      Module module;
      module.path = path;
      // The first mapping of a path sets the base for them all: start 0x5000 at file offset 0x1000
      // gives 0x4000.
      module.base = mapping.start - std::stoull(offset, nullptr, 16);
      module.absolute = isFixed(path);
      found = modules.emplace(path, module).first;
    }
    // Points into `modules`, so its entries must stay in place as long as the mappings are used.
    mapping.module = &found->second;
    mappings.push_back(mapping);
  }
}

void Symbols::want(uint64_t address) {
  // A known address keeps its name, so asking again does not undo what resolve() found.
  if (address != 0 && names.count(address) == 0) {
    names[address] = Name{fallback(address)};
  }
}

void Symbols::resolve() {
  std::map<const Module*, std::vector<uint64_t>> wanted;
  for (const auto& entry : names) {
    if (!entry.second.line) {
      if (const Mapping* mapping = mappingOf(entry.first)) {
        wanted[mapping->module].push_back(entry.first);
      }
    }
  }
  for (const auto& [module, addresses] : wanted) {
    // -a marks where each address's answer begins; -i adds the calls an
    // inlined function's code was inlined into, outermost last.
    std::string command =
        "addr2line -s -i -a -e " + shellQuoted(module->path) + " 2>/dev/null";
    for (const uint64_t address : addresses) {
      // The call is the instruction before the return address.
      const uint64_t inFile =
          (module->absolute ? address : address - module->base) - 1;
      command += " 0x" + hex(inFile);
    }
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      continue;
    }
    std::vector<std::vector<std::string>> answers;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string place(line);
      // Cuts the newline and any remark after a space, such as a discriminator.
      place.resize(place.find_first_of(" \n"));
      // An echoed address opens the next answer, which keeps `answers` in step with `addresses`.
      // If addr2line stops early, the addresses left over keep their fallback.
      if (place.rfind("0x", 0) == 0) {
        answers.emplace_back();
      } else if (!answers.empty()) {
        answers.back().push_back(place);
      }
    }
    pclose(pipe);
    for (size_t index = 0; index < addresses.size() && index < answers.size();
         ++index) {
      const std::vector<std::string>& places = answers[index];
      if (places.empty() || !isLine(places[0])) {
        continue;
      }
      // Places `a.h:3`, `b.cpp:9` and `c.cpp:20` become `a.h:3 (inlined in b.cpp:9, in c.cpp:20)`.
      std::string text = places[0];
      for (size_t outer = 1; outer < places.size(); ++outer) {
        if (isLine(places[outer])) {
          text += (outer == 1 ? " (inlined in " : ", in ") + places[outer];
        }
      }
      names[addresses[index]] =
          Name{places.size() > 1 ? text + ")" : text, true};
    }
  }
}

const std::string& Symbols::nameOf(uint64_t address) {
  want(address);
  return names[address].text;
}

// Empty for an address outside the mapped files, in a system library or without a source line.
std::string Symbols::ownFrame(uint64_t address) {
  const Mapping* mapping = mappingOf(address);
  want(address);
  const Name& name = names[address];
  if (mapping == nullptr || !name.line ||
      isSystemLibrary(mapping->module->path)) {
    return {};
  }
  return name.text;
}

const Symbols::Mapping* Symbols::mappingOf(uint64_t address) const {
  for (const Mapping& mapping : mappings) {
    if (address >= mapping.start && address < mapping.end) {
      return &mapping;
    }
  }
  return nullptr;
}

std::string Symbols::fallback(uint64_t address) const {
  const Mapping* mapping = mappingOf(address);
  if (mapping == nullptr) {
    return "0x" + hex(address);
  }
  const std::string& path = mapping->module->path;
  // `/opt/tool` with base 0x4000 and address 0x5010 gives `tool+0x1010`.
  return path.substr(path.rfind('/') + 1) + "+0x" +
         hex(address - mapping->module->base);
}

}  // namespace explore
