// A producer notes each line's number in a table and then writes the line
// into a pipe with write(2); the consumer reads the lines through a stream
// on the read end with fgets, each as it comes, and checks the table, which
// only the pipe orders: when the pipe is empty the consumer waits for the
// producer. The write end stays open. Broken: the consumer expects one line
// more than the producer writes, and waits for it for good: a deadlock.
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

enum { kLines = 2, kExpected = VESK_FIXTURE_BROKEN ? kLines + 1 : kLines };

static int pipeFds[2];
static int sent[kLines];

static void* producer(void* unused) {
  for (int line = 0; line < kLines; ++line) {
    sent[line] = line;
    char text[16];
    const int length = snprintf(text, sizeof text, "line %d\n", line);
    if (write(pipeFds[1], text, (size_t)length) != length) {
      return (void*)1;
    }
  }
  return unused;
}

static void* consumer(void* count) {
  FILE* lines = fdopen(pipeFds[0], "r");
  char text[16];
  while (lines != NULL && *(int*)count < kExpected &&
         fgets(text, sizeof text, lines) != NULL &&
         sent[*(int*)count] == *(int*)count) {
    ++*(int*)count;
  }
  return NULL;
}

int main(void) {
  if (pipe(pipeFds) != 0) {
    return 2;
  }
  int count = 0;
  pthread_t threads[2];
  pthread_create(&threads[0], NULL, consumer, &count);
  pthread_create(&threads[1], NULL, producer, NULL);
  pthread_join(threads[0], NULL);
  pthread_join(threads[1], NULL);
  printf("%d lines\n", count);
  return count == kLines ? 0 : 1;
}
