// A process with a live thread forks a child that takes the parent's
// mutex, prints and exits; the parent waits for it. The child appends its
// pid to the file named by argv[1]. With a second argument `stay`, the
// child stays after it has said so on a pipe and the parent leaves without
// waiting: its run must not leave it behind. With `hang`, the child never
// says so and the parent waits on the pipe for good. Broken: the child
// exits with status 3, which the parent passes on.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sys/wait.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int counter;

static void* worker(void* unused) {
  pthread_mutex_lock(&lock);
  ++counter;
  pthread_mutex_unlock(&lock);
  return unused;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  const int stay = argc > 2 && strcmp(argv[2], "stay") == 0;
  const int hang = argc > 2 && strcmp(argv[2], "hang") == 0;
  int said[2];
  if (pipe(said) != 0) {
    return 2;
  }
  pthread_t thread;
  pthread_create(&thread, NULL, worker, NULL);
  const pid_t child = fork();
  if (child == 0) {
    FILE* pids = fopen(argv[1], "a");
    if (pids == NULL) {
      _exit(2);
    }
    fprintf(pids, "%d\n", (int)getpid());
    fclose(pids);
    pthread_mutex_lock(&lock);
    printf("child sees counter %d\n", counter > 0);
    pthread_mutex_unlock(&lock);
    fflush(stdout);
    if (stay || hang) {
      if (stay && write(said[1], "s", 1) != 1) {
        _exit(2);
      }
      for (;;) {
        pause();
      }
    }
    exit(VESK_FIXTURE_BROKEN ? 3 : 0);
  }
  int status = 0;
  if (stay || hang) {
    char byte = 0;
    status = read(said[0], &byte, 1) == 1 ? 0 : 2;
  } else if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    status = 2;
  } else {
    status = WEXITSTATUS(status);
  }
  pthread_join(thread, NULL);
  printf("counter %d\n", counter);
  return status;
}
