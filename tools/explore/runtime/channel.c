#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>

#include "runtime.h"

enum {
  kCachedFds = 1024,
  kKnownObjects = 256,
  kPipeFsMagic = 0x50495045,
  kAnonInodeFsMagic = 0x09041934
};

typedef enum { kKindOther, kKindPipe, kKindSocket, kKindEventfd } Kind;

static const char* const kKindNames[] = {"file", "pipe", "socket", "eventfd"};

// Above every user-space address, so that no key is also a program's object.
#define KEY_BASE 0xFD00000000000000ULL
// Which socket is whose peer the runtime does not look up: all are one.
// So are the objects on anonymous inodes (eventfds, timerfds, epoll), which
// share one inode.
#define KEY_SOCKETS (KEY_BASE | 0xFFFFFFULL)
#define KEY_ANONYMOUS (KEY_BASE | 0xFFFFFEULL)
#define KEY_CLOSED(fd) (KEY_BASE | 0x1000000ULL | (uint64_t)(unsigned)(fd))

typedef struct {
  uint64_t generation;  // 0: empty
  uint64_t key;
  Kind kind;
} Described;

static _Atomic uint64_t generation = 1;
static Described described[kCachedFds];
// A key is the descriptor an object was first met at, a pipe's read end:
// the same in every run that reaches it the same way, as the kernel's inode
// numbers of pipes and files made in a run are not.
static struct {
  dev_t device;
  ino_t inode;
  int fd;
} known[kKnownObjects];
static int knownCount;

void channelForget(void) {
  atomic_fetch_add_explicit(&generation, 1, memory_order_relaxed);
}

static uint64_t keyOf(const struct stat* status, int fd, Kind kind) {
  if (kind == kKindSocket) {
    return KEY_SOCKETS;
  }
  if ((status->st_mode & S_IFMT) == 0) {
    return KEY_ANONYMOUS;
  }
  for (int index = 0; index < knownCount; ++index) {
    if (known[index].device == status->st_dev &&
        known[index].inode == status->st_ino) {
      return KEY_BASE | (uint64_t)(unsigned)known[index].fd;
    }
  }
  if (knownCount < kKnownObjects) {
    known[knownCount].device = status->st_dev;
    known[knownCount].inode = status->st_ino;
    known[knownCount].fd = fd;
    ++knownCount;
    return KEY_BASE | (uint64_t)(unsigned)fd;
  }
  // Past the table two objects may share a key: more order, never less.
  return KEY_BASE |
         ((status->st_ino ^ ((uint64_t)status->st_dev << 40U)) & 0xFFFFFFULL);
}

static Kind kindOf(int fd, const struct stat* status) {
  struct statfs system;
  if (S_ISSOCK(status->st_mode)) {
    return kKindSocket;
  }
  if (S_ISFIFO(status->st_mode)) {
    return fstatfs(fd, &system) == 0 && system.f_type == kPipeFsMagic
               ? kKindPipe
               : kKindOther;
  }
  if ((status->st_mode & S_IFMT) == 0 && fstatfs(fd, &system) == 0 &&
      system.f_type == kAnonInodeFsMagic) {
    char path[32];
    char target[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(path, target, sizeof target - 1);
    if (length > 0) {
      target[length] = '\0';
      if (strcmp(target, "anon_inode:[eventfd]") == 0) {
        return kKindEventfd;
      }
    }
  }
  return kKindOther;
}

static Described describe(int fd) {
  const uint64_t current =
      atomic_load_explicit(&generation, memory_order_relaxed);
  if (fd >= 0 && fd < kCachedFds && described[fd].generation == current) {
    return described[fd];
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    return (Described){.key = KEY_CLOSED(fd), .kind = kKindOther};
  }
  const Kind kind = kindOf(fd, &status);
  const Described entry = {
      .generation = current, .key = keyOf(&status, fd, kind), .kind = kind};
  if (fd < kCachedFds) {
    described[fd] = entry;
  }
  return entry;
}

void channelPipe(const int fds[2]) {
  struct stat status;
  if (fstat(fds[0], &status) == 0) {
    keyOf(&status, fds[0], kKindPipe);
  }
}

static const void* objectOf(uint64_t key) {
  const void* object = NULL;
  memcpy(&object, &key, sizeof object);
  return object;
}

static int readable(int fd) {
  struct pollfd entry = {.fd = fd, .events = POLLIN};
  return poll(&entry, 1, 0) != 0;
}

static int childless(void) {
  siginfo_t info;
  return waitid(P_ALL, 0, &info,
                WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0 &&
         errno == ECHILD;
}

// A descriptor of this process that may write into the pipe of `fd`.
static int pipeWriterHere(int fd) {
  struct stat pipe;
  if (fstat(fd, &pipe) != 0) {
    return 0;
  }
  const int folder = (int)real.syscall(SYS_openat, AT_FDCWD, "/proc/self/fd",
                                       O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return 0;
  }
  int found = 0;
  char buffer[4096];
  long got = 0;
  while (!found && (got = real.syscall(SYS_getdents64, folder, buffer,
                                       sizeof buffer)) > 0) {
    for (long at = 0; at < got && !found;) {
      const struct dirent64* entry = (const struct dirent64*)(buffer + at);
      at += entry->d_reclen;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
        continue;
      }
      const int other = atoi(entry->d_name);
      struct stat status;
      if (other != folder && fstat(other, &status) == 0 &&
          status.st_dev == pipe.st_dev && status.st_ino == pipe.st_ino) {
        const int flags = fcntl(other, F_GETFL);
        found = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
      }
    }
  }
  real.syscall(SYS_close, folder);
  return found;
}

// A connected unix socket whose peer this process made, without a time-out
// of its own.
static int socketFilledHere(int fd) {
  int domain = 0;
  int listening = 0;
  socklen_t size = sizeof domain;
  socklen_t listeningSize = sizeof listening;
  struct ucred peer;
  socklen_t peerSize = sizeof peer;
  struct timeval timeout;
  socklen_t timeoutSize = sizeof timeout;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
         domain == AF_UNIX &&
         getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening,
                    &listeningSize) == 0 &&
         listening == 0 &&
         getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0 &&
         peer.pid == getpid() &&
         getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &timeoutSize) == 0 &&
         timeout.tv_sec == 0 && timeout.tv_usec == 0;
}

// A read of `fd` would block, and only a thread of the run can end that:
// the other end is in this process, which has no child to share it with.
static int waitEmulated(int fd, Kind kind) {
  if (kind == kKindOther || readable(fd)) {
    return 0;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0 || !childless()) {
    return 0;
  }
  switch (kind) {
    case kKindPipe:
      return pipeWriterHere(fd);
    case kKindSocket:
      return socketFilledHere(fd);
    case kKindEventfd:
      return 1;
    case kKindOther:
      break;
  }
  return 0;
}

static int readCanGoOn(const Thread* thread) {
  return readable(thread->target);
}

static int describeRead(char* text, size_t size, int number,
                        const Thread* thread) {
  const Described what = describe(thread->target);
  return snprintf(text, size, "thread %d reads %s fd %d (0x%llx), empty",
                  number, kKindNames[what.kind], thread->target,
                  (unsigned long long)what.key);
}

static const Blocking kReading = {.canGoOn = readCanGoOn,
                                  .describe = describeRead};

// A read of `waitFd` (none when -1), through `stream` if not NULL, would
// wait: a stream with bytes buffered reads them.
static int waits(int waitFd, FILE* stream, Kind kind) {
  return waitFd >= 0 &&
         (stream == NULL || stream->_IO_read_ptr >= stream->_IO_read_end) &&
         waitEmulated(waitFd, kind);
}

// A step on `key`, which waits while a read of `waitFd` would.
// A write or close orders what the caller did before a read that gets
// what it left: one of `fd`, or through `stream`, that finds bytes
// buffered or the descriptor readable (data or its end), which it then
// reads before any other thread runs.
static void ioStep(ExploreCall call, uint64_t key, int fd, int waitFd,
                   FILE* stream, Kind kind) {
  Thread* thread = &threads[self()];
  const void* object = objectOf(key);
  thread->target = waitFd;
  const Blocking* blocking =
      waits(waitFd, stream, kind) ? &kReading : &kRunning;
  step(call, object, blocking);
  // Others ran at the point: what was there to read may be gone.
  while (blocking == &kRunning && waits(waitFd, stream, kind)) {
    blocking = &kReading;
    step(call, object, blocking);
  }
  if (call == kCallOutput) {
    memoryRelease(object);
  } else if (call == kCallInput && memoryMode == kMemoryRaces &&
             ((stream != NULL && stream->_IO_read_ptr < stream->_IO_read_end) ||
              (fd >= 0 && readable(fd)))) {
    memoryAcquire(object);
  }
}

// A call that finds a number closed is a step on the number, which a close
// makes so.
static void closeStep(uint64_t key, int fd) {
  stepWith(kCallClose, objectOf(key), objectOf(KEY_CLOSED(fd)), &kRunning);
  memoryRelease(objectOf(key));
}

void channelDescriptor(ExploreCall call, int fd) {
  const int saved = errno;
  const Described what = describe(fd);
  if (call == kCallClose) {
    closeStep(what.key, fd);
  } else {
    ioStep(call, what.key, fd, -1, NULL, what.kind);
  }
  errno = saved;
}

// A read of no bytes returns at once from a pipe (from an eventfd with
// EINVAL), and waits for data on a stream socket.
void channelRead(int fd, size_t size) {
  const int saved = errno;
  const Described what = describe(fd);
  const int mayWait = size != 0 || what.kind == kKindSocket;
  ioStep(kCallInput, what.key, fd, mayWait ? fd : -1, NULL, what.kind);
  errno = saved;
}

// A stream on a descriptor is a step on its description: two streams on
// one are one object, and a stream's address, which depends on the order
// of the run's allocations, is no part of its key.
void channelStream(ExploreCall call, FILE* stream) {
  const int saved = errno;
  const int fd = stream != NULL ? fileno(stream) : -1;
  if (fd < 0) {
    step(call, stream, &kRunning);
  } else if (call == kCallClose) {
    closeStep(describe(fd).key, fd);
  } else {
    const Described what = describe(fd);
    ioStep(call, what.key, fd, call == kCallInput ? fd : -1, stream, what.kind);
  }
  // Each call locks the stream: a total order of its calls.
  memoryAcquire(stream);
  memoryRelease(stream);
  errno = saved;
}
