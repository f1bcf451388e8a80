#include "Symbols.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "Options.h"

namespace explore {

namespace {

// An executable not built position-independent is linked at the addresses
// it runs at; anything else is found by its offset in the file.
bool linkedWhereItRuns(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char header[18] = {};
  file.read(header, sizeof header);
  return file && header[16] == 2 && header[17] == 0;  // ET_EXEC
}

std::string lineOf(const std::string& path, uint64_t fileAddress) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "%#llx",
                static_cast<unsigned long long>(fileAddress));
  const std::string command =
      "addr2line -e " + shellQuoted(path) + " " + hex + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return "";
  }
  char text[4096] = {};
  const bool read = std::fgets(text, sizeof text, pipe) != nullptr;
  pclose(pipe);
  if (!read) {
    return "";
  }
  std::string line(text);
  line = line.substr(0, line.find_first_of(" \n"));
  const size_t colon = line.rfind(':');
  if (line.empty() || line[0] == '?' || colon == std::string::npos ||
      line.compare(colon, std::string::npos, ":?") == 0 ||
      line.compare(colon, std::string::npos, ":0") == 0) {
    return "";
  }
  return line.substr(line.rfind('/', colon) + 1);
}

}  // namespace

std::string Symbols::whereIs(pid_t process, uint64_t address) {
  return placeOf(process, address).where;
}

std::string Symbols::frameAt(pid_t process, uint64_t address) {
  const Place place = placeOf(process, address);
  return place.own ? place.where : std::string();
}

Symbols::Place Symbols::placeOf(pid_t process, uint64_t address) {
  const auto found = known.find(address);
  if (found != known.end()) {
    return found->second;
  }
  char hex[24];
  std::snprintf(hex, sizeof hex, "%#llx",
                static_cast<unsigned long long>(address));
  Place place{hex};
  std::ifstream maps("/proc/" + std::to_string(process) + "/maps");
  std::string entry;
  while (std::getline(maps, entry)) {
    std::istringstream fields(entry);
    std::string range;
    std::string permissions;
    std::string offsetText;
    std::string device;
    std::string inode;
    std::string path;
    fields >> range >> permissions >> offsetText >> device >> inode >> path;
    const size_t dash = range.find('-');
    if (dash == std::string::npos || path.empty() || path[0] != '/') {
      continue;
    }
    const uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (address < start || address >= end) {
      continue;
    }
    const uint64_t offset = std::stoull(offsetText, nullptr, 16);
    const uint64_t fileAddress =
        linkedWhereItRuns(path) ? address : address - start + offset;
    const std::string line = lineOf(path, fileAddress - 1);
    if (!line.empty()) {
      place.where = line;
      place.own =
          path.rfind("/usr/lib/", 0) != 0 && path.rfind("/lib/", 0) != 0;
    }
    break;
  }
  known.emplace(address, place);
  return place;
}

}  // namespace explore
