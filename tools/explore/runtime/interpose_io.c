// Descriptor I/O: each call of the program's own (not one made inside
// stdio) is a point, a step on the open file description; a read may wait
// there (channel.c). The calls that may make a descriptor's number name
// another description tell channel.c so.
#include <dirent.h>
#include <stdarg.h>
#include <stdio.h>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "common/next_symbol.h"
#include "runtime.h"

static struct {
  ssize_t (*read)(int, void*, size_t);
  ssize_t (*readChk)(int, void*, size_t, size_t);
  ssize_t (*pread)(int, void*, size_t, off_t);
  ssize_t (*pwrite)(int, const void*, size_t, off_t);
  ssize_t (*readv)(int, const struct iovec*, int);
  ssize_t (*writev)(int, const struct iovec*, int);
  ssize_t (*recv)(int, void*, size_t, int);
  ssize_t (*send)(int, const void*, size_t, int);
  ssize_t (*recvfrom)(int, void*, size_t, int, __SOCKADDR_ARG, socklen_t*);
  ssize_t (*sendto)(int, const void*, size_t, int, __CONST_SOCKADDR_ARG,
                    socklen_t);
  ssize_t (*recvmsg)(int, struct msghdr*, int);
  ssize_t (*sendmsg)(int, const struct msghdr*, int);
  off_t (*lseek)(int, off_t, int);
  int (*close)(int);
  int (*dup2)(int, int);
  int (*dup3)(int, int, int);
  int (*closeRange)(unsigned, unsigned, int);
  void (*closefrom)(int);
  int (*eventfdRead)(int, eventfd_t*);
  int (*eventfdWrite)(int, eventfd_t);
  int (*vdprintf)(int, const char*, va_list);
  int (*pipe)(int[2]);
  int (*pipe2)(int[2], int);
  int (*closedir)(DIR*);
} next;

#define RESOLVE(field, symbol) \
  veskNextSymbol(&next.field, symbol, "vesk-explore runtime")

__attribute__((constructor)) static void resolve(void) {
  RESOLVE(read, "read");
  RESOLVE(readChk, "__read_chk");
  RESOLVE(pread, "pread");
  RESOLVE(pwrite, "pwrite");
  RESOLVE(readv, "readv");
  RESOLVE(writev, "writev");
  RESOLVE(recv, "recv");
  RESOLVE(send, "send");
  RESOLVE(recvfrom, "recvfrom");
  RESOLVE(sendto, "sendto");
  RESOLVE(recvmsg, "recvmsg");
  RESOLVE(sendmsg, "sendmsg");
  RESOLVE(lseek, "lseek");
  RESOLVE(close, "close");
  RESOLVE(dup2, "dup2");
  RESOLVE(dup3, "dup3");
  RESOLVE(closeRange, "close_range");
  RESOLVE(closefrom, "closefrom");
  RESOLVE(eventfdRead, "eventfd_read");
  RESOLVE(eventfdWrite, "eventfd_write");
  RESOLVE(vdprintf, "vdprintf");
  RESOLVE(pipe, "pipe");
  RESOLVE(pipe2, "pipe2");
  RESOLVE(closedir, "closedir");
}

// A call of the program's during its run; the runtime's own, as it puts
// the process back at a run's end, are not.
static int seen(void) {
  int code = 0;
  return stdioDepth == 0 && inRun() && !schedulerEnding(&code);
}

#define CALLER __builtin_return_address(0)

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

static void receiving(int fd, size_t size, int flags, void* site) {
  if ((flags & MSG_DONTWAIT) != 0) {
    on(kCallInput, fd, site);
  } else {
    reading(fd, size, site);
  }
}

static size_t total(const struct iovec* parts, int count) {
  size_t sum = 0;
  for (int index = 0; parts != NULL && index < count; ++index) {
    sum += parts[index].iov_len;
  }
  return sum;
}

ssize_t read(int fd, void* buffer, size_t size) {
  reading(fd, size, CALLER);
  return next.read(fd, buffer, size);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
ssize_t __read_chk(int fd, void* buffer, size_t size, size_t bufferSize) {
  reading(fd, size, CALLER);
  return next.readChk(fd, buffer, size, bufferSize);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  on(kCallOutput, fd, CALLER);
  return real.write(fd, buffer, size);
}

static ssize_t readAt(int fd, void* buffer, size_t size, off_t offset,
                      void* site) {
  on(kCallInput, fd, site);
  return next.pread(fd, buffer, size, offset);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  return readAt(fd, buffer, size, offset, CALLER);
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
  return readAt(fd, buffer, size, offset, CALLER);
}

static ssize_t writeAt(int fd, const void* buffer, size_t size, off_t offset,
                       void* site) {
  on(kCallOutput, fd, site);
  return next.pwrite(fd, buffer, size, offset);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  return writeAt(fd, buffer, size, offset, CALLER);
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
  return writeAt(fd, buffer, size, offset, CALLER);
}

ssize_t readv(int fd, const struct iovec* parts, int count) {
  reading(fd, total(parts, count), CALLER);
  return next.readv(fd, parts, count);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  on(kCallOutput, fd, CALLER);
  return next.writev(fd, parts, count);
}

ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  receiving(fd, size, flags, CALLER);
  return next.recv(fd, buffer, size, flags);
}

ssize_t send(int fd, const void* buffer, size_t size, int flags) {
  on(kCallOutput, fd, CALLER);
  return next.send(fd, buffer, size, flags);
}

ssize_t recvfrom(int fd, void* buffer, size_t size, int flags,
                 __SOCKADDR_ARG address, socklen_t* addressSize) {
  receiving(fd, size, flags, CALLER);
  return next.recvfrom(fd, buffer, size, flags, address, addressSize);
}

ssize_t sendto(int fd, const void* buffer, size_t size, int flags,
               __CONST_SOCKADDR_ARG address, socklen_t addressSize) {
  on(kCallOutput, fd, CALLER);
  return next.sendto(fd, buffer, size, flags, address, addressSize);
}

ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
  receiving(
      fd,
      message != NULL ? total(message->msg_iov, (int)message->msg_iovlen) : 0,
      flags, CALLER);
  return next.recvmsg(fd, message, flags);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  on(kCallOutput, fd, CALLER);
  return next.sendmsg(fd, message, flags);
}

static off_t seekTo(int fd, off_t offset, int whence, void* site) {
  on(kCallSeek, fd, site);
  return next.lseek(fd, offset, whence);
}

off_t lseek(int fd, off_t offset, int whence) {
  return seekTo(fd, offset, whence, CALLER);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  return seekTo(fd, offset, whence, CALLER);
}

int eventfd_read(int fd, eventfd_t* value) {
  reading(fd, sizeof *value, CALLER);
  return next.eventfdRead(fd, value);
}

int eventfd_write(int fd, eventfd_t value) {
  on(kCallOutput, fd, CALLER);
  return next.eventfdWrite(fd, value);
}

static int formattedTo(int fd, const char* format, va_list arguments,
                       void* site) {
  on(kCallOutput, fd, site);
  return next.vdprintf(fd, format, arguments);
}

int vdprintf(int fd, const char* format, va_list arguments) {
  return formattedTo(fd, format, arguments, CALLER);
}

int dprintf(int fd, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = formattedTo(fd, format, arguments, CALLER);
  va_end(arguments);
  return result;
}

// A thread the runtime did not create keeps off its tables.
int pipe(int fds[2]) {
  const int result = next.pipe(fds);
  if (result == 0 && (!exploring || inRun())) {
    channelPipe(fds);
  }
  return result;
}

int pipe2(int fds[2], int flags) {
  const int result = next.pipe2(fds, flags);
  if (result == 0 && (!exploring || inRun())) {
    channelPipe(fds);
  }
  return result;
}

int close(int fd) {
  on(kCallClose, fd, CALLER);
  const int result = next.close(fd);
  channelForget();
  return result;
}

int dup2(int fd, int to) {
  const int result = next.dup2(fd, to);
  channelForget();
  return result;
}

int dup3(int fd, int to, int flags) {
  const int result = next.dup3(fd, to, flags);
  channelForget();
  return result;
}

int close_range(unsigned first, unsigned last, int flags) {
  const int result = next.closeRange(first, last, flags);
  channelForget();
  return result;
}

void closefrom(int first) {
  next.closefrom(first);
  channelForget();
}

// It closes the descriptor of fdopendir inside glibc.
int closedir(DIR* folder) {
  const int result = next.closedir(folder);
  channelForget();
  return result;
}
