// A constructor installs the handler for SIGUSR1 (by sigaction) and
// SIGUSR2 (by signal) before main. A worker fills a value, sends SIGUSR2 to
// a second worker blocked in sem_wait and waits until its handler has run,
// then sends SIGUSR1, whose handler ends the second worker's wait; both
// read the value. Broken: main fills the value after it starts the sender,
// unordered with the sends.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>

static int value;
static int got;
static sem_t handled;
static sem_t done;
static pthread_t receiver;

static void handler(int number) {
  got += value + number - SIGUSR1;  // races
  sem_post(number == SIGUSR2 ? &handled : &done);
}

__attribute__((constructor)) static void install(void) {
  struct sigaction action = {.sa_handler = handler};
  sigaction(SIGUSR1, &action, NULL);
  signal(SIGUSR2, handler);
}

static void* waiter(void* unused) {
  sem_wait(&done);
  return unused;
}

static void* sender(void* unused) {
  if (!VESK_FIXTURE_BROKEN) {
    value = 42;
  }
  pthread_kill(receiver, SIGUSR2);
  sem_wait(&handled);
  pthread_kill(receiver, SIGUSR1);
  return unused;
}

int main(void) {
  sem_init(&handled, 0, 0);
  sem_init(&done, 0, 0);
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
