// Reads that wait for another thread, one case per argv[1]; every case but
// `socket-deadlock` ends with status 0 in every schedule.
//   readers          two threads read one byte each of a pipe that main
//                    fills with two writes: a reader that found a byte at
//                    its call may find it taken by the other once it runs
//   preadv2          a thread reads a pipe that another fills with preadv2
//                    at offset -1, the pipe's own
//   socket           a ping and its pong over a socket pair
//   socket-deadlock  both ends wait for the other's message first
//   reuse-close      a descriptor number that named a file, closed, names
//                    a pipe's read end: the read of it waits for a writer
//   reuse-dup2       the same, the number given the pipe by dup2
//   stream-wait      a stream on a pipe with nothing buffered waits, and
//                    one with a line buffered reads it at once
//   socket-timeout   a receive with a time-out of its own goes to the
//                    kernel, which ends it
//   read-nothing     reads of no bytes and a pread of an empty pipe that
//                    nothing fills return at once
// two that fail in one order of two steps:
//   close-read       a thread reads a descriptor before main closes it
//                    (the first run closes it first)
//   two-streams      two threads write a line each through streams of
//                    their own on one descriptor; main reads the second
//                    thread's line first
// and four that block out of sight where another thread could go on:
//   stream-partial   an fgets of a line written in two parts
//   full-pipe        a write of more than a pipe holds
//   inherited        a read of descriptor 5, a pipe whose write end the
//                    process was not given
//   inherited-socket a receive from descriptor 5, a socket whose peer
//                    another process holds
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/uio.h>

static int fds[2];

static void* readByte(void* unused) {
  char byte = 0;
  return read(fds[0], &byte, 1) == 1 ? unused : (void*)1;
}

static void* readByteParts(void* unused) {
  char byte = 0;
  struct iovec part = {.iov_base = &byte, .iov_len = 1};
  return preadv2(fds[0], &part, 1, -1, 0) == 1 ? unused : (void*)1;
}

static void* writeByte(void* unused) {
  return write(fds[1], "x", 1) == 1 ? unused : (void*)1;
}

static void* pong(void* unused) {
  char text[8] = "";
  if (recv(fds[1], text, sizeof text, 0) != 5 || strcmp(text, "ping") != 0) {
    return (void*)1;
  }
  return send(fds[1], "pong", 5, 0) == 5 ? unused : (void*)1;
}

static void* ping(void* waitsFirst) {
  char text[8] = "";
  if (waitsFirst == NULL && send(fds[0], "ping", 5, 0) != 5) {
    return (void*)1;
  }
  return recv(fds[0], text, sizeof text, 0) == 5 ? NULL : (void*)1;
}

static void* writeLines(void* unused) {
  return write(fds[1], "a\nb\n", 4) == 4 ? unused : (void*)1;
}

static void* writeHalves(void* unused) {
  return write(fds[1], "a", 1) == 1 && write(fds[1], "b\n", 2) == 2 ? unused
                                                                    : (void*)1;
}

static void* drain(void* unused) {
  char buffer[4096];
  while (read(fds[0], buffer, sizeof buffer) > 0) {
  }
  return unused;
}

static void* readFile(void* fd) {
  char byte = 0;
  return pread(*(int*)fd, &byte, 1, 0) == 1 ? (void*)1 : NULL;
}

static int joined(pthread_t thread) {
  void* result = NULL;
  return pthread_join(thread, &result) == 0 && result == NULL;
}

static FILE* shared;

// The streams stay open: their writes, not their closes, are what orders
// the lines.
static void* writeOwnStream(void* line) {
  FILE* own = fdopen(dup(fileno(shared)), "w");
  if (own == NULL || fputs(line, own) < 0 || fflush(own) != 0) {
    return (void*)1;
  }
  return NULL;
}

static int twoStreams(void) {
  shared = tmpfile();
  if (shared == NULL) {
    return 2;
  }
  pthread_t writers[2];
  pthread_create(&writers[0], NULL, writeOwnStream, "first\n");
  pthread_create(&writers[1], NULL, writeOwnStream, "second\n");
  if (!joined(writers[0]) || !joined(writers[1])) {
    return 2;
  }
  char line[16] = "";
  rewind(shared);
  return fgets(line, sizeof line, shared) != NULL &&
                 strcmp(line, "first\n") == 0
             ? 0
             : 1;
}

// A descriptor number that names a file, through which main wrote. The
// file stays open: no close but the one of the case comes between.
static int fileNumber(void) {
  FILE* file = tmpfile();
  const int fd = file != NULL ? dup(fileno(file)) : -1;
  return fd >= 0 && write(fd, "f", 1) == 1 ? fd : -1;
}

static int reuse(int byDup2) {
  const int number = fileNumber();
  if (number < 0) {
    return 2;
  }
  if (byDup2) {
    if (pipe(fds) != 0 || dup2(fds[0], number) != number) {
      return 2;
    }
    fds[0] = number;
  } else if (close(number) != 0 || pipe(fds) != 0 || fds[0] != number) {
    return 2;
  }
  pthread_t writer;
  pthread_create(&writer, NULL, writeByte, NULL);
  char byte = 0;
  const int got = (int)read(fds[0], &byte, 1);
  return joined(writer) && got == 1 ? 0 : 1;
}

static int streamWait(void* (*body)(void*)) {
  if (pipe(fds) != 0) {
    return 2;
  }
  FILE* lines = fdopen(fds[0], "r");
  pthread_t writer;
  pthread_create(&writer, NULL, body, NULL);
  char first[4] = "";
  char second[4] = "";
  if (body == writeHalves) {
    const int read = lines != NULL && fgets(first, sizeof first, lines);
    return joined(writer) && read && strcmp(first, "ab\n") == 0 ? 0 : 1;
  }
  const int read = lines != NULL && fgets(first, sizeof first, lines) &&
                   fgets(second, sizeof second, lines);
  return joined(writer) && read && strcmp(first, "a\n") == 0 &&
                 strcmp(second, "b\n") == 0
             ? 0
             : 1;
}

static int socketTimeout(void) {
  const struct timeval timeout = {.tv_usec = 50000};
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 ||
      setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) !=
          0) {
    return 2;
  }
  char byte = 0;
  return recv(fds[0], &byte, 1, 0) < 0 ? 0 : 1;
}

static int fullPipe(void) {
  static char block[1 << 20];
  if (pipe(fds) != 0) {
    return 2;
  }
  pthread_t reader;
  pthread_create(&reader, NULL, drain, NULL);
  const ssize_t wrote = write(fds[1], block, sizeof block);
  close(fds[1]);
  return joined(reader) && wrote == (ssize_t)sizeof block ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  const char* name = argv[1];
  pthread_t threads[2];
  if (strcmp(name, "readers") == 0) {
    if (pipe(fds) != 0) {
      return 2;
    }
    pthread_create(&threads[0], NULL, readByte, NULL);
    pthread_create(&threads[1], NULL, readByte, NULL);
    if (write(fds[1], "a", 1) != 1 || write(fds[1], "b", 1) != 1) {
      return 2;
    }
  } else if (strcmp(name, "preadv2") == 0) {
    if (pipe(fds) != 0) {
      return 2;
    }
    pthread_create(&threads[0], NULL, readByteParts, NULL);
    pthread_create(&threads[1], NULL, writeByte, NULL);
  } else if (strcmp(name, "socket") == 0 ||
             strcmp(name, "socket-deadlock") == 0) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      return 2;
    }
    pthread_create(&threads[0], NULL, ping,
                   strcmp(name, "socket") == 0 ? NULL : fds);
    pthread_create(&threads[1], NULL, pong, NULL);
  } else if (strcmp(name, "reuse-close") == 0 ||
             strcmp(name, "reuse-dup2") == 0) {
    return reuse(strcmp(name, "reuse-dup2") == 0);
  } else if (strcmp(name, "stream-wait") == 0) {
    return streamWait(writeLines);
  } else if (strcmp(name, "stream-partial") == 0) {
    return streamWait(writeHalves);
  } else if (strcmp(name, "socket-timeout") == 0) {
    return socketTimeout();
  } else if (strcmp(name, "full-pipe") == 0) {
    return fullPipe();
  } else if (strcmp(name, "close-read") == 0) {
    static int fd;
    fd = fileNumber();
    pthread_create(&threads[0], NULL, readFile, &fd);
    if (fd < 0 || close(fd) != 0) {
      return 2;
    }
    return joined(threads[0]) ? 0 : 1;
  } else if (strcmp(name, "two-streams") == 0) {
    return twoStreams();
  } else if (strcmp(name, "read-nothing") == 0) {
    char byte = 0;
    struct iovec none = {.iov_base = &byte, .iov_len = 0};
    return pipe(fds) == 0 && read(fds[0], &byte, 0) == 0 &&
                   readv(fds[0], &none, 1) == 0 &&
                   pread(fds[0], &byte, 1, 0) < 0
               ? 0
               : 1;
  } else if (strcmp(name, "inherited") == 0 ||
             strcmp(name, "inherited-socket") == 0) {
    pthread_t other;
    pthread_create(&other, NULL, writeLines, NULL);
    char byte = 0;
    const ssize_t got = strcmp(name, "inherited") == 0 ? read(5, &byte, 1)
                                                       : recv(5, &byte, 1, 0);
    return joined(other) && got >= 0 ? 0 : 1;
  } else {
    return 2;
  }
  const int both = joined(threads[0]) & joined(threads[1]);
  return both ? 0 : 1;
}
