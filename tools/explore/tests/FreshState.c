// Every run must start from the state a fresh process has. At main the
// program checks what it can judge alone (exit status 3 on a leftover) and
// prints, as its first line, what only a comparison with other runs can
// judge: the descriptor, heap block and mapping it is given next, its
// folder, umask and thread count. Then two threads share a mutex, so that
// there are several schedules, and the run makes one change of the kind
// argv[1] names, to be seen by the runs after it. Every run also counts
// itself in a static and sets thread_local values; `counter` does no more.
// `pid` prints the process id as a second line.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

enum { kMapBytes = 16 << 20, kPage = 4096, kCrowd = 5, kAlarmSeconds = 36000 };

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
  if (argc != 2) {
    fprintf(stderr, "usage: FreshState KIND\n");
    return 2;
  }
  const char* kind = argv[1];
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
  printf("fd=%d heap=%p map=%p folder=%s umask=%03o threads=%d\n", fd,
         heapBlock, map, folder, (unsigned)mask, countThreads());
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
    free(heapBlock);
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
  } else if (strcmp(kind, "counter") != 0 && strcmp(kind, "fd") != 0 &&
             strcmp(kind, "malloc") != 0 && strcmp(kind, "mmap") != 0 &&
             strcmp(kind, "pid") != 0) {
    fprintf(stderr, "FreshState: unknown kind %s\n", kind);
    return 2;
  }
  return 0;
}
