// Code addresses of the program as `file:line`, through its fork server's
// /proc/PID/maps (the runs share the server's layout: no address-space
// randomisation) and addr2line. Addresses are return addresses: the line is
// that of the call before them.
#ifndef VESK_EXPLORE_SYMBOLS_H
#define VESK_EXPLORE_SYMBOLS_H

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>

namespace explore {

class Symbols {
 public:
  // `file:line`, or the address in hexadecimal when no debug information
  // says.
  std::string whereIs(pid_t process, uint64_t address);
  // The same for a frame of the program's own code; empty for code that
  // has no line to show or lies in a system library (the C library's
  // start of a thread or of main).
  std::string frameAt(pid_t process, uint64_t address);

 private:
  struct Place {
    std::string where;
    bool own = false;
  };
  Place placeOf(pid_t process, uint64_t address);

  std::map<uint64_t, Place> known;
};

}  // namespace explore

#endif  // VESK_EXPLORE_SYMBOLS_H
