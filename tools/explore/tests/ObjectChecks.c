// One misuse of a spin lock, semaphore, rwlock or once control per case,
// named by argv[1]; each ends the run with the failure the tests expect,
// but for the *-ended-holder cases, legal: a thread ends holding a lock.
// The first line of output lists the object at fault.
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "fixtures/fixture.h"

static pthread_spinlock_t spin;
static sem_t sem;
static pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;

static void* lockSpin(void* arg) {
  (void)arg;
  pthread_spin_lock(&spin);
  return NULL;
}

static void* readLock(void* arg) {
  (void)arg;
  pthread_rwlock_rdlock(&rwlock);
  return NULL;
}

static void* unlockSpin(void* arg) {
  (void)arg;
  pthread_spin_unlock(&spin);
  return NULL;
}

static void* waitSem(void* arg) {
  (void)arg;
  sem_wait(&sem);
  return NULL;
}

static void runAgain(void) { pthread_once(&once, runAgain); }

static void inThread(void* (*body)(void*)) {
  pthread_t thread;
  pthread_create(&thread, NULL, body, NULL);
  pthread_join(thread, NULL);
}

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "";
  pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
  sem_init(&sem, 0, 0);
  if (strcmp(name, "spin-unlock-not-held") == 0) {
    printObjects((void*)&spin, NULL);
    pthread_spin_lock(&spin);
    inThread(unlockSpin);
  } else if (strcmp(name, "spin-destroy-held") == 0) {
    printObjects((void*)&spin, NULL);
    pthread_spin_lock(&spin);
    pthread_spin_destroy(&spin);
  } else if (strcmp(name, "spin-exit-holding") == 0) {
    printObjects((void*)&spin, NULL);
    inThread(lockSpin);
    pthread_spin_lock(&spin);
  } else if (strcmp(name, "spin-ended-holder") == 0) {
    inThread(lockSpin);
  } else if (strcmp(name, "rwlock-ended-holder") == 0) {
    inThread(readLock);
  } else if (strcmp(name, "sem-destroy-waited") == 0) {
    printObjects(&sem, NULL);
    pthread_t thread;
    pthread_create(&thread, NULL, waitSem, NULL);
    sleep(1);  // the waiter waits meanwhile
    sem_destroy(&sem);
    pthread_join(thread, NULL);
  } else if (strcmp(name, "sem-deadlock") == 0) {
    printObjects(&sem, NULL);
    sem_wait(&sem);
  } else if (strcmp(name, "rwlock-write-own-read") == 0) {
    printObjects(&rwlock, NULL);
    pthread_rwlock_rdlock(&rwlock);
    pthread_rwlock_wrlock(&rwlock);
  } else if (strcmp(name, "once-again") == 0) {
    printObjects(&once, NULL);
    pthread_once(&once, runAgain);
  }
  return 0;
}
