// Every stdio call on a stream is a point, a step on the open file
// description beneath (channel.c), taken at the entry of the call: inside
// it glibc holds the stream's own lock, and a thread parked there would
// stop every other thread's use of the stream.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "runtime.h"

// Brackets the real stdio calls between enterStdioAs and leaveStdio, which count the calling
// thread's nesting in stdioDepth. Only the outermost call takes a step, through channelStream; a
// call made from within stdio goes straight to the real function. Buffers are reported to the race
// detector outside the bracket, the given ones before entry and the filled ones after leaving,
// because transfers ignores anything at a depth above 0. Entry points take CALLER themselves and
// hand it down, so that steps and accesses carry the program's address.
TLS int stdioDepth;

// `site` is where the program called: the entry points that call others
// of this file pass their own caller's address on.
static void enterStdioAs(ExploreCall call, FILE* stream, void* site) {
  // The count goes up before inRun() is asked, so it also moves outside a run and matches
  // leaveStdio, which lowers it unconditionally. The outermost call finds 0 and takes the step;
  // one nested in it finds 1 and does not.
  if (stdioDepth++ == 0 && inRun()) {
    callSite = (uintptr_t)site;
    channelStream(call, stream);
  }
}

// For the calls that write or flush; the others name their kind to enterStdioAs.
static void enterStdio(FILE* stream, void* site) {
  enterStdioAs(kCallOutput, stream, site);
}

// A macro, so that it is expanded in the entry point itself; a function would yield an address in
// this file.
#define CALLER __builtin_return_address(0)

// Has to come before a filled buffer is reported, and once for each enterStdioAs: a missed one
// would silence all later steps of the thread.
static void leaveStdio(void) { --stdioDepth; }

// The caller's buffer, for the race detector: what a write is given is
// read before its step, what a read filled is written after the real call.
// Not from within stdio, where the buffers are the stream's.
static void transfers(const void* buffer, size_t size, int write, void* site) {
  // A size of 0, as after a read at the end of the file, touches no memory.
  if (size > 0 && stdioDepth == 0 && memoryWatched((uintptr_t)site)) {
    // After a read the program may still look at the errno of the real call, which the detector's
    // work must not replace.
    const int saved = errno;
    memoryLibraryAccess(buffer, size, write, (uintptr_t)site);
    errno = saved;
  }
}

static void sentText(const char* text, void* site) {
  // The conditions of transfers are tested here already, so that the text is not measured for
  // nothing.
  if (stdioDepth == 0 && memoryWatched((uintptr_t)site)) {
    // The terminating null is read too: "abc" counts as 4 bytes.
    transfers(text, strlen(text) + 1, 0, site);
  }
}

static void receivedText(const char* text, void* site) {
  // A null text is a read that failed or met the end of the file, and nothing is reported for it.
  if (text != NULL && stdioDepth == 0 && memoryWatched((uintptr_t)site)) {
    transfers(text, strlen(text) + 1, 1, site);
  }
}

size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  // The whole buffer is reported before it is known how much the stream takes: 3 items of 4 bytes
  // are 12 bytes.
  transfers(buffer, size * count, 0, CALLER);
  enterStdio(stream, CALLER);
  const size_t result = real.fwrite(buffer, size, count, stream);
  leaveStdio();
  return result;
}

int fputs(const char* text, FILE* stream) {
  sentText(text, CALLER);
  enterStdio(stream, CALLER);
  const int result = real.fputs(text, stream);
  leaveStdio();
  return result;
}

int puts(const char* text) {
  // The newline that puts adds is not in the program's memory, so only the text and its null are
  // reported.
  sentText(text, CALLER);
  enterStdio(stdout, CALLER);
  const int result = real.puts(text);
  leaveStdio();
  return result;
}

int fputc(int character, FILE* stream) {
  // The character comes by value, so there is no buffer to report.
  enterStdio(stream, CALLER);
  const int result = real.fputc(character, stream);
  leaveStdio();
  return result;
}

// Not static: glibc's headers make putchar and vprintf inline functions
// of external linkage, which may call no static function.
RUNTIME_HIDDEN int putcFrom(int character, FILE* stream, void* site);
RUNTIME_HIDDEN int putcFrom(int character, FILE* stream, void* site) {
  // `site` and not CALLER, which here would lie in putc or putchar.
  enterStdio(stream, site);
  const int result = real.putc(character, stream);
  leaveStdio();
  return result;
}

int putc(int character, FILE* stream) {
  return putcFrom(character, stream, CALLER);
}

int putchar(int character) { return putcFrom(character, stdout, CALLER); }

static void printedFrom(const char* format, va_list arguments, void* site) {
  if (stdioDepth == 0) {
    // The real call uses the same va_list afterwards, so formatPrinted must leave it where it
    // stands, for instance by walking a copy.
    formatPrinted(format, arguments, (uintptr_t)site);
  }
}

// Hidden and not static for the reason given at putcFrom: vprintf calls it.
RUNTIME_HIDDEN int formatted(FILE* stream, const char* format,
                             va_list arguments, void* site);
RUNTIME_HIDDEN int formatted(FILE* stream, const char* format,
                             va_list arguments, void* site) {
  // The arguments are reported before the step, as in fwrite, while the depth is still the
  // caller's.
  printedFrom(format, arguments, site);
  enterStdio(stream, site);
  const int result = real.vfprintf(stream, format, arguments);
  leaveStdio();
  return result;
}

// Like formatted, but ends in the checking function of glibc, which gets the flag unchanged. Only
// the _chk forms call it, so it can be static.
static int formattedChecked(FILE* stream, int flag, const char* format,
                            va_list arguments, void* site) {
  printedFrom(format, arguments, site);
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
  // CALLER is taken in the variadic function itself, since formatted would see an address in this
  // file.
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
  // A null stream means all output streams, and channelStream is then given the null as well.
  enterStdio(stream, CALLER);
  const int result = real.fflush(stream);
  leaveStdio();
  return result;
}

// ---- input ----------------------------------------------------------------

size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
  enterStdioAs(kCallInput, stream, CALLER);
  const size_t result = real.fread(buffer, size, count, stream);
  leaveStdio();
  // The result counts whole items: with items of 4 bytes and a result of 2, the 8 bytes filled are
  // reported. This must follow leaveStdio, as transfers does nothing inside the bracket.
  transfers(buffer, result * size, 1, CALLER);
  return result;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
size_t __fread_chk(void* buffer, size_t bufferSize, size_t size, size_t count,
                   FILE* stream) {
  enterStdioAs(kCallInput, stream, CALLER);
  // The buffer's size serves only glibc's own overflow check; what is reported below comes from
  // the result, as in fread.
  const size_t result = real.freadChk(buffer, bufferSize, size, count, stream);
  leaveStdio();
  transfers(buffer, result * size, 1, CALLER);
  return result;
}

char* fgets(char* text, int size, FILE* stream) {
  enterStdioAs(kCallInput, stream, CALLER);
  char* result = real.fgets(text, size, stream);
  leaveStdio();
  // The result is passed and not `text`: it is null when nothing was read, and receivedText then
  // reports nothing. A line "ab\n" counts as 4 bytes with its null.
  receivedText(result, CALLER);
  return result;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
char* __fgets_chk(char* text, size_t bufferSize, int size, FILE* stream) {
  enterStdioAs(kCallInput, stream, CALLER);
  char* result = real.fgetsChk(text, bufferSize, size, stream);
  leaveStdio();
  receivedText(result, CALLER);
  return result;
}

int fgetc(FILE* stream) {
  enterStdioAs(kCallInput, stream, CALLER);
  const int result = real.fgetc(stream);
  leaveStdio();
  return result;
}

// Not static, like putcFrom: glibc's headers can make getchar an inline function too.
RUNTIME_HIDDEN int getcFrom(FILE* stream, void* site);
RUNTIME_HIDDEN int getcFrom(FILE* stream, void* site) {
  enterStdioAs(kCallInput, stream, site);
  const int result = real.getc(stream);
  leaveStdio();
  return result;
}

int getc(FILE* stream) { return getcFrom(stream, CALLER); }

int getchar(void) { return getcFrom(stdin, CALLER); }

RUNTIME_HIDDEN int scanned(FILE* stream, const char* format, va_list arguments,
                           void* site);
RUNTIME_HIDDEN int scanned(FILE* stream, const char* format, va_list arguments,
                           void* site) {
  va_list targets;
  // The real call uses up `arguments`, so a copy is kept from which the target pointers can be
  // read again afterwards.
  va_copy(targets, arguments);
  enterStdioAs(kCallInput, stream, site);
  const int result = real.vfscanf(stream, format, arguments);
  leaveStdio();
  // Asked after leaveStdio, so 0 means that the program itself made the call.
  if (stdioDepth == 0) {
    const int saved = errno;
    // The result tells how many targets were filled: for "%d %d" with a result of 1 only the first
    // was, and the second must not count as written.
    formatScanned(format, targets, result, (uintptr_t)site);
    errno = saved;
  }
  va_end(targets);
  return result;
}

// The forms that programs call (glibc's headers name no other for C99
// and later, with or without _GNU_SOURCE).
// NOLINTBEGIN(bugprone-reserved-identifier)
int __isoc99_vfscanf(FILE* stream, const char* format, va_list arguments);
int __isoc99_vfscanf(FILE* stream, const char* format, va_list arguments) {
  return scanned(stream, format, arguments, CALLER);
}

int __isoc99_vscanf(const char* format, va_list arguments);
int __isoc99_vscanf(const char* format, va_list arguments) {
  return scanned(stdin, format, arguments, CALLER);
}

int __isoc99_fscanf(FILE* stream, const char* format, ...);
int __isoc99_fscanf(FILE* stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = scanned(stream, format, arguments, CALLER);
  va_end(arguments);
  return result;
}

int __isoc99_scanf(const char* format, ...);
int __isoc99_scanf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = scanned(stdin, format, arguments, CALLER);
  va_end(arguments);
  return result;
}
// NOLINTEND(bugprone-reserved-identifier)

// Not static: at -O2 glibc declares getline an inline function, and clang
// refuses a static function called from one.
RUNTIME_HIDDEN ssize_t delimited(char** line, size_t* size, int delimiter,
                                 FILE* stream, void* site);
ssize_t delimited(char** line, size_t* size, int delimiter, FILE* stream,
                  void* site) {
  // Besides the line, the caller's two variables are memory that getdelim uses: it reads them to
  // find the buffer and may store a new address and size. They are reported as read here and as
  // written after the call.
  transfers(line, sizeof *line, 0, site);
  transfers(size, sizeof *size, 0, site);
  enterStdioAs(kCallInput, stream, site);
  const ssize_t result = real.getdelim(line, size, delimiter, stream);
  leaveStdio();
  // It may have grown the buffer, and filled the line and its end.
  transfers(line, sizeof *line, 1, site);
  transfers(size, sizeof *size, 1, site);
  // The result counts the delimiter but not the null, so "ab\n" gives 3 and 4 bytes are reported.
  // At the end of the file or on an error it is -1 and no line is reported. *line is read only
  // now, as the buffer may have moved.
  if (result > 0) {
    transfers(*line, (size_t)result + 1, 1, site);
  }
  return result;
}

ssize_t getdelim(char** line, size_t* size, int delimiter, FILE* stream) {
  return delimited(line, size, delimiter, stream, CALLER);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
ssize_t __getdelim(char** line, size_t* size, int delimiter, FILE* stream) {
  return delimited(line, size, delimiter, stream, CALLER);
}

ssize_t getline(char** line, size_t* size, FILE* stream) {
  // getline is getdelim with a newline as the delimiter, so both share one path and one real
  // function.
  return delimited(line, size, '\n', stream, CALLER);
}

// ---- the position, and the stream's end ------------------------------------

int fseek(FILE* stream, long offset, int whence) {
  // Seeking can write out buffered output and move the file offset, which is shared by all users
  // of the open file description.
  enterStdioAs(kCallSeek, stream, CALLER);
  const int result = real.fseek(stream, offset, whence);
  leaveStdio();
  return result;
}

// Serves fseeko and fseeko64, which hand their own caller's address down.
static int seekedTo(FILE* stream, off_t offset, int whence, void* site) {
  enterStdioAs(kCallSeek, stream, site);
  const int result = real.fseeko(stream, offset, whence);
  leaveStdio();
  return result;
}

int fseeko(FILE* stream, off_t offset, int whence) {
  return seekedTo(stream, offset, whence, CALLER);
}

int fseeko64(FILE* stream, off64_t offset, int whence) {
  // The offset passes through off_t, which is as wide as off64_t on 64-bit Linux.
  return seekedTo(stream, offset, whence, CALLER);
}

long ftell(FILE* stream) {
  // A question, yet a step of the same kind as a seek, since the answer depends on the file offset
  // that other calls move.
  enterStdioAs(kCallSeek, stream, CALLER);
  const long result = real.ftell(stream);
  leaveStdio();
  return result;
}

static off_t toldFrom(FILE* stream, void* site) {
  enterStdioAs(kCallSeek, stream, site);
  const off_t result = real.ftello(stream);
  leaveStdio();
  return result;
}

off_t ftello(FILE* stream) { return toldFrom(stream, CALLER); }

off64_t ftello64(FILE* stream) { return toldFrom(stream, CALLER); }

void rewind(FILE* stream) {
  enterStdioAs(kCallSeek, stream, CALLER);
  real.rewind(stream);
  leaveStdio();
}

static int positionOf(FILE* stream, fpos_t* position, void* site) {
  enterStdioAs(kCallSeek, stream, site);
  const int result = real.fgetpos(stream, position);
  leaveStdio();
  return result;
}

int fgetpos(FILE* stream, fpos_t* position) {
  return positionOf(stream, position, CALLER);
}

int fgetpos64(FILE* stream, fpos64_t* position) {
  // On 64-bit glibc fpos_t and fpos64_t have the same layout, so one real function fills either;
  // fsetpos64 relies on the same.
  return positionOf(stream, (fpos_t*)position, CALLER);
}

static int positionTo(FILE* stream, const fpos_t* position, void* site) {
  enterStdioAs(kCallSeek, stream, site);
  const int result = real.fsetpos(stream, position);
  leaveStdio();
  return result;
}

int fsetpos(FILE* stream, const fpos_t* position) {
  return positionTo(stream, position, CALLER);
}

int fsetpos64(FILE* stream, const fpos64_t* position) {
  return positionTo(stream, (const fpos_t*)position, CALLER);
}

int fclose(FILE* stream) {
  // The step is taken while the stream still exists; after the real call the pointer may no longer
  // be used.
  enterStdioAs(kCallClose, stream, CALLER);
  const int result = real.fclose(stream);
  // The descriptor's number is free for the next open, so what is remembered about channels is
  // dropped after the close. This is done whatever the result, as the stream is gone even when
  // fclose fails.
  channelForget();
  leaveStdio();
  return result;
}

// These close descriptors inside glibc, where no interposed close sees it,
// as fclose does.
static FILE* reopened(const char* path, const char* mode, FILE* stream,
                      void* site) {
  // Counted as a close, because freopen first closes the file that the stream had.
  enterStdioAs(kCallClose, stream, site);
  FILE* result = real.freopen(path, mode, stream);
  // Also needed when the result is null: the old file has been closed by then.
  channelForget();
  leaveStdio();
  return result;
}

FILE* freopen(const char* path, const char* mode, FILE* stream) {
  return reopened(path, mode, stream, CALLER);
}

FILE* freopen64(const char* path, const char* mode, FILE* stream) {
  return reopened(path, mode, stream, CALLER);
}

int fcloseall(void) {
  // No single stream is meant, so the step is given a null one.
  enterStdioAs(kCallClose, NULL, CALLER);
  const int result = real.fcloseall();
  channelForget();
  leaveStdio();
  return result;
}

int pclose(FILE* stream) {
  enterStdioAs(kCallClose, stream, CALLER);
  // Waits for the command to end and returns its exit status, or -1 on an error; the channels are
  // forgotten in both cases.
  const int result = real.pclose(stream);
  channelForget();
  leaveStdio();
  return result;
}
