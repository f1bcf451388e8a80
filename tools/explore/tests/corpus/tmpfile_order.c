// Two threads write one line each into one tmpfile(); main reads the file
// back and takes the first line for the first thread's. Broken: the two
// writers run at once, so the second one's line may come first and main
// aborts. Twin: main joins the first writer before it starts the second.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static FILE* file;

static void* writer(void* line) {
  fputs(line, file);
  return NULL;
}

int main(void) {
  file = tmpfile();
  if (file == NULL) {
    return 2;
  }
  pthread_t first;
  pthread_t second;
  pthread_create(&first, NULL, writer, "first\n");
#if !VESK_FIXTURE_BROKEN
  pthread_join(first, NULL);
#endif
  pthread_create(&second, NULL, writer, "second\n");
#if VESK_FIXTURE_BROKEN
  pthread_join(first, NULL);
#endif
  pthread_join(second, NULL);
  rewind(file);
  char line[16] = "";
  if (fgets(line, sizeof line, file) == NULL) {
    return 2;
  }
  printf("first line: %s", line);
  if (strcmp(line, "first\n") != 0) {
    abort();
  }
  fclose(file);
  return 0;
}
