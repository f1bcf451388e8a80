// The C library's functions on the program's memory, called by name: each
// is the reads and writes of the bytes it touches, checked by the race
// detector before the real function runs (after it, for what it writes of
// a length it finds: strerror_r's message, the text of the printf forms
// into memory, the results of sscanf). The C library's own calls of them
// do not come here, nor are the runtime's own calls its accesses.
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "runtime.h"

// The return address is that of the function where the macro is expanded, so it belongs in the
// interposed function itself. Shared helpers take the site as a parameter; expanded there, it
// could name the interposer and not the program's call.
#define SITE() ((uintptr_t)__builtin_return_address(0))
// Each interposed function needs a frame of its own: inlined into a caller, its return address
// would be that caller's, one call too far out.
#define INTERPOSED __attribute__((noinline))

// The next definition, found on first use. A union, not a copy through
// memcpy: that would come back here before the pointer is set.
static void* nextDefinition(const char* name) {
  // RTLD_NEXT searches the objects after this one in lookup order, so the result is the definition
  // this one hides. A plain lookup by name could find the interposer again, which would then call
  // itself without end.
  void* address = dlsym(RTLD_NEXT, name);
  if (address == NULL) {
    // The message is an array, so sizeof gives its length without a call of strlen, and write
    // needs no formatting: neither can come back into a function whose definition is still being
    // sought.
    static const char kMessage[] = "vesk-explore runtime: no next definition\n";
    (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    // _exit leaves at once, without exit handlers or flushing of streams, which might call the
    // very function that could not be found.
    _exit(127);
  }
  return address;
}

// Each use declares its own static pointer in the enclosing function, so it has to stand in a
// block, before the first use of real_name. The name serves both as the string looked up and as
// part of the variable.
#define REAL(type, name)                         \
  static union {                                 \
    void* address;                               \
    type call;                                   \
  } real_##name;                                 \
  if (real_##name.address == NULL) {             \
    real_##name.address = nextDefinition(#name); \
  }

// One pointer type for each signature, shared by the functions that have it: memcpy and memmove
// here, strcpy and strcat below. A call through a type that does not match the function is
// undefined.
typedef void* (*CopyFunction)(void*, const void*, size_t);
typedef void* (*FillFunction)(void*, int, size_t);
typedef int (*CompareFunction)(const void*, const void*, size_t);
typedef size_t (*LengthFunction)(const char*);
typedef size_t (*BoundedLengthFunction)(const char*, size_t);
typedef char* (*StringCopyFunction)(char*, const char*);
typedef char* (*BoundedStringCopyFunction)(char*, const char*, size_t);
typedef int (*StringCompareFunction)(const char*, const char*);
typedef int (*BoundedStringCompareFunction)(const char*, const char*, size_t);
typedef char* (*FindFunction)(const char*, int);
typedef void* (*CheckedCopyFunction)(void*, const void*, size_t, size_t);
typedef void* (*CheckedFillFunction)(void*, int, size_t, size_t);

// Goes straight to the real strlen, so measuring a string for a check is not itself recorded as an
// access of the program.
static size_t lengthOf(const char* text) {
  REAL(LengthFunction, strlen);
  return real_strlen.call(text);
}

// Looks at no more than `most` bytes, so it also suits a buffer that has no terminator within its
// size.
static size_t boundedLengthOf(const char* text, size_t most) {
  REAL(BoundedLengthFunction, strnlen);
  return real_strnlen.call(text, most);
}

// The third argument of memoryLibraryAccess tells the kinds apart: 0 for a read here, 1 for a
// write below.
static void reads(const void* address, size_t size, uintptr_t site) {
  memoryLibraryAccess(address, size, 0, site);
}

static void writes(const void* address, size_t size, uintptr_t site) {
  memoryLibraryAccess(address, size, 1, site);
}

// The bytes two strings' comparison reads of each: up to the first that
// differs or ends them, at most `most`.
static size_t comparedLength(const char* left, const char* right, size_t most) {
  // For "abc" and "abd" the loop stops at index 2 and the result is 3, the differing byte
  // included. Equal strings "ab" stop at their terminator, also 3.
  size_t at = 0;
  while (at < most && left[at] == right[at] && left[at] != '\0') {
    ++at;
  }
  // When the limit ended the loop, no byte at index `most` was looked at: "abc" and "abd" with a
  // limit of 2 give 2, and a limit of 0 gives 0. The addition cannot overflow, as `at` is below
  // `most` there.
  return at < most ? at + 1 : most;
}

// The caller's address decides whether the call is recorded at all; an unwatched one goes directly
// to the real function. The copying functions below follow the same pattern.
INTERPOSED void* memcpy(void* to, const void* from, size_t size) {
  REAL(CopyFunction, memcpy);
  if (memoryWatched(SITE())) {
    reads(from, size, SITE());
    writes(to, size, SITE());
  }
  return real_memcpy.call(to, from, size);
}

INTERPOSED void* memmove(void* to, const void* from, size_t size) {
  REAL(CopyFunction, memmove);
  if (memoryWatched(SITE())) {
    reads(from, size, SITE());
    writes(to, size, SITE());
  }
  return real_memmove.call(to, from, size);
}

INTERPOSED void* memset(void* to, int byte, size_t size) {
  REAL(FillFunction, memset);
  if (memoryWatched(SITE())) {
    writes(to, size, SITE());
  }
  return real_memset.call(to, byte, size);
}

// The whole size counts as read on both sides, even if the first bytes differ: memcmp takes two
// objects of that size and may read all of them. The string comparisons below stop at the deciding
// byte instead.
INTERPOSED int memcmp(const void* left, const void* right, size_t size) {
  REAL(CompareFunction, memcmp);
  if (memoryWatched(SITE())) {
    reads(left, size, SITE());
    reads(right, size, SITE());
  }
  return real_memcmp.call(left, right, size);
}

INTERPOSED int bcmp(const void* left, const void* right, size_t size) {
  REAL(CompareFunction, bcmp);
  if (memoryWatched(SITE())) {
    reads(left, size, SITE());
    reads(right, size, SITE());
  }
  return real_bcmp.call(left, right, size);
}

INTERPOSED size_t strlen(const char* text) {
  // The length has to be found before the access can be recorded, as it sets the size. The same
  // value is returned, so the string is walked once.
  const size_t length = lengthOf(text);
  if (memoryWatched(SITE())) {
    reads(text, length + 1, SITE());
  }
  return length;
}

INTERPOSED size_t strnlen(const char* text, size_t most) {
  const size_t length = boundedLengthOf(text, most);
  if (memoryWatched(SITE())) {
    // The terminator is read only if it lies within the limit: "abc" with a limit of 8 reads 4
    // bytes, with a limit of 3 it reads 3.
    reads(text, length < most ? length + 1 : most, SITE());
  }
  return length;
}

INTERPOSED char* strcpy(char* to, const char* from) {
  REAL(StringCopyFunction, strcpy);
  if (memoryWatched(SITE())) {
    // The terminator is copied too, so the same size holds for the read and the write.
    const size_t size = lengthOf(from) + 1;
    reads(from, size, SITE());
    writes(to, size, SITE());
  }
  return real_strcpy.call(to, from);
}

INTERPOSED char* strncpy(char* to, const char* from, size_t most) {
  REAL(BoundedStringCopyFunction, strncpy);
  if (memoryWatched(SITE())) {
    const size_t length = boundedLengthOf(from, most);
    reads(from, length < most ? length + 1 : most, SITE());
    // strncpy fills the rest of the destination with zeros, so all `most` bytes are written
    // whatever the source's length: "ab" with a limit of 8 reads 3 bytes and writes 8.
    writes(to, most, SITE());
  }
  return real_strncpy.call(to, from, most);
}

INTERPOSED char* strcat(char* to, const char* from) {
  REAL(StringCopyFunction, strcat);
  if (memoryWatched(SITE())) {
    // The old end must be measured before the real call, which overwrites the terminator and moves
    // it.
    const size_t end = lengthOf(to);
    const size_t size = lengthOf(from) + 1;
    reads(to, end + 1, SITE());
    reads(from, size, SITE());
    // Writing starts on the old terminator. Appending "cd" to "ab" reads 3 bytes of each string
    // and writes 3 bytes from offset 2.
    writes(to + end, size, SITE());
  }
  return real_strcat.call(to, from);
}

INTERPOSED char* strncat(char* to, const char* from, size_t most) {
  REAL(BoundedStringCopyFunction, strncat);
  if (memoryWatched(SITE())) {
    const size_t end = lengthOf(to);
    const size_t length = boundedLengthOf(from, most);
    reads(to, end + 1, SITE());
    reads(from, length < most ? length + 1 : most, SITE());
    // strncat adds a terminator of its own beyond the limit. From "abcd" with a limit of 2 it
    // reads 2 bytes but writes 3.
    writes(to + end, length + 1, SITE());
  }
  return real_strncat.call(to, from, most);
}

INTERPOSED int strcmp(const char* left, const char* right) {
  REAL(StringCompareFunction, strcmp);
  if (memoryWatched(SITE())) {
    // SIZE_MAX stands for no limit, so only a difference or a terminator ends the count.
    const size_t size = comparedLength(left, right, SIZE_MAX);
    reads(left, size, SITE());
    reads(right, size, SITE());
  }
  return real_strcmp.call(left, right);
}

INTERPOSED int strncmp(const char* left, const char* right, size_t most) {
  REAL(BoundedStringCompareFunction, strncmp);
  if (memoryWatched(SITE())) {
    const size_t size = comparedLength(left, right, most);
    reads(left, size, SITE());
    reads(right, size, SITE());
  }
  return real_strncmp.call(left, right, most);
}

INTERPOSED char* strchr(const char* text, int byte) {
  REAL(FindFunction, strchr);
  // The search runs first because its result sets how much was read.
  char* found = real_strchr.call(text, byte);
  if (memoryWatched(SITE())) {
    // A hit ends the read at the found byte: 'l' in "hello" is at index 2, so 3 bytes are read.
    // Without a hit the search went through the terminator. Searching for '\0' finds the
    // terminator itself, which gives the same size as the whole string.
    reads(text, found != NULL ? (size_t)(found - text) + 1 : lengthOf(text) + 1,
          SITE());
  }
  return found;
}

INTERPOSED char* strrchr(const char* text, int byte) {
  REAL(FindFunction, strrchr);
  if (memoryWatched(SITE())) {
    // The last occurrence is known only at the end of the string, so the whole of it is read,
    // whether or not the byte is found.
    reads(text, lengthOf(text) + 1, SITE());
  }
  return real_strrchr.call(text, byte);
}

// The message written into the caller's buffer, after the call: the GNU
// form may return a constant string instead, and writes nothing then.
static void messageWritten(const char* buffer, size_t size, uintptr_t site) {
  // A size of 0 leaves no room even for a terminator, so the buffer is not looked at.
  if (size > 0 && memoryWatched(site)) {
    const size_t length = boundedLengthOf(buffer, size);
    writes(buffer, length < size ? length + 1 : size, site);
  }
}

typedef char* (*MessageFunction)(int, char*, size_t);
typedef int (*PosixMessageFunction)(int, char*, size_t);

INTERPOSED char* strerror_r(int number, char* buffer, size_t size) {
  REAL(MessageFunction, strerror_r);
  char* message = real_strerror_r.call(number, buffer, size);
  // Only the returned pointer tells whether the caller's buffer was used: any other address means
  // a message kept elsewhere.
  if (message == buffer) {
    messageWritten(buffer, size, SITE());
  }
  return message;
}

// NOLINTBEGIN(bugprone-reserved-identifier)
int __xpg_strerror_r(int number, char* buffer, size_t size);
// This form returns a status and no pointer, so there is no constant string to tell apart, and the
// buffer is measured after the call whatever the status.
INTERPOSED int __xpg_strerror_r(int number, char* buffer, size_t size) {
  REAL(PosixMessageFunction, __xpg_strerror_r);
  const int result = real___xpg_strerror_r.call(number, buffer, size);
  messageWritten(buffer, size, SITE());
  return result;
}
// NOLINTEND(bugprone-reserved-identifier)

// Formatting into memory: the strings and counts the format reaches, then
// the text written, of `result` characters, at most `size` bytes with its
// end.
static void printedInto(const char* buffer, size_t size, int result,
                        uintptr_t site) {
  // The result is the length the full text would have, which may exceed the buffer. With a size of
  // 8, a result of 5 records 6 bytes and a result of 20 records 8. A negative result is an error
  // and has no length to record; a size of 0 writes nothing, and the buffer may then be null.
  if (result >= 0 && size > 0 && memoryWatched(site)) {
    writes(buffer, (size_t)result < size ? (size_t)result + 1 : size, site);
  }
}

// The real functions are called in their va_list forms, since a variadic function cannot hand its
// own arguments on to another variadic one.
typedef int (*PrintFunction)(char*, const char*, va_list);
typedef int (*BoundedPrintFunction)(char*, size_t, const char*, va_list);
typedef int (*CheckedPrintFunction)(char*, int, size_t, const char*, va_list);
typedef int (*CheckedBoundedPrintFunction)(char*, size_t, int, size_t,
                                           const char*, va_list);
typedef int (*AllocatingPrintFunction)(char**, const char*, va_list);
typedef int (*CheckedAllocatingPrintFunction)(char**, int, const char*,
                                              va_list);
typedef int (*ScanFunction)(const char*, const char*, va_list);

static int boundedPrint(char* buffer, size_t size, const char* format,
                        va_list arguments, uintptr_t site) {
  REAL(BoundedPrintFunction, vsnprintf);
  // The format is walked before the real call, which leaves the list's position indeterminate. The
  // same list goes on to vsnprintf, so formatPrinted has to leave it at the first argument.
  formatPrinted(format, arguments, site);
  const int result = real_vsnprintf.call(buffer, size, format, arguments);
  printedInto(buffer, size, result, site);
  return result;
}

static int print(char* buffer, const char* format, va_list arguments,
                 uintptr_t site) {
  REAL(PrintFunction, vsprintf);
  formatPrinted(format, arguments, site);
  const int result = real_vsprintf.call(buffer, format, arguments);
  // vsprintf is told no size, so SIZE_MAX makes the record the whole text and its terminator: a
  // result of 5 gives 6 bytes.
  printedInto(buffer, SIZE_MAX, result, site);
  return result;
}

INTERPOSED int vsnprintf(char* buffer, size_t size, const char* format,
                         va_list arguments) {
  // The site is taken here, where the return address is still the program's, and handed down. The
  // other printing and scanning entry points do the same.
  return boundedPrint(buffer, size, format, arguments, SITE());
}

INTERPOSED int snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list arguments;
  // va_start and va_end have to be paired in the same function, so the variadic entry points open
  // and close the list around the shared helper.
  va_start(arguments, format);
  const int result = boundedPrint(buffer, size, format, arguments, SITE());
  va_end(arguments);
  return result;
}

INTERPOSED int vsprintf(char* buffer, const char* format, va_list arguments) {
  return print(buffer, format, arguments, SITE());
}

INTERPOSED int sprintf(char* buffer, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = print(buffer, format, arguments, SITE());
  va_end(arguments);
  return result;
}

static int allocatingPrint(char** text, const char* format, va_list arguments,
                           uintptr_t site) {
  REAL(AllocatingPrintFunction, vasprintf);
  formatPrinted(format, arguments, site);
  const int result = real_vasprintf.call(text, format, arguments);
  if (memoryWatched(site)) {
    // What is recorded is the caller's pointer variable, which receives the address of the new
    // text, and not the text itself.
    writes(text, sizeof *text, site);
  }
  return result;
}

INTERPOSED int vasprintf(char** text, const char* format, va_list arguments) {
  return allocatingPrint(text, format, arguments, SITE());
}

INTERPOSED int asprintf(char** text, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = allocatingPrint(text, format, arguments, SITE());
  va_end(arguments);
  return result;
}

// sscanf reads the whole of its input, then writes its results.
static int scanString(const char* input, const char* format, va_list arguments,
                      uintptr_t site) {
  REAL(ScanFunction, __isoc99_vsscanf);
  if (memoryWatched(site)) {
    reads(input, lengthOf(input) + 1, site);
  }
  va_list targets;
  // The scan uses up `arguments`, yet the result pointers are needed again afterwards, so a copy
  // is taken while the list is still at its start.
  va_copy(targets, arguments);
  const int result = real___isoc99_vsscanf.call(input, format, arguments);
  // The caller may look at errno after the scan, so it is kept from whatever the walk of the
  // results does to it.
  const int saved = errno;
  // The scan's result goes along because input that stops matching early leaves the later targets
  // unwritten.
  formatScanned(format, targets, result, site);
  errno = saved;
  va_end(targets);
  return result;
}

// The forms that programs call (glibc's headers name no other for C99
// and later, with or without _GNU_SOURCE).
// NOLINTBEGIN(bugprone-reserved-identifier)
int __isoc99_vsscanf(const char* input, const char* format, va_list arguments);
INTERPOSED int __isoc99_vsscanf(const char* input, const char* format,
                                va_list arguments) {
  return scanString(input, format, arguments, SITE());
}

int __isoc99_sscanf(const char* input, const char* format, ...);
INTERPOSED int __isoc99_sscanf(const char* input, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result = scanString(input, format, arguments, SITE());
  va_end(arguments);
  return result;
}
// NOLINTEND(bugprone-reserved-identifier)

// The forms _FORTIFY_SOURCE calls, with the size of the destination.
// NOLINTBEGIN(bugprone-reserved-identifier)
static int checkedBoundedPrint(char* buffer, size_t size, int flag, size_t room,
                               const char* format, va_list arguments,
                               uintptr_t site) {
  REAL(CheckedBoundedPrintFunction, __vsnprintf_chk);
  formatPrinted(format, arguments, site);
  // `flag` and `room` pass through unchanged, so the real function still makes its own check and
  // ends the program if `size` is larger than `room`.
  const int result =
      real___vsnprintf_chk.call(buffer, size, flag, room, format, arguments);
  // `size` is the bound that counts here, not `room`: the call returns only if `size` fits within
  // `room`.
  printedInto(buffer, size, result, site);
  return result;
}

INTERPOSED int __vsnprintf_chk(char* buffer, size_t size, int flag, size_t room,
                               const char* format, va_list arguments) {
  return checkedBoundedPrint(buffer, size, flag, room, format, arguments,
                             SITE());
}

INTERPOSED int __snprintf_chk(char* buffer, size_t size, int flag, size_t room,
                              const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result =
      checkedBoundedPrint(buffer, size, flag, room, format, arguments, SITE());
  va_end(arguments);
  return result;
}

static int checkedPrint(char* buffer, int flag, size_t room, const char* format,
                        va_list arguments, uintptr_t site) {
  REAL(CheckedPrintFunction, __vsprintf_chk);
  formatPrinted(format, arguments, site);
  const int result =
      real___vsprintf_chk.call(buffer, flag, room, format, arguments);
  // No bound is needed although `room` is known: text that does not fit ends the program inside
  // the real call, so a result that arrives is of text that fitted.
  printedInto(buffer, SIZE_MAX, result, site);
  return result;
}

INTERPOSED int __vsprintf_chk(char* buffer, int flag, size_t room,
                              const char* format, va_list arguments) {
  return checkedPrint(buffer, flag, room, format, arguments, SITE());
}

INTERPOSED int __sprintf_chk(char* buffer, int flag, size_t room,
                             const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result =
      checkedPrint(buffer, flag, room, format, arguments, SITE());
  va_end(arguments);
  return result;
}

static int checkedAllocatingPrint(char** text, int flag, const char* format,
                                  va_list arguments, uintptr_t site) {
  REAL(CheckedAllocatingPrintFunction, __vasprintf_chk);
  formatPrinted(format, arguments, site);
  const int result = real___vasprintf_chk.call(text, flag, format, arguments);
  // As with vasprintf, only the pointer variable is recorded.
  if (memoryWatched(site)) {
    writes(text, sizeof *text, site);
  }
  return result;
}

INTERPOSED int __vasprintf_chk(char** text, int flag, const char* format,
                               va_list arguments) {
  return checkedAllocatingPrint(text, flag, format, arguments, SITE());
}

INTERPOSED int __asprintf_chk(char** text, int flag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int result =
      checkedAllocatingPrint(text, flag, format, arguments, SITE());
  va_end(arguments);
  return result;
}

// The accesses are recorded for the full `size` before the real function compares it with `room`.
// That comparison is left to the real function, here and in the two functions below.
INTERPOSED void* __memcpy_chk(void* to, const void* from, size_t size,
                              size_t room) {
  REAL(CheckedCopyFunction, __memcpy_chk);
  if (memoryWatched(SITE())) {
    reads(from, size, SITE());
    writes(to, size, SITE());
  }
  return real___memcpy_chk.call(to, from, size, room);
}

INTERPOSED void* __memmove_chk(void* to, const void* from, size_t size,
                               size_t room) {
  REAL(CheckedCopyFunction, __memmove_chk);
  if (memoryWatched(SITE())) {
    reads(from, size, SITE());
    writes(to, size, SITE());
  }
  return real___memmove_chk.call(to, from, size, room);
}

INTERPOSED void* __memset_chk(void* to, int byte, size_t size, size_t room) {
  REAL(CheckedFillFunction, __memset_chk);
  if (memoryWatched(SITE())) {
    writes(to, size, SITE());
  }
  return real___memset_chk.call(to, byte, size, room);
}
// NOLINTEND(bugprone-reserved-identifier)

// The allocator: a block handed out starts without a past, a block given
// back is written, all of it. glibc's own names of its functions, where it
// has them, so that no lookup comes first.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);
extern void __libc_free(void* block);
// NOLINTEND(bugprone-reserved-identifier)

// C++'s operators new and delete reach malloc and free from libstdc++: the
// program's call is theirs, and the site of the allocation or release.
static TLS uintptr_t operatorSite;

// 0 means that no operator is under way, so a direct call of malloc or free keeps its own site;
// inside an operator, the operator's caller takes its place.
static uintptr_t allocationSite(uintptr_t site) {
  return operatorSite != 0 ? operatorSite : site;
}

// A cleanup handler receives the address of its variable. A nested operator has 0 there and leaves
// the site alone; clearing it would make the rest of the outer operator report an address within
// libstdc++.
static void operatorDone(const int* outermost) {
  if (*outermost) {
    operatorSite = 0;
  }
}

// The outermost operator's site: libstdc++'s sized delete calls the plain
// one, which comes here again. A throw from the operator passes through,
// and the site is cleared then too.
#define AS_OPERATOR()                                          \
  const int outermost __attribute__((cleanup(operatorDone))) = \
      operatorSite == 0;                                       \
  if (outermost) {                                             \
    operatorSite = SITE();                                     \
  }

typedef void* (*NewFunction)(size_t);
// The nothrow tag is a reference in C++, which is passed as a pointer, so C can declare it as one
// and hand it on unread.
typedef void* (*NewNothrowFunction)(size_t, const void*);
typedef void* (*NewAlignedFunction)(size_t, size_t);
typedef void (*DeleteFunction)(void*);
// Serves both the sized and the aligned forms of delete, as each takes a block and one value of
// size_t's width.
typedef void (*DeleteSizedFunction)(void*, size_t);

// NOLINTBEGIN(bugprone-macro-parentheses): the parameters are lists
#define OPERATOR_NEW(name, type, parameters, arguments) \
  INTERPOSED void* name parameters {                    \
    REAL(type, name);                                   \
    AS_OPERATOR();                                      \
    return real_##name.call arguments;                  \
  }
// The lookup comes before the site is set, so anything it allocates for an outermost operator is
// not put down to that operator. The site stays set through the real call and is cleared as the
// function is left.
#define OPERATOR_DELETE(name, type, parameters, arguments) \
  INTERPOSED void name parameters {                        \
    REAL(type, name);                                      \
    AS_OPERATOR();                                         \
    real_##name.call arguments;                            \
  }
// NOLINTEND(bugprone-macro-parentheses)

// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
OPERATOR_NEW(_Znwm, NewFunction, (size_t size), (size))
OPERATOR_NEW(_Znam, NewFunction, (size_t size), (size))
OPERATOR_NEW(_ZnwmRKSt9nothrow_t, NewNothrowFunction,
             (size_t size, const void* tag), (size, tag))
OPERATOR_NEW(_ZnamRKSt9nothrow_t, NewNothrowFunction,
             (size_t size, const void* tag), (size, tag))
OPERATOR_NEW(_ZnwmSt11align_val_t, NewAlignedFunction,
             (size_t size, size_t alignment), (size, alignment))
OPERATOR_NEW(_ZnamSt11align_val_t, NewAlignedFunction,
             (size_t size, size_t alignment), (size, alignment))
OPERATOR_DELETE(_ZdlPv, DeleteFunction, (void* block), (block))
OPERATOR_DELETE(_ZdaPv, DeleteFunction, (void* block), (block))
OPERATOR_DELETE(_ZdlPvm, DeleteSizedFunction, (void* block, size_t size),
                (block, size))
OPERATOR_DELETE(_ZdaPvm, DeleteSizedFunction, (void* block, size_t size),
                (block, size))
OPERATOR_DELETE(_ZdlPvSt11align_val_t, DeleteSizedFunction,
                (void* block, size_t alignment), (block, alignment))
OPERATOR_DELETE(_ZdaPvSt11align_val_t, DeleteSizedFunction,
                (void* block, size_t alignment), (block, alignment))
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

INTERPOSED void* malloc(size_t size) {
  // Calls glibc's own name and not REAL, because dlsym may itself allocate and would come back
  // here before the pointer is set.
  void* block = __libc_malloc(size);
  // The block is passed on without a test, so memoryAllocated has to accept null for an allocation
  // that failed.
  memoryAllocated(block, size, allocationSite(SITE()));
  return block;
}

INTERPOSED void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  // calloc(4, 8) records 32 bytes. If the product overflows, __libc_calloc has already returned
  // null, so the wrapped size goes with no block.
  memoryAllocated(block, count * size, allocationSite(SITE()));
  return block;
}

INTERPOSED void free(void* block) {
  if (block != NULL) {
    // The release is recorded while the block is still owned. After __libc_free another thread may
    // be given the same memory, and its allocation could then be recorded ahead of this release.
    memoryReleased(block, allocationSite(SITE()));
  }
  __libc_free(block);
}

// The old block is given back whether or not the new one lies where it did.
INTERPOSED void* realloc(void* block, size_t size) {
  // Recorded before the real call for the same reason as in free. A null block makes this a plain
  // allocation, with nothing to give back.
  if (block != NULL) {
    memoryReleased(block, allocationSite(SITE()));
  }
  void* moved = __libc_realloc(block, size);
  // The whole new size counts as freshly allocated: growing a block from 16 to 64 bytes records
  // 64, the kept ones included.
  memoryAllocated(moved, size, allocationSite(SITE()));
  return moved;
}

INTERPOSED void* reallocarray(void* block, size_t count, size_t size) {
  size_t bytes = 0;
  // Checked before anything is recorded, so on overflow the old block stays allocated and
  // untouched. With a 64-bit size_t, a count of 2^33 and a size of 2^31 would wrap to 0 bytes.
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return NULL;
  }
  if (block != NULL) {
    memoryReleased(block, allocationSite(SITE()));
  }
  // Goes to __libc_realloc and not to the realloc above, which would record the release and the
  // allocation a second time, with a site in this function.
  void* moved = __libc_realloc(block, bytes);
  memoryAllocated(moved, bytes, allocationSite(SITE()));
  return moved;
}

INTERPOSED void* memalign(size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  memoryAllocated(block, size, allocationSite(SITE()));
  return block;
}

INTERPOSED void* aligned_alloc(size_t alignment, size_t size) {
  typedef void* (*AlignedFunction)(size_t, size_t);
  // This function and posix_memalign are looked up by name, unlike the others of the allocator,
  // which use a __libc_ name declared above.
  REAL(AlignedFunction, aligned_alloc);
  void* block = real_aligned_alloc.call(alignment, size);
  memoryAllocated(block, size, allocationSite(SITE()));
  return block;
}

INTERPOSED int posix_memalign(void** block, size_t alignment, size_t size) {
  typedef int (*PosixAlignedFunction)(void**, size_t, size_t);
  REAL(PosixAlignedFunction, posix_memalign);
  const int result = real_posix_memalign.call(block, alignment, size);
  // Failure is told by the returned error number, and `*block` holds a new block only when that is
  // 0, so it is not read otherwise.
  if (result == 0) {
    memoryAllocated(*block, size, allocationSite(SITE()));
  }
  return result;
}

INTERPOSED void* valloc(size_t size) {
  void* block = __libc_valloc(size);
  // The size recorded is the one the program asked for; the page alignment affects only where the
  // block starts.
  memoryAllocated(block, size, allocationSite(SITE()));
  return block;
}

INTERPOSED void* pvalloc(size_t size) {
  void* block = __libc_pvalloc(size);
  memoryAllocated(block, size, allocationSite(SITE()));
  return block;
}
