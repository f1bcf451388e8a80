#include "Trace.h"

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "Options.h"

namespace explore {

namespace {

std::string callName(uint8_t call) {
  switch (static_cast<ExploreCall>(call)) {
    case kCallStart:
      return "start";
    case kCallCreate:
      return "create";
    case kCallJoin:
      return "join";
    case kCallExit:
      return "exit";
    case kCallMutexLock:
      return "mutex_lock";
    case kCallMutexTrylock:
      return "mutex_trylock";
    case kCallMutexUnlock:
      return "mutex_unlock";
    case kCallAfterRelease:
      return "after_release";
    case kCallCondWait:
      return "cond_wait";
    case kCallCondWake:
      return "cond_wake";
    case kCallCondSignal:
      return "cond_signal";
    case kCallCondBroadcast:
      return "cond_broadcast";
    case kCallSleep:
      return "sleep";
    case kCallOutput:
      return "output";
    case kCallYield:
      return "yield";
    case kCallFutexWait:
      return "futex_wait";
    case kCallFutexWaitEnd:
      return "futex_wait_end";
    case kCallFutexWake:
      return "futex_wake";
    case kCallAfterWake:
      return "after_wake";
    case kCallRwlockRead:
      return "rwlock_read";
    case kCallRwlockWrite:
      return "rwlock_write";
    case kCallRwlockUnlock:
      return "rwlock_unlock";
    case kCallSemWait:
      return "sem_wait";
    case kCallSemPost:
      return "sem_post";
    case kCallSemValue:
      return "sem_value";
    case kCallBarrierWait:
      return "barrier_wait";
    case kCallBarrierWake:
      return "barrier_wake";
    case kCallSpinLock:
      return "spin_lock";
    case kCallSpinUnlock:
      return "spin_unlock";
    case kCallOnce:
      return "once";
    default:
      break;
  }
  return "call " + std::to_string(call);
}

std::string resultName(int32_t result) {
  const char* name = strerrorname_np(result);
  return name != nullptr ? name : std::to_string(result);
}

struct Module {
  std::string path;
  uint64_t base = 0;      // where its file offset 0 is mapped
  bool absolute = false;  // ET_EXEC: addresses are the file's own
};

struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  const Module* module = nullptr;
};

bool isFixed(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header{};
  file.read(reinterpret_cast<char*>(&header), sizeof header);
  return file && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_type == ET_EXEC;
}

class Symbolizer {
 public:
  explicit Symbolizer(const std::string& maps) {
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
      std::getline(fields >> std::ws, path);
      if (path.empty() || path[0] != '/') {
        continue;
      }
      Mapping mapping;
      mapping.start = std::stoull(range, nullptr, 16);
      mapping.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
      auto found = modules.find(path);
      if (found == modules.end()) {
        Module module;
        module.path = path;
        module.base = mapping.start - std::stoull(offset, nullptr, 16);
        module.absolute = isFixed(path);
        found = modules.emplace(path, module).first;
      }
      mapping.module = &found->second;
      mappings.push_back(mapping);
    }
  }

  void want(uint64_t address) {
    if (address != 0 && names.count(address) == 0) {
      names[address] = fallback(address);
    }
  }

  // Asks addr2line once per module for every address wanted in it.
  void resolve() {
    std::map<const Module*, std::vector<uint64_t>> wanted;
    for (const auto& entry : names) {
      if (const Mapping* mapping = mappingOf(entry.first)) {
        wanted[mapping->module].push_back(entry.first);
      }
    }
    for (const auto& [module, addresses] : wanted) {
      std::string command =
          "addr2line -s -e " + shellQuoted(module->path) + " 2>/dev/null";
      for (const uint64_t address : addresses) {
        command += " 0x" + hex(fileAddress(*module, address));
      }
      FILE* pipe = popen(command.c_str(), "r");
      if (pipe == nullptr) {
        continue;
      }
      char line[4096];
      for (const uint64_t address : addresses) {
        if (std::fgets(line, sizeof line, pipe) == nullptr) {
          break;
        }
        std::string place(line);
        place.resize(place.find_first_of(" \n"));
        if (place.rfind("??", 0) != 0 &&
            place.find(":?") == std::string::npos &&
            place.substr(place.rfind(':') + 1) != "0") {
          names[address] = place;
        }
      }
      pclose(pipe);
    }
  }

  const std::string& nameOf(uint64_t address) { return names[address]; }

 private:
  static std::string hex(uint64_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
  }

  const Mapping* mappingOf(uint64_t address) const {
    for (const Mapping& mapping : mappings) {
      if (address >= mapping.start && address < mapping.end) {
        return &mapping;
      }
    }
    return nullptr;
  }

  // The site is a return address: the call is the instruction before it.
  static uint64_t fileAddress(const Module& module, uint64_t address) {
    return (module.absolute ? address : address - module.base) - 1;
  }

  std::string fallback(uint64_t address) const {
    const Mapping* mapping = mappingOf(address);
    if (mapping == nullptr) {
      return "0x" + hex(address);
    }
    const std::string& path = mapping->module->path;
    return path.substr(path.rfind('/') + 1) + "+0x" +
           hex(address - mapping->module->base);
  }

  std::map<std::string, Module> modules;
  std::vector<Mapping> mappings;
  std::map<uint64_t, std::string> names;
};

}  // namespace

void printTrace(std::ostream& out, const std::vector<ExploreEvent>& events,
                const std::string& maps) {
  Symbolizer symbolizer(maps);
  for (const ExploreEvent& event : events) {
    symbolizer.want(event.site);
  }
  symbolizer.resolve();
  for (size_t index = 0; index < events.size(); ++index) {
    const ExploreEvent& event = events[index];
    out << "trace: " << index << " thread " << event.thread << " "
        << callName(event.call);
    if (event.object != 0) {
      out << " 0x" << std::hex << event.object << std::dec;
    }
    if (event.result != 0) {
      out << " = " << resultName(event.result);
    }
    if (event.site != 0) {
      out << " at " << symbolizer.nameOf(event.site);
    }
    out << "\n";
  }
  out.flush();
}

}  // namespace explore
