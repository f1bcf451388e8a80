// Main, with the turn, blocks in the call that argv[1] names until a
// worker that has not run yet ends it: with the threads serialised no one
// ever does. vesk-explore must say so within a second. `read` is a raw
// system call: glibc's read of a pipe that a thread fills is a wait the
// runtime emulates.
#define _GNU_SOURCE
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

static int pipeFds[2];
static struct sockaddr_un address;

static void* writer(void* unused) {
  if (write(pipeFds[1], "x", 1) != 1) {
    return (void*)1;
  }
  return unused;
}

static void* connecter(void* unused) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    return (void*)1;
  }
  close(fd);
  return unused;
}

int main(int argc, char** argv) {
  if (argc != 2 || pipe(pipeFds) != 0) {
    return 2;
  }
  const char* call = argv[1];
  pthread_t thread;
  int result = -1;
  if (strcmp(call, "accept") == 0) {
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
             "vesk-explore-blocking-%d", (int)getpid());
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0 ||
        bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 1) != 0) {
      return 2;
    }
    pthread_create(&thread, NULL, connecter, NULL);
    result = accept(listener, NULL, NULL);
  } else {
    pthread_create(&thread, NULL, writer, NULL);
    if (strcmp(call, "read") == 0) {
      char byte = 0;
      result = (int)syscall(SYS_read, pipeFds[0], &byte, 1);
    } else if (strcmp(call, "poll") == 0) {
      struct pollfd ready = {.fd = pipeFds[0], .events = POLLIN};
      result = poll(&ready, 1, -1);
    } else if (strcmp(call, "select") == 0) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(pipeFds[0], &readable);
      result = select(pipeFds[0] + 1, &readable, NULL, NULL, NULL);
    }
  }
  pthread_join(thread, NULL);
  return result >= 0 ? 0 : 2;
}
