// Every run must start from the state a fresh process has. At main the program
// checks what it can judge alone (exit status 3 on a leftover) and prints, as
// its first line, what only a comparison with other runs can judge: the
// descriptor, heap block and mapping it is given next, its folder, umask and
// thread count, the break, where a large block goes and malloc's totals. Then
// two threads share a mutex, so that there are several schedules, and the run
// makes one change of the kind argv[1] names, to be seen by the runs after it.
// Every run also counts itself in a static and sets thread_local values;
// `counter` does no more. `pid` prints the process id as a second line. A
// static constructor makes, before main, what the runs share with the process
// they are forked from: a shared anonymous page, a descriptor and a stream to
// read; and what no restore can put back once a run changed it (`pipe-read`,
// `shared-file`, `eventfd-read`, `epoll-add`): a pipe that holds two bytes, a
// page of a file mapped shared, an eventfd's count of 1, an empty epoll set;
// for `shared-too-big`, more shared memory than the explorer keeps a copy of.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

enum {
  kMapBytes = 16 << 20,
  kPage = 4096,
  kCrowd = 5,
  kAlarmSeconds = 36000,
  // A block malloc maps on its own, until a free of one raises the
  // threshold above it.
  kBigBytes = 256 << 10,
  // The runtime's descriptors are 240 to 245: none above them is open at
  // main.
  kHighFd = 300,
  kTooBigBytes = 65 << 20,
  kMostFds = 1024
};

static const char kVariable[] = "VESK_FRESH_STATE_LEFTOVER";

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t never = PTHREAD_COND_INITIALIZER;
static int shared;
static int counter;
static int atexitRegistered;
static int atexitRan;
static _Thread_local int threadValue;
static char page[kPage] __attribute__((aligned(kPage)));
// The heap block given at main, which `malloc` leaves allocated.
static void* heapBlock;
// What `heap-grow` and `big-left` leave allocated.
static void* leftBehind;
static int* sharedCount;
static int ownFd;
static FILE* ownStream;
static int queued[2];
static char* filePage;
static int counted;
static int watcher;

// glibc passes a constructor main's arguments.
__attribute__((constructor)) static void beforeMain(int argc, char** argv) {
  const size_t sharedBytes = argc == 2 && strcmp(argv[1], "shared-too-big") == 0
                                 ? kTooBigBytes
                                 : kPage;
  void* page = mmap(NULL, sharedBytes, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  sharedCount = page == MAP_FAILED ? NULL : page;
  ownFd = open("/proc/self/exe", O_RDONLY);
  ownStream = fopen("/proc/self/exe", "r");
  const int file = memfd_create("FreshState", 0);
  void* mapped =
      file < 0 || ftruncate(file, kPage) != 0
          ? MAP_FAILED
          : mmap(NULL, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  filePage = mapped == MAP_FAILED ? NULL : mapped;
  if (pipe(queued) != 0 || write(queued[1], "ab", 2) != 2) {
    queued[0] = -1;
  }
  counted = eventfd(1, 0);
  watcher = epoll_create1(0);
}

static void leftover(const char* what) {
  fprintf(stderr, "FreshState: left over from an earlier run: %s\n", what);
  exit(3);
}

static void checkThreadValue(void) {
  if (threadValue != 0) {
    leftover("thread_local value");
  }
  threadValue = 1;
}

static void onSignal(int signal) { (void)signal; }

static void afterRun(void) {
  if (++atexitRan > atexitRegistered) {
    fprintf(stderr, "FreshState: an earlier run's atexit handler ran\n");
    _exit(3);
  }
}

static struct timeval timerLeft(int which) {
  struct itimerval timer;
  getitimer(which, &timer);
  return timer.it_value;
}

static int firstRandOfSeedOne(void) {
  const int first = rand();
  srand(1);
  const int again = rand();
  return first == again;
}

static void checkBeforeMain(int errnoAtMain) {
  if (errnoAtMain != 0) {
    leftover("errno");
  }
  if (sharedCount == NULL || ownFd < 0 || ownStream == NULL ||
      filePage == NULL || queued[0] < 0 || counted < 0 || watcher < 0) {
    fprintf(stderr, "FreshState: the constructor failed\n");
    exit(2);
  }
  if (*sharedCount != 0) {
    leftover("shared anonymous memory");
  }
  if (lseek(ownFd, 0, SEEK_CUR) != 0) {
    leftover("descriptor offset");
  }
  if (ftell(ownStream) != 0) {
    leftover("stream position");
  }
  for (int fd = kHighFd; fd < kMostFds; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) {
      leftover("descriptor above the runtime's");
    }
  }
  // A block freed and written into leaves the allocator's list of free
  // blocks broken: the second of these aborts.
  void* first = malloc(64);
  void* second = malloc(64);
  free(second);
  free(first);
}

static void checkAlone(void) {
  if (counter != 0) {
    leftover("static counter");
  }
  if (getenv(kVariable) != NULL) {
    leftover("environment variable");
  }
  struct sigaction action;
  sigaction(SIGUSR1, NULL, &action);
  if (action.sa_handler != SIG_DFL) {
    leftover("signal handler");
  }
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, NULL, &mask);
  if (sigismember(&mask, SIGUSR2)) {
    leftover("blocked signal");
  }
  // The explorer's watchdog is an alarm of --timeout seconds, far less.
  if (timerLeft(ITIMER_REAL).tv_sec > kAlarmSeconds / 2) {
    leftover("alarm");
  }
  const struct timeval profiling = timerLeft(ITIMER_PROF);
  if (profiling.tv_sec != 0 || profiling.tv_usec != 0) {
    leftover("itimer");
  }
  if (!firstRandOfSeedOne()) {
    leftover("rand() state");
  }
  int status = 0;
  if (waitpid(-1, &status, WNOHANG) != -1) {
    leftover("child process");
  }
  checkThreadValue();
  // A page left read-only ends the run here, with SIGSEGV.
  page[0] = 1;
}

static int countThreads(void) {
  DIR* tasks = opendir("/proc/self/task");
  int count = 0;
  for (struct dirent* entry = readdir(tasks); entry != NULL;
       entry = readdir(tasks)) {
    count += entry->d_name[0] != '.';
  }
  closedir(tasks);
  return count;
}

static void* increment(void* unused) {
  checkThreadValue();
  pthread_mutex_lock(&mutex);
  ++shared;
  pthread_mutex_unlock(&mutex);
  return unused;
}

static void* leave(void* unused) {
  pthread_mutex_lock(&mutex);
  ++shared;
  pthread_mutex_unlock(&mutex);
  exit(0);
  return unused;
}

static void* waitForever(void* unused) {
  pthread_mutex_lock(&mutex);
  for (;;) {
    pthread_cond_wait(&never, &mutex);
  }
  return unused;
}

static void runThreads(void* (*body)(void*), int count) {
  pthread_t threads[2];
  for (int i = 0; i < count; ++i) {
    pthread_create(&threads[i], NULL, body, NULL);
  }
  for (int i = 0; i < count; ++i) {
    pthread_join(threads[i], NULL);
  }
}

int main(int argc, char** argv) {
  const int errnoAtMain = errno;
  if (argc != 2) {
    fprintf(stderr, "usage: FreshState KIND\n");
    return 2;
  }
  const char* kind = argv[1];
  checkBeforeMain(errnoAtMain);
  checkAlone();

  const int fd = open("/dev/null", O_RDONLY);
  heapBlock = malloc(64);
  void* map = mmap(NULL, kMapBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  char folder[4096];
  if (getcwd(folder, sizeof folder) == NULL) {
    strcpy(folder, "?");
  }
  const mode_t mask = umask(022);
  umask(mask);
  void* big = malloc(kBigBytes);
  const struct mallinfo2 heap = mallinfo2();
  printf(
      "fd=%d heap=%p map=%p folder=%s umask=%03o threads=%d brk=%p "
      "big=%p arena=%zu free=%zu mapped=%zu\n",
      fd, heapBlock, map, folder, (unsigned)mask, countThreads(), sbrk(0), big,
      heap.arena, heap.fordblks, heap.hblks);
  free(big);
  if (strcmp(kind, "pid") == 0) {
    printf("pid=%d\n", (int)getpid());
  }
  fflush(stdout);

  runThreads(increment, 2);

  ++counter;
  if (strcmp(kind, "fd") != 0) {
    close(fd);
  }
  if (strcmp(kind, "malloc") != 0) {
    void* volatile freed = heapBlock;
    free(heapBlock);
    if (strcmp(kind, "freed-write") == 0) {
      // NOLINTNEXTLINE(clang-analyzer-unix.Malloc): the case's very fault
      memset(freed, 0x5a, 16);
    }
  }
  if (strcmp(kind, "mmap") != 0) {
    munmap(map, kMapBytes);
  }
  if (strcmp(kind, "stdout") == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  } else if (strcmp(kind, "folder") == 0) {
    if (chdir("/") != 0) {
      return 2;
    }
  } else if (strcmp(kind, "umask") == 0) {
    umask(077);
  } else if (strcmp(kind, "environment") == 0) {
    setenv(kVariable, "1", 1);
  } else if (strcmp(kind, "signal-handler") == 0) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigaction(SIGUSR1, &action, NULL);
  } else if (strcmp(kind, "signal-mask") == 0) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, NULL);
  } else if (strcmp(kind, "alarm") == 0) {
    alarm(kAlarmSeconds);
  } else if (strcmp(kind, "itimer") == 0) {
    const struct itimerval hour = {{0, 0}, {3600, 0}};
    setitimer(ITIMER_PROF, &hour, NULL);
  } else if (strcmp(kind, "atexit") == 0) {
    ++atexitRegistered;
    atexit(afterRun);
  } else if (strcmp(kind, "mprotect") == 0) {
    mprotect(page, kPage, PROT_READ);
  } else if (strcmp(kind, "rand") == 0) {
    rand();
  } else if (strcmp(kind, "many-threads") == 0) {
    // All alive at once: each waits for the mutex until the last is made.
    pthread_mutex_lock(&mutex);
    pthread_t threads[kCrowd];
    for (int i = 0; i < kCrowd; ++i) {
      pthread_create(&threads[i], NULL, increment, NULL);
    }
    pthread_mutex_unlock(&mutex);
    for (int i = 0; i < kCrowd; ++i) {
      pthread_join(threads[i], NULL);
    }
  } else if (strcmp(kind, "detached") == 0) {
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    pthread_create(&thread, &detached, waitForever, NULL);
  } else if (strcmp(kind, "thread-exit") == 0) {
    runThreads(leave, 1);
  } else if (strcmp(kind, "fork") == 0) {
    const pid_t child = fork();
    if (child == 0) {
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
  } else if (strcmp(kind, "child-left") == 0) {
    // The child lives until the run's end closes the pipe.
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
      return 2;
    }
    if (fork() == 0) {
      close(pipeEnds[1]);
      char byte = 0;
      _exit(read(pipeEnds[0], &byte, 1) == 0 ? 0 : 1);
    }
    close(pipeEnds[0]);
  } else if (strcmp(kind, "fd-high") == 0) {
    if (fcntl(STDIN_FILENO, F_DUPFD, kHighFd) < kHighFd) {
      return 2;
    }
  } else if (strcmp(kind, "sbrk") == 0) {
    char* grown = sbrk(0);
    sbrk(kMapBytes);
    if ((char*)sbrk(0) != grown + kMapBytes) {
      return 2;
    }
    memset(grown, 1, kMapBytes);
  } else if (strcmp(kind, "heap-grow") == 0) {
    for (int i = 0; i < 4096; ++i) {
      void** block = malloc(1024);
      *block = leftBehind;
      leftBehind = block;
    }
  } else if (strcmp(kind, "big-block") == 0) {
    free(malloc((size_t)4 * kBigBytes));
  } else if (strcmp(kind, "big-left") == 0) {
    leftBehind = malloc((size_t)4 * kBigBytes);
    memset(leftBehind, 1, (size_t)4 * kBigBytes);
  } else if (strcmp(kind, "shared-memory") == 0) {
    ++*sharedCount;
  } else if (strcmp(kind, "fd-offset") == 0) {
    char bytes[100];
    if (read(ownFd, bytes, sizeof bytes) != (ssize_t)sizeof bytes) {
      return 2;
    }
  } else if (strcmp(kind, "stream") == 0) {
    if (fgetc(ownStream) != 0x7f) {
      return 2;
    }
  } else if (strcmp(kind, "pipe-read") == 0) {
    char byte = 0;
    if (read(queued[0], &byte, 1) != 1) {
      return 2;
    }
  } else if (strcmp(kind, "shared-file") == 0) {
    ++filePage[0];
  } else if (strcmp(kind, "eventfd-read") == 0) {
    eventfd_t count = 0;
    if (eventfd_read(counted, &count) != 0) {
      return 2;
    }
  } else if (strcmp(kind, "epoll-add") == 0) {
    struct epoll_event event = {.events = EPOLLIN};
    if (epoll_ctl(watcher, EPOLL_CTL_ADD, queued[0], &event) != 0) {
      return 2;
    }
  } else if (strcmp(kind, "counter") != 0 && strcmp(kind, "fd") != 0 &&
             strcmp(kind, "malloc") != 0 && strcmp(kind, "mmap") != 0 &&
             strcmp(kind, "pid") != 0 && strcmp(kind, "freed-write") != 0 &&
             strcmp(kind, "shared-too-big") != 0) {
    fprintf(stderr, "FreshState: unknown kind %s\n", kind);
    return 2;
  }
  return 0;
}
