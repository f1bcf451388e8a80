// Code addresses of the program as `file:line`, from the text of
// /proc/PID/maps of a process with the run's mappings (the fork server:
// the runs share its layout, with no address-space randomisation) and
// addr2line, asked once per module for every address wanted in it.
// Addresses are return addresses: the line is that of the call before.
#ifndef VESK_EXPLORE_SYMBOLS_H
#define VESK_EXPLORE_SYMBOLS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace explore {

class Symbols {
 public:
  explicit Symbols(const std::string& maps);

  // Call for every address to be named, then resolve() once.
  void want(uint64_t address);
  void resolve();

  // `file:line`, or `module+0xOFFSET` when no debug information says; for
  // code inlined into other functions, followed by where:
  // `stl_bvector.h:105 (inlined in main.cpp:12)`.
  const std::string& nameOf(uint64_t address);
  // `file:line` of a frame in the program's own code; empty for code that
  // has no line to show or lies in a system library (the C library's start
  // of a thread or of main).
  std::string ownFrame(uint64_t address);

 private:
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
  struct Name {
    std::string text;
    bool line = false;  // text is file:line
  };

  const Mapping* mappingOf(uint64_t address) const;
  std::string fallback(uint64_t address) const;

  std::map<std::string, Module> modules;
  std::vector<Mapping> mappings;
  std::map<uint64_t, Name> names;
};

}  // namespace explore

#endif  // VESK_EXPLORE_SYMBOLS_H
