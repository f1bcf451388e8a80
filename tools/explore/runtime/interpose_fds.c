// The calls that close or replace descriptors: the runtime's own in a run
// process (reuseOwnsFd) stay out of the program's way. For the program
// they are not open: closing one fails as for a descriptor not open, a
// range closed (close_range, closefrom) passes over them, and a descriptor put
// at one's number (by dup2, dup3 or the F_DUPFD of fcntl) takes its place,
// which the runtime gives up.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>

#include <linux/close_range.h>

#include "common/next_symbol.h"
#include "runtime.h"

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
  return next(fd);
}

int close_range(unsigned first, unsigned last, int flags) {
  NEXT(close_range)
  const int kept[] = {kExploreFdRequest, kExploreFdReply, kReuseFdStatm};
  unsigned from = first;
  for (size_t index = 0; index < sizeof kept / sizeof kept[0]; ++index) {
    const unsigned fd = (unsigned)kept[index];
    if (fd < from || fd > last || !reuseOwnsFd(kept[index])) {
      continue;
    }
    if (fd > from && next(from, fd - 1, flags) != 0) {
      return -1;
    }
    from = fd + 1;
  }
  return from > last && first <= last ? 0 : next(from, last, flags);
}

// glibc's closefrom closes the range in itself.
void closefrom(int least) {
  NEXT(closefrom)
  if (close_range(least < 0 ? 0U : (unsigned)least, ~0U, 0) != 0) {
    next(least);
  }
}

int dup2(int old, int fd) {
  NEXT(dup2)
  if (reuseOwnsFd(fd)) {
    reuseGiveFd(fd);
  }
  return next(old, fd);
}

int dup3(int old, int fd, int flags) {
  NEXT(dup3)
  if (reuseOwnsFd(fd)) {
    reuseGiveFd(fd);
  }
  return next(old, fd, flags);
}

// The lowest number from `least` on that is free, or the runtime's: -1
// when it is free.
static int ownedBeforeFree(int least) {
  for (int fd = least < 0 ? 0 : least; fd <= kReuseFdStatm; ++fd) {
    if (reuseOwnsFd(fd)) {
      return fd;
    }
    const int error = errno;
    const int open = fcntl(fd, F_GETFD) >= 0;
    errno = error;
    if (!open) {
      return -1;
    }
  }
  return -1;
}

static int dupFrom(int old, int least, int flags) {
  const int fd = ownedBeforeFree(least);
  if (fd < 0 || fcntl(old, F_GETFD) < 0) {
    return -1;
  }
  reuseGiveFd(fd);
  return dup3(old, fd, flags);
}

int fcntl(int fd, int command, ...) {
  NEXT(fcntl)
  va_list rest;
  va_start(rest, command);
  void* argument = va_arg(rest, void*);
  va_end(rest);
  if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) {
    const int least = (int)(intptr_t)argument;
    const int placed =
        dupFrom(fd, least, command == F_DUPFD_CLOEXEC ? O_CLOEXEC : 0);
    if (placed >= 0) {
      return placed;
    }
  }
  return next(fd, command, argument);
}

int fcntl64(int fd, int command, ...) __attribute__((alias("fcntl")));
