// The calls that close or replace descriptors: the runtime's own in a run
// process (reuseOwnsFd) stay out of the program's way. For the program
// they are not open: closing one fails as for a descriptor not open, a
// range closed (close_range, closefrom) passes over them, and a descriptor put
// at one's number (by dup2, dup3 or the F_DUPFD of fcntl) takes its place,
// which the runtime gives up. A close is a step (channel.c), and each of
// them may make a number name another description.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>

#include "common/next_symbol.h"
#include "runtime.h"

// In order.
static const int kKept[] = {kExploreFdRequest, kExploreFdReply, kReuseFdStatm};
enum { kKeptCount = sizeof kKept / sizeof kKept[0] };

#define NEXT(name)                                        \
  static __typeof__(&(name)) next;                        \
  if (next == NULL) {                                     \
    veskNextSymbol(&next, #name, "vesk-explore runtime"); \
  }

int close(int fd) {
  NEXT(close)
  if (reuseOwnsFd(fd)) {
    errno = EBADF;
    return -1;
  }
  int code = 0;
  if (stdioDepth == 0 && inRun() && !schedulerEnding(&code)) {
    ENTRY_SITE();
    channelDescriptor(kCallClose, fd);
  }
  const int result = next(fd);
  channelForget();
  return result;
}

int close_range(unsigned first, unsigned last, int flags) {
  NEXT(close_range)
  unsigned from = first;
  for (int index = 0; index < kKeptCount; ++index) {
    const unsigned fd = (unsigned)kKept[index];
    if (fd < from || fd > last || !reuseOwnsFd(kKept[index])) {
      continue;
    }
    if (fd > from && next(from, fd - 1, flags) != 0) {
      return -1;
    }
    from = fd + 1;
  }
  channelForget();
  return from > last && first <= last ? 0 : next(from, last, flags);
}

// glibc's closefrom closes the range in itself.
void closefrom(int least) {
  NEXT(closefrom)
  if (close_range(least < 0 ? 0U : (unsigned)least, ~0U, 0) != 0) {
    next(least);
    channelForget();
  }
}

int dup2(int old, int fd) {
  NEXT(dup2)
  if (reuseOwnsFd(fd)) {
    reuseGiveFd(fd);
  }
  const int result = next(old, fd);
  channelForget();
  return result;
}

int dup3(int old, int fd, int flags) {
  NEXT(dup3)
  if (reuseOwnsFd(fd)) {
    reuseGiveFd(fd);
  }
  const int result = next(old, fd, flags);
  channelForget();
  return result;
}

// The runtime's lowest descriptor from `least` on, -1 when none is.
static int ownedFrom(int least) {
  for (int index = 0; index < kKeptCount; ++index) {
    if (kKept[index] >= least && reuseOwnsFd(kKept[index])) {
      return kKept[index];
    }
  }
  return -1;
}

int fcntl(int fd, int command, ...) {
  NEXT(fcntl)
  va_list rest;
  va_start(rest, command);
  void* argument = va_arg(rest, void*);
  va_end(rest);
  const int placed = next(fd, command, argument);
  if (placed < 0 || (command != F_DUPFD && command != F_DUPFD_CLOEXEC)) {
    return placed;
  }
  // Placed above one of the runtime's, the copy would have had its number.
  const int owned = ownedFrom((int)(intptr_t)argument);
  if (owned < 0 || placed < owned) {
    return placed;
  }
  reuseGiveFd(owned);
  const int moved =
      dup3(placed, owned, command == F_DUPFD_CLOEXEC ? O_CLOEXEC : 0);
  close(placed);
  return moved;
}

int fcntl64(int fd, int command, ...) __attribute__((alias("fcntl")));
