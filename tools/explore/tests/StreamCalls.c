// Each stream and descriptor call that is a step, once, on a line of its
// own that names the step it makes (stream_calls.sh reads the names).
// Built with _FORTIFY_SOURCE too: the sizes a program does not know when
// it is compiled make the reads the fortified forms.
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

static volatile size_t one = 1;
static long got;

static void printedTo(FILE* stream, int fd, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (stream == stdout) {
    vprintf(format, arguments);  // step: output
  } else if (stream != NULL) {
    vfprintf(stream, format, arguments);  // step: output
  } else {
    vdprintf(fd, format, arguments);  // step: output
  }
  va_end(arguments);
}

static int scannedFrom(FILE* stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = stream == stdin
                         ? vscanf(format, arguments)            // step: input
                         : vfscanf(stream, format, arguments);  // step: input
  va_end(arguments);
  return result;
}

static void streams(void) {
  FILE* file = tmpfile();
  if (file == NULL) {
    exit(2);
  }
  char text[16];
  int number = 0;
  char* line = NULL;
  size_t size = 0;
  fpos_t position;
  fwrite("1 ", 1, 2, file);        // step: output
  fputs("2\n", file);              // step: output
  fputc('3', file);                // step: output
  putc('\n', file);                // step: output
  fprintf(file, "%d\n", 4);        // step: output
  printedTo(file, -1, "%d\n", 5);  // vfprintf
  fflush(file);                    // step: output
  puts("puts");                    // step: output
  putchar('\n');                   // step: output
  printf("%s\n", "printf");        // step: output
  printedTo(stdout, -1, "vprintf\n");
  rewind(file);                                     // step: seek
  got += (long)fread(text, 1, one, file);           // step: input
  got += fgets(text, (int)one + 1, file) != NULL;   // step: input
  got += (long)fgetc(file);                         // step: input
  got += (long)getc(file);                          // step: input
  got += (long)fscanf(file, "%d", &number);         // step: input
  scannedFrom(file, "%d", &number);                 // vfscanf
  got += (long)getline(&line, &size, file);         // step: input
  got += (long)getdelim(&line, &size, '\n', file);  // step: input
  fseek(file, 0, SEEK_SET);                         // step: seek
  fseeko(file, 0, SEEK_SET);                        // step: seek
  got += (long)ftell(file);                         // step: seek
  got += (long)ftello(file);                        // step: seek
  fgetpos(file, &position);                         // step: seek
  fsetpos(file, &position);                         // step: seek
  file = freopen("/dev/null", "r", file);           // step: close
  fclose(file);                                     // step: close
  got += (long)getchar();                           // step: input
  got += (long)scanf("%d", &number);                // step: input
  scannedFrom(stdin, "%d", &number);                // vscanf
  free(line);
}

static void descriptors(void) {
  int fds[2];
  char byte = 0;
  struct iovec part = {.iov_base = &byte, .iov_len = 1};
  struct msghdr message = {.msg_iov = &part, .msg_iovlen = 1};
  eventfd_t count = 0;
  const int counter = eventfd(0, 0);
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 || counter < 0) {
    exit(2);
  }
  if (write(fds[0], "a", 1) < 0 ||                        // step: output
      writev(fds[0], &part, 1) < 0 ||                     // step: output
      send(fds[0], "b", 1, 0) < 0 ||                      // step: output
      sendto(fds[0], "c", 1, 0, NULL, 0) < 0 ||           // step: output
      sendmsg(fds[0], &message, 0) < 0 ||                 // step: output
      read(fds[1], &byte, one) < 0 ||                     // step: input
      readv(fds[1], &part, 1) < 0 ||                      // step: input
      recv(fds[1], &byte, one, 0) < 0 ||                  // step: input
      recvfrom(fds[1], &byte, one, 0, NULL, NULL) < 0 ||  // step: input
      recvmsg(fds[1], &message, 0) < 0 ||                 // step: input
      eventfd_write(counter, 1) < 0 ||                    // step: output
      eventfd_read(counter, &count) < 0) {                // step: input
    exit(2);
  }
  dprintf(fds[0], "%d", 1);          // step: output
  printedTo(NULL, fds[0], "%d", 2);  // vdprintf
  FILE* file = tmpfile();
  const int fd = file != NULL ? fileno(file) : -1;
  if (pwrite(fd, "d", 1, 0) < 0 ||     // step: output
      pread(fd, &byte, one, 0) < 0 ||  // step: input
      lseek(fd, 0, SEEK_SET) < 0 ||    // step: seek
      close(fds[1]) != 0) {            // step: close
    exit(2);
  }
}

int main(void) {
  streams();
  descriptors();
  return 0;
}
