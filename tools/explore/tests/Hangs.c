// Programs that would keep an unbounded explorer waiting for ever, one
// case per argv[1]; `none` is their correct twin. Two workers add to a
// counter under a mutex, and one of them does what the case says:
//   kill-parent    kills its parent process when that is this program (the
//                  explorer's server for the runs), never anything else;
//   stop-parent    stops it (SIGSTOP) the same way;
//   alarm-ignored  ignores SIGALRM, the run's watchdog, and spins on a flag
//                  no thread sets, beside a child that waits (so that the
//                  look from outside leaves the spin to the watchdog);
//   before-main    (a constructor, before main) waits for ever.
#define _GNU_SOURCE
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char* which = "none";
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int counter;
static atomic_int never;

static int parentIsThisProgram(void) {
  char self[PATH_MAX] = {0};
  char parent[PATH_MAX] = {0};
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/exe", (int)getppid());
  return readlink("/proc/self/exe", self, sizeof self - 1) > 0 &&
         readlink(path, parent, sizeof parent - 1) > 0 &&
         strcmp(self, parent) == 0;
}

static void* work(void* unused) {
  pthread_mutex_lock(&lock);
  ++counter;
  pthread_mutex_unlock(&lock);
  if (strcmp(which, "kill-parent") == 0 && parentIsThisProgram()) {
    kill(getppid(), SIGTERM);
  }
  if (strcmp(which, "stop-parent") == 0 && parentIsThisProgram()) {
    kill(getppid(), SIGSTOP);
  }
  return unused;
}

static void* spin(void* unused) {
  if (strcmp(which, "alarm-ignored") == 0) {
    signal(SIGALRM, SIG_IGN);
    if (fork() == 0) {
      pause();
      _exit(0);
    }
    while (atomic_load(&never) == 0) {
    }
  }
  return work(unused);
}

// glibc passes main's arguments to the program's constructors.
__attribute__((constructor)) static void beforeMain(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "before-main") == 0) {
    for (;;) {
      pause();
    }
  }
}

int main(int argc, char** argv) {
  if (argc == 2) {
    which = argv[1];
  }
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, work, NULL);
  pthread_create(&threads[1], NULL, spin, NULL);
  for (int index = 0; index < 2; ++index) {
    pthread_join(threads[index], NULL);
  }
  printf("counter %d\n", counter);
  return counter == 2 ? 0 : 1;
}
