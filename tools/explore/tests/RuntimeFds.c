// The runtime's descriptors in a run's process are out of the program's
// way: what the program does with the numbers 240, 241 and 245 it sees as
// it would without the runtime, where they are not open; one case per
// argv[1]. Each case then makes two threads take a lock, for runs enough
// that one process would serve several. Exit status 1 when a call did not
// answer as without the runtime.
//   dup2, dup3     put a pipe's end at each number, write through it and
//                  leave it there;
//   close          closing each fails with EBADF;
//   close-range, closefrom
//                  close every descriptor from 3 on (a pipe's ends, one
//                  at 243, between the runtime's, one at 250), then make
//                  a pipe;
//   dupfd          fcntl's F_DUPFD and F_DUPFD_CLOEXEC from 240 and 241;
//   unseen         puts a pipe's end at 241 by a system call of its own,
//                  which the runtime does not see (x86-64 only);
//   before-main    closes every descriptor from 3 on in a constructor,
//                  where the runtime's calls are the real ones.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sys/syscall.h>

static const int kNumbers[] = {240, 241, 245};
enum { kCount = sizeof kNumbers / sizeof kNumbers[0] };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int counter;

static void* work(void* unused) {
  pthread_mutex_lock(&lock);
  ++counter;
  pthread_mutex_unlock(&lock);
  return unused;
}

// A byte written to `fd` comes out of `end`.
static int passes(int fd, int end) {
  char byte = 0;
  return write(fd, "x", 1) == 1 && read(end, &byte, 1) == 1 && byte == 'x';
}

static int dupCase(int useDup3) {
  int ends[2];
  if (pipe(ends) != 0) {
    return 0;
  }
  for (int index = 0; index < kCount; ++index) {
    const int fd = kNumbers[index];
    const int placed =
        useDup3 ? dup3(ends[1], fd, O_CLOEXEC) : dup2(ends[1], fd);
    if (placed != fd || !passes(fd, ends[0])) {
      return 0;
    }
  }
  return 1;
}

static int closeCase(void) {
  for (int index = 0; index < kCount; ++index) {
    errno = 0;
    if (close(kNumbers[index]) != -1 || errno != EBADF) {
      return 0;
    }
  }
  return 1;
}

static int closeRangeCase(int useClosefrom) {
  int ends[2];
  if (pipe(ends) != 0 || dup2(ends[0], 243) != 243 ||
      dup2(ends[1], 250) != 250) {
    return 0;
  }
  if (useClosefrom) {
    closefrom(3);
  } else if (close_range(3, ~0U, 0) != 0) {
    return 0;
  }
  const int closed[] = {ends[0], ends[1], 243, 250};
  for (size_t index = 0; index < sizeof closed / sizeof closed[0]; ++index) {
    errno = 0;
    if (fcntl(closed[index], F_GETFD) != -1 || errno != EBADF) {
      return 0;
    }
  }
  return pipe(ends) == 0 && ends[0] == 3 && passes(ends[1], ends[0]) &&
         close(ends[0]) == 0 && close(ends[1]) == 0;
}

static int dupfdCase(void) {
  int ends[2];
  if (pipe(ends) != 0) {
    return 0;
  }
  const int first = fcntl(ends[1], F_DUPFD, 240);
  const int second = fcntl(ends[1], F_DUPFD_CLOEXEC, 240);
  const int ok = first == 240 && second == 241 &&
                 (fcntl(second, F_GETFD) & FD_CLOEXEC) != 0 &&
                 passes(second, ends[0]);
  return ok && close(first) == 0 && close(second) == 0 && close(ends[0]) == 0 &&
         close(ends[1]) == 0;
}

static int unseenCase(void) {
  int ends[2];
  if (pipe(ends) != 0) {
    return 0;
  }
  long result = -1;
#if defined(__x86_64__)
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "0"((long)SYS_dup2), "D"((long)ends[1]), "S"(241L)
                   : "rcx", "r11", "memory");
#else
  result = syscall(SYS_dup3, ends[1], 241, 0);
#endif
  return result == 241 && passes(241, ends[0]);
}

// glibc passes main's arguments to the program's constructors.
__attribute__((constructor)) static void beforeMain(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "before-main") == 0) {
    close_range(3, ~0U, 0);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  const char* which = argv[1];
  int ok = 0;
  if (strcmp(which, "dup2") == 0 || strcmp(which, "dup3") == 0) {
    ok = dupCase(which[3] == '3');
  } else if (strcmp(which, "close") == 0) {
    ok = closeCase();
  } else if (strcmp(which, "close-range") == 0 ||
             strcmp(which, "closefrom") == 0) {
    ok = closeRangeCase(which[5] == 'f');
  } else if (strcmp(which, "dupfd") == 0) {
    ok = dupfdCase();
  } else if (strcmp(which, "unseen") == 0) {
    ok = unseenCase();
  } else if (strcmp(which, "before-main") == 0) {
    ok = 1;
  } else {
    return 2;
  }
  pthread_t threads[2];
  for (int index = 0; index < 2; ++index) {
    pthread_create(&threads[index], NULL, work, NULL);
  }
  for (int index = 0; index < 2; ++index) {
    pthread_join(threads[index], NULL);
  }
  printf("%s %s, counter %d\n", which, ok ? "as without the runtime" : "wrong",
         counter);
  return ok && counter == 2 ? 0 : 1;
}
