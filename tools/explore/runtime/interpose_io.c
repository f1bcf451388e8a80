// Descriptor I/O: each call of the program's own (not one made inside
// stdio) is a point, a step on the open file description; a read may wait
// there (channel.c). Closes and dup2 are in interpose_fds.c.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>

#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "common/next_symbol.h"
#include "runtime.h"

// A call of the program's during its run; the runtime's own, as it puts
// the process back at a run's end, are not.
static int seen(void) {
  int code = 0;
  return stdioDepth == 0 && inRun() && !schedulerEnding(&code);
}

// A macro, so that it expands in the exported function and gives the program's call. In a helper
// it would give an address in this file, which is why the helpers take `site`.
#define CALLER __builtin_return_address(0)

// callSite is set before the step, so that it names the program's call while the step is taken.
// Inside stdio, outside a run or while one is ending nothing happens, and the caller goes on to
// the real call.
static void on(ExploreCall call, int fd, void* site) {
  if (seen()) {
    callSite = (uintptr_t)site;
    channelDescriptor(call, fd);
  }
}

static void reading(int fd, size_t size, void* site) {
  if (seen()) {
    callSite = (uintptr_t)site;
    channelRead(fd, size);
  }
}

// With MSG_DONTWAIT the kernel returns at once, with EAGAIN when nothing is there, so the thread
// must not be made to wait here either.
static void receiving(int fd, size_t size, int flags, void* site) {
  if ((flags & MSG_DONTWAIT) != 0) {
    on(kCallInput, fd, site);
  } else {
    reading(fd, size, site);
  }
}

// The caller's buffers, for the race detector: a write's bytes are read
// before its step, a read's are written after the real call, as many as it
// moved. errno is the call's.
static void transfers(const void* buffer, size_t size, int write, void* site) {
  // An empty transfer, a call that is not the program's and a site that is not watched report
  // nothing, so callers need no such tests of their own.
  if (size > 0 && seen() && memoryWatched((uintptr_t)site)) {
    const int saved = errno;
    memoryLibraryAccess(buffer, size, write, (uintptr_t)site);
    errno = saved;
  }
}

static void sent(const void* buffer, size_t size, void* site) {
  transfers(buffer, size, 0, site);
}

// Passes `result` through, so that it can wrap the real call. A failure (-1) and an end of file
// (0) stored no bytes and report none.
static ssize_t received(void* buffer, ssize_t result, void* site) {
  if (result > 0) {
    transfers(buffer, (size_t)result, 1, site);
  }
  return result;
}

// The first `size` bytes of the parts.
static void partsTransfer(const struct iovec* parts, size_t count, size_t size,
                          int write, void* site) {
  // The parts are used up in order: with lengths 4 and 8 and a `size` of 6 it reports 4 bytes,
  // then 2, then stops. Writers pass SIZE_MAX, so that each part is reported whole.
  for (size_t index = 0; parts != NULL && index < count && size > 0; ++index) {
    const size_t part =
        parts[index].iov_len < size ? parts[index].iov_len : size;
    transfers(parts[index].iov_base, part, write, site);
    size -= part;
  }
}

// The most a read into the parts can take, for the step before it. Null parts or a count below 1
// give 0 and leave the error to the real call.
static size_t total(const struct iovec* parts, int count) {
  size_t sum = 0;
  for (int index = 0; parts != NULL && index < count; ++index) {
    sum += parts[index].iov_len;
  }
  return sum;
}

// The step comes first, since other threads may run there and fill the descriptor. Then comes the
// real call, and last the report, which needs the number of bytes returned.
ssize_t read(int fd, void* buffer, size_t size) {
  reading(fd, size, CALLER);
  return received(buffer, real.read(fd, buffer, size), CALLER);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
ssize_t __read_chk(int fd, void* buffer, size_t size, size_t bufferSize) {
  reading(fd, size, CALLER);
  return received(buffer, real.readChk(fd, buffer, size, bufferSize), CALLER);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  sent(buffer, size, CALLER);
  on(kCallOutput, fd, CALLER);
  // A cancellation point, as glibc's.
  if (seen() && threadCancelPending()) {
    // Looked at after the step, in which another thread may have asked for the cancel, and before
    // the real call, so that it is acted on before any byte goes out.
    threadCancelNow();
  }
  return real.write(fd, buffer, size);
}

static ssize_t readAt(int fd, void* buffer, size_t size, off_t offset,
                      void* site) {
  // A plain input step, not one that waits: a read at an offset works on seekable files and fails
  // with ESPIPE on a pipe or socket, so there is no arrival to wait for.
  on(kCallInput, fd, site);
  return received(buffer, real.pread(fd, buffer, size, offset), site);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  return readAt(fd, buffer, size, offset, CALLER);
}

// Sharing readAt with pread relies on off_t being as wide as off64_t, as it is on 64-bit Linux. A
// narrower off_t would cut the offset.
ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
  return readAt(fd, buffer, size, offset, CALLER);
}

// The fortified forms that _FORTIFY_SOURCE builds call.
static ssize_t readAtChecked(int fd, void* buffer, size_t size, off_t offset,
                             size_t bufferSize, void* site) {
  on(kCallInput, fd, site);
  return received(buffer, real.preadChk(fd, buffer, size, offset, bufferSize),
                  site);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
ssize_t __pread_chk(int fd, void* buffer, size_t size, off_t offset,
                    size_t bufferSize) {
  return readAtChecked(fd, buffer, size, offset, bufferSize, CALLER);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
ssize_t __pread64_chk(int fd, void* buffer, size_t size, off64_t offset,
                      size_t bufferSize) {
  return readAtChecked(fd, buffer, size, offset, bufferSize, CALLER);
}

static ssize_t writeAt(int fd, const void* buffer, size_t size, off_t offset,
                       void* site) {
  sent(buffer, size, site);
  on(kCallOutput, fd, site);
  return real.pwrite(fd, buffer, size, offset);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  return writeAt(fd, buffer, size, offset, CALLER);
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
  return writeAt(fd, buffer, size, offset, CALLER);
}

ssize_t readv(int fd, const struct iovec* parts, int count) {
  // The step gets the sum of the parts, the report only what came in: for three parts of 4 bytes
  // and a result of 5 it reports 4 and 1.
  reading(fd, total(parts, count), CALLER);
  const ssize_t result = real.readv(fd, parts, count);
  if (result > 0) {
    partsTransfer(parts, (size_t)count, (size_t)result, 1, CALLER);
  }
  return result;
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  // A negative count would turn into a huge size_t and walk past the array. It is left for the
  // real call to refuse.
  if (count > 0) {
    partsTransfer(parts, (size_t)count, SIZE_MAX, 0, CALLER);
  }
  on(kCallOutput, fd, CALLER);
  return real.writev(fd, parts, count);
}

// preadv and pwritev, their 64-bit and their flagged forms: a step on the
// description, the parts read or written as readv and writev do.
typedef ssize_t (*PartsAt)(int, const struct iovec*, int, off_t);
typedef ssize_t (*PartsAtFlagged)(int, const struct iovec*, int, off_t, int);

// At offset -1 the flagged forms read at the description's offset, as
// readv does, and may wait as it does.
static void partsBefore(int fd, const struct iovec* parts, int count,
                        off_t offset, int write, void* site) {
  if (write) {
    if (count > 0) {
      partsTransfer(parts, (size_t)count, SIZE_MAX, 0, site);
    }
    on(kCallOutput, fd, site);
  } else if (offset == -1) {
    reading(fd, total(parts, count), site);
  } else {
    on(kCallInput, fd, site);
  }
}

static ssize_t partsAfter(const struct iovec* parts, int count, int write,
                          ssize_t result, void* site) {
  if (!write && result > 0) {
    partsTransfer(parts, (size_t)count, (size_t)result, 1, site);
  }
  return result;
}

// Each use makes one exported function with its own static `next`, looked up under that function's
// name on the first call. The real call is an argument of partsAfter, so it is done before
// partsAfter reports what was read, and partsBefore has already taken the step.
#define PARTS_AT(name, write)                                                \
  ssize_t name(int fd, const struct iovec* parts, int count, off_t offset) { \
    static PartsAt next;                                                     \
    if (next == NULL) {                                                      \
      veskNextSymbol(&next, #name, "vesk-explore runtime");                  \
    }                                                                        \
    partsBefore(fd, parts, count, offset, write, CALLER);                    \
    return partsAfter(parts, count, write, next(fd, parts, count, offset),   \
                      CALLER);                                               \
  }

// A macro of its own because the real function takes `flags` as a fifth argument. They go to it
// alone and play no part in the step.
#define PARTS_AT_FLAGGED(name, write)                                      \
  ssize_t name(int fd, const struct iovec* parts, int count, off_t offset, \
               int flags) {                                                \
    static PartsAtFlagged next;                                            \
    if (next == NULL) {                                                    \
      veskNextSymbol(&next, #name, "vesk-explore runtime");                \
    }                                                                      \
    partsBefore(fd, parts, count, offset, write, CALLER);                  \
    return partsAfter(parts, count, write,                                 \
                      next(fd, parts, count, offset, flags), CALLER);      \
  }

PARTS_AT(preadv, 0)
PARTS_AT(preadv64, 0)
PARTS_AT(pwritev, 1)
PARTS_AT(pwritev64, 1)
PARTS_AT_FLAGGED(preadv2, 0)
PARTS_AT_FLAGGED(preadv64v2, 0)
PARTS_AT_FLAGGED(pwritev2, 1)
PARTS_AT_FLAGGED(pwritev64v2, 1)

// The calls that move bytes between descriptors in the kernel touch the
// caller's memory only through their offsets, read and then written, and
// vmsplice through the parts it reads. They are no steps.
static void offsetBefore(const void* offset, size_t size, void* site) {
  // With a null pointer the kernel uses the descriptor's own offset, and no offset of the caller's
  // is touched.
  if (offset != NULL) {
    transfers(offset, size, 0, site);
  }
}

static ssize_t offsetAfter(const void* offset, size_t size, ssize_t result,
                           void* site) {
  // A call that moved 0 bytes still counts as a write of the offset; a failed one is not reported.
  if (offset != NULL && result >= 0) {
    transfers(offset, size, 1, site);
  }
  return result;
}

typedef ssize_t (*SendFile)(int, int, off_t*, size_t);
typedef ssize_t (*Splice)(int, loff_t*, int, loff_t*, size_t, unsigned);
typedef ssize_t (*VmSplice)(int, const struct iovec*, size_t, unsigned);

#define SEND_FILE(name)                                                      \
  ssize_t name(int out, int in, off_t* offset, size_t count) {               \
    static SendFile next;                                                    \
    if (next == NULL) {                                                      \
      veskNextSymbol(&next, #name, "vesk-explore runtime");                  \
    }                                                                        \
    offsetBefore(offset, sizeof *offset, CALLER);                            \
    return offsetAfter(offset, sizeof *offset, next(out, in, offset, count), \
                       CALLER);                                              \
  }

SEND_FILE(sendfile)
SEND_FILE(sendfile64)

#define SPLICE(name)                                                        \
  ssize_t name(int in, loff_t* inOffset, int out, loff_t* outOffset,        \
               size_t size, unsigned flags) {                               \
    static Splice next;                                                     \
    if (next == NULL) {                                                     \
      veskNextSymbol(&next, #name, "vesk-explore runtime");                 \
    }                                                                       \
    offsetBefore(inOffset, sizeof *inOffset, CALLER);                       \
    offsetBefore(outOffset, sizeof *outOffset, CALLER);                     \
    const ssize_t result = next(in, inOffset, out, outOffset, size, flags); \
    offsetAfter(inOffset, sizeof *inOffset, result, CALLER);                \
    return offsetAfter(outOffset, sizeof *outOffset, result, CALLER);       \
  }

SPLICE(splice)
SPLICE(copy_file_range)

ssize_t vmsplice(int fd, const struct iovec* parts, size_t count,
                 unsigned flags) {
  static VmSplice next;
  if (next == NULL) {
    veskNextSymbol(&next, "vmsplice", "vesk-explore runtime");
  }
  // How much the kernel will take is not known before the call, so each part is reported whole
  // even if vmsplice then takes fewer bytes.
  partsTransfer(parts, count, SIZE_MAX, 0, CALLER);
  return next(fd, parts, count, flags);
}

ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  receiving(fd, size, flags, CALLER);
  return received(buffer, real.recv(fd, buffer, size, flags), CALLER);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
ssize_t __recv_chk(int fd, void* buffer, size_t size, size_t bufferSize,
                   int flags) {
  receiving(fd, size, flags, CALLER);
  return received(buffer, real.recvChk(fd, buffer, size, bufferSize, flags),
                  CALLER);
}

ssize_t send(int fd, const void* buffer, size_t size, int flags) {
  sent(buffer, size, CALLER);
  on(kCallOutput, fd, CALLER);
  return real.send(fd, buffer, size, flags);
}

ssize_t recvfrom(int fd, void* buffer, size_t size, int flags,
                 __SOCKADDR_ARG address, socklen_t* addressSize) {
  receiving(fd, size, flags, CALLER);
  return received(buffer,
                  real.recvfrom(fd, buffer, size, flags, address, addressSize),
                  CALLER);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
ssize_t __recvfrom_chk(int fd, void* buffer, size_t size, size_t bufferSize,
                       int flags, __SOCKADDR_ARG address,
                       socklen_t* addressSize) {
  receiving(fd, size, flags, CALLER);
  return received(buffer,
                  real.recvfromChk(fd, buffer, size, bufferSize, flags, address,
                                   addressSize),
                  CALLER);
}

ssize_t sendto(int fd, const void* buffer, size_t size, int flags,
               __CONST_SOCKADDR_ARG address, socklen_t addressSize) {
  sent(buffer, size, CALLER);
  on(kCallOutput, fd, CALLER);
  return real.sendto(fd, buffer, size, flags, address, addressSize);
}

ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
  // The parts together are the most that can be stored. A null message counts as 0 bytes and is
  // left for the real call to refuse.
  receiving(
      fd,
      message != NULL ? total(message->msg_iov, (int)message->msg_iovlen) : 0,
      flags, CALLER);
  const ssize_t result = real.recvmsg(fd, message, flags);
  // Not `> 0`: a message without bytes, such as an empty datagram, still has its header fields
  // written back. partsTransfer then reports nothing, as its `size` is 0.
  if (result >= 0 && message != NULL) {
    partsTransfer(message->msg_iov, message->msg_iovlen, (size_t)result, 1,
                  CALLER);
    // The sender's address and the control data, with their sizes and the
    // flags, as the kernel wrote them back.
    if (message->msg_name != NULL) {
      transfers(message->msg_name, message->msg_namelen, 1, CALLER);
    }
    if (message->msg_control != NULL) {
      // msg_controllen is read after the call, when it holds the length of the control data
      // received and no longer the size of the buffer.
      transfers(message->msg_control, message->msg_controllen, 1, CALLER);
    }
    transfers(&message->msg_namelen, sizeof message->msg_namelen, 1, CALLER);
    transfers(&message->msg_controllen, sizeof message->msg_controllen, 1,
              CALLER);
    transfers(&message->msg_flags, sizeof message->msg_flags, 1, CALLER);
  }
  return result;
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  // The parts, the address and the control data are reported before the step, as the bytes of a
  // plain write are. The null test keeps the report from following a null header and leaves the
  // error to the real call.
  if (message != NULL) {
    partsTransfer(message->msg_iov, message->msg_iovlen, SIZE_MAX, 0, CALLER);
    if (message->msg_name != NULL) {
      transfers(message->msg_name, message->msg_namelen, 0, CALLER);
    }
    if (message->msg_control != NULL) {
      transfers(message->msg_control, message->msg_controllen, 0, CALLER);
    }
  }
  on(kCallOutput, fd, CALLER);
  return real.sendmsg(fd, message, flags);
}

static off_t seekTo(int fd, off_t offset, int whence, void* site) {
  // A seek moves the offset of the open file description, which duplicated descriptors and other
  // threads share. Its place among their reads and writes matters, so it is a step like them.
  on(kCallSeek, fd, site);
  return real.lseek(fd, offset, whence);
}

off_t lseek(int fd, off_t offset, int whence) {
  return seekTo(fd, offset, whence, CALLER);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  return seekTo(fd, offset, whence, CALLER);
}

int eventfd_read(int fd, eventfd_t* value) {
  // An eventfd read takes the 8 bytes of the counter and blocks while that is 0, so it goes
  // through the form that may wait.
  reading(fd, sizeof *value, CALLER);
  return real.eventfdRead(fd, value);
}

int eventfd_write(int fd, eventfd_t value) {
  on(kCallOutput, fd, CALLER);
  return real.eventfdWrite(fd, value);
}

static void printedFrom(const char* format, va_list arguments, void* site) {
  if (seen()) {
    // formatPrinted walks its own copy of the list, so `arguments` is still whole for the real
    // call that follows.
    formatPrinted(format, arguments, (uintptr_t)site);
  }
}

static int formattedTo(int fd, const char* format, va_list arguments,
                       void* site) {
  printedFrom(format, arguments, site);
  on(kCallOutput, fd, site);
  return real.vdprintf(fd, format, arguments);
}

int vdprintf(int fd, const char* format, va_list arguments) {
  return formattedTo(fd, format, arguments, CALLER);
}

int dprintf(int fd, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // CALLER is taken here because inside formattedTo it would name this function. The result is
  // kept so that va_end comes before the return.
  const int result = formattedTo(fd, format, arguments, CALLER);
  va_end(arguments);
  return result;
}

static int formattedToChecked(int fd, int flag, const char* format,
                              va_list arguments, void* site) {
  printedFrom(format, arguments, site);
  on(kCallOutput, fd, site);
  return real.vdprintfChk(fd, flag, format, arguments);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __vdprintf_chk(int fd, int flag, const char* format, va_list arguments) {
  return formattedToChecked(fd, flag, format, arguments, CALLER);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __dprintf_chk(int fd, int flag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = formattedToChecked(fd, flag, format, arguments, CALLER);
  va_end(arguments);
  return result;
}

// A thread the runtime did not create keeps off its tables.
int pipe(int fds[2]) {
  const int result = real.pipe(fds);
  // A failed call made no pair to record. `!exploring` lets in the pipes made while no exploration
  // is on; during one, inRun() must hold.
  if (result == 0 && (!exploring || inRun())) {
    channelPipe(fds);
  }
  return result;
}

int pipe2(int fds[2], int flags) {
  const int result = real.pipe2(fds, flags);
  if (result == 0 && (!exploring || inRun())) {
    channelPipe(fds);
  }
  return result;
}

// It closes the descriptor of fdopendir inside glibc.
int closedir(DIR* folder) {
  const int result = real.closedir(folder);
  // Comes after the close: the number is free by then, and a later open may give it to another
  // description.
  channelForget();
  return result;
}
