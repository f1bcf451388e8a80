// A producer hands a message to a consumer through a one-slot box; the
// consumer reads it, frees it and counts it. Broken: the producer marks the
// message sent after the hand-over, a write that lands in freed memory once
// the consumer has freed it: in the list of free blocks malloc keeps for
// the consumer's thread, which it walks as the thread ends (an abort).
// Twin: the producer marks it before.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct {
  long sent;
  int value;
} Message;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t filled = PTHREAD_COND_INITIALIZER;
static Message* box;
static int consumed;

static void* consume(void* unused) {
  pthread_mutex_lock(&lock);
  while (box == NULL) {
    pthread_cond_wait(&filled, &lock);
  }
  Message* message = box;
  box = NULL;
  pthread_mutex_unlock(&lock);
  printf("got %d\n", message->value);
  free(message);
  pthread_mutex_lock(&lock);
  ++consumed;
  pthread_mutex_unlock(&lock);
  return unused;
}

int main(void) {
  // The first output sets up stdout's buffer: no allocation after the
  // hand-over but the consumer's.
  printf("sending 42\n");
  Message* message = malloc(sizeof *message);
  if (message == NULL) {
    return 2;
  }
  message->sent = 0;
  message->value = 42;
  pthread_t consumer;
  pthread_create(&consumer, NULL, consume, NULL);
#if !VESK_FIXTURE_BROKEN
  message->sent = 1;
#endif
  pthread_mutex_lock(&lock);
  box = message;
  pthread_cond_signal(&filled);
  pthread_mutex_unlock(&lock);
#if VESK_FIXTURE_BROKEN
  Message* volatile sent = message;
  sent->sent = 1;
#endif
  pthread_join(consumer, NULL);
  return consumed == 1 ? 0 : 3;
}
