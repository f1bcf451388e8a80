// Writing to standard output is a point, taken at the entry of the stdio
// call: inside it glibc holds the stream's own lock, and a thread parked
// there would stop every other thread's output.
#include <unistd.h>

#include "runtime.h"

static TLS int stdioDepth;

// `site` is where the program called: the entry points that call others
// of this file pass their own caller's address on.
static void enterStdio(const FILE* stream, void* site) {
  if (stdioDepth++ == 0 && (stream == stdout || stream == NULL) && inRun()) {
    callSite = (uintptr_t)site;
    step(kCallOutput, stdout, &kRunning);
  }
}

#define CALLER __builtin_return_address(0)

static void leaveStdio(void) { --stdioDepth; }

ssize_t write(int fd, const void* buffer, size_t size) {
  if (stdioDepth == 0 && inRun()) {
    if (fd == STDOUT_FILENO) {
      ENTRY_SITE();
      step(kCallOutput, stdout, &kRunning);
    }
    // A cancellation point, as glibc's.
    if (threadCancelPending()) {
      threadCancelNow();
    }
  }
  return real.write(fd, buffer, size);
}

size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  enterStdio(stream, CALLER);
  const size_t result = real.fwrite(buffer, size, count, stream);
  leaveStdio();
  return result;
}

int fputs(const char* text, FILE* stream) {
  enterStdio(stream, CALLER);
  const int result = real.fputs(text, stream);
  leaveStdio();
  return result;
}

int puts(const char* text) {
  enterStdio(stdout, CALLER);
  const int result = real.puts(text);
  leaveStdio();
  return result;
}

int fputc(int character, FILE* stream) {
  enterStdio(stream, CALLER);
  const int result = real.fputc(character, stream);
  leaveStdio();
  return result;
}

// Not static: glibc's headers make putchar and vprintf inline functions
// of external linkage, which may call no static function.
RUNTIME_HIDDEN int putcFrom(int character, FILE* stream, void* site);
RUNTIME_HIDDEN int putcFrom(int character, FILE* stream, void* site) {
  enterStdio(stream, site);
  const int result = real.putc(character, stream);
  leaveStdio();
  return result;
}

int putc(int character, FILE* stream) {
  return putcFrom(character, stream, CALLER);
}

int putchar(int character) { return putcFrom(character, stdout, CALLER); }

RUNTIME_HIDDEN int formatted(FILE* stream, const char* format,
                             va_list arguments, void* site);
RUNTIME_HIDDEN int formatted(FILE* stream, const char* format,
                             va_list arguments, void* site) {
  enterStdio(stream, site);
  const int result = real.vfprintf(stream, format, arguments);
  leaveStdio();
  return result;
}

static int formattedChecked(FILE* stream, int flag, const char* format,
                            va_list arguments, void* site) {
  enterStdio(stream, site);
  const int result = real.vfprintfChk(stream, flag, format, arguments);
  leaveStdio();
  return result;
}

int vfprintf(FILE* stream, const char* format, va_list arguments) {
  return formatted(stream, format, arguments, CALLER);
}

int vprintf(const char* format, va_list arguments) {
  return formatted(stdout, format, arguments, CALLER);
}

int fprintf(FILE* stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = formatted(stream, format, arguments, CALLER);
  va_end(arguments);
  return result;
}

int printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = formatted(stdout, format, arguments, CALLER);
  va_end(arguments);
  return result;
}

// The fortified forms that _FORTIFY_SOURCE builds call.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __vfprintf_chk(FILE* stream, int flag, const char* format,
                   va_list arguments) {
  return formattedChecked(stream, flag, format, arguments, CALLER);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __vprintf_chk(int flag, const char* format, va_list arguments) {
  return formattedChecked(stdout, flag, format, arguments, CALLER);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __fprintf_chk(FILE* stream, int flag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = formattedChecked(stream, flag, format, arguments, CALLER);
  va_end(arguments);
  return result;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __printf_chk(int flag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = formattedChecked(stdout, flag, format, arguments, CALLER);
  va_end(arguments);
  return result;
}

int fflush(FILE* stream) {
  enterStdio(stream, CALLER);
  const int result = real.fflush(stream);
  leaveStdio();
  return result;
}
