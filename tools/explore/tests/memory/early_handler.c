// A constructor installs the handler for SIGUSR1 before main; a worker
// fills a value and sends the signal to a second worker blocked in
// sem_wait, whose handler reads the value and posts. Broken: main fills
// the value after it starts the sender, unordered with the send.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>

static int value;
static int got;
static sem_t posted;
static pthread_t receiver;

static void handler(int number) {
  got = value + number - SIGUSR1;  // races
  sem_post(&posted);
}

__attribute__((constructor)) static void install(void) {
  struct sigaction action = {.sa_handler = handler};
  sigaction(SIGUSR1, &action, NULL);
}

static void* waiter(void* unused) {
  sem_wait(&posted);
  return unused;
}

static void* sender(void* unused) {
  if (!VESK_FIXTURE_BROKEN) {
    value = 42;
  }
  pthread_kill(receiver, SIGUSR1);
  return unused;
}

int main(void) {
  sem_init(&posted, 0, 0);
  pthread_create(&receiver, NULL, waiter, NULL);
  pthread_t thread;
  pthread_create(&thread, NULL, sender, NULL);
  if (VESK_FIXTURE_BROKEN) {
    value = 42;  // races
  }
  pthread_join(thread, NULL);
  pthread_join(receiver, NULL);
  printf("%d\n", got);
  return 0;
}
