// Named semaphores are not emulated: opened in the run (`open`), or before
// main and waited on in the run (`early`), the run is refused.
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static sem_t* early;

__attribute__((constructor)) static void beforeMain(void) {
  char name[64];
  snprintf(name, sizeof name, "/vesk-explore-test-%d", (int)getpid());
  early = sem_open(name, O_CREAT | O_EXCL, 0600, 1U);
  sem_unlink(name);
}

int main(int argc, char** argv) {
  if (early == SEM_FAILED) {
    return 3;
  }
  if (argc > 1 && strcmp(argv[1], "open") == 0) {
    sem_t* sem = sem_open("/vesk-explore-test-in-run", O_CREAT, 0600, 1U);
    sem_close(sem);
    return 0;
  }
  sem_wait(early);
  sem_post(early);
  return 0;
}
