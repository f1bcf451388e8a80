// A bank account: two clerks deposit and withdraw under the account's
// lock, and main closes the account, checking its balance, then returns.
// A clerk that finds the account closed has lost the client's money and
// aborts. Twin: main joins the clerks before it closes the account.
// Broken: it does not, and a clerk may run after the closing, before the
// process ends.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int balance = 100;
static int closed;

static void transfer(int amount) {
  pthread_mutex_lock(&lock);
  if (closed) {
    fprintf(stderr, "%+d on a closed account\n", amount);
    abort();
  }
  balance += amount;
  pthread_mutex_unlock(&lock);
}

static void* depositor(void* arg) {
  transfer(50);
  return arg;
}

static void* withdrawer(void* arg) {
  transfer(-30);
  return arg;
}

int main(void) {
  pthread_t clerks[2];
  pthread_create(&clerks[0], NULL, depositor, NULL);
  pthread_create(&clerks[1], NULL, withdrawer, NULL);
#if !VESK_FIXTURE_BROKEN
  for (int index = 0; index < 2; ++index) {
    pthread_join(clerks[index], NULL);
  }
#endif
  pthread_mutex_lock(&lock);
  closed = 1;
  const int final = balance;
  pthread_mutex_unlock(&lock);
  printf("closed with %d\n", final);
#if !VESK_FIXTURE_BROKEN
  if (final != 120) {
    return 1;
  }
#endif
  return 0;
}
