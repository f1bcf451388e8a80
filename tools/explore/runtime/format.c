/*
 * Works out from a printf or scanf format which of the caller's memory the library reads or
 * writes, and reports it to the race detector. Both walks follow the `%` conversions in step with
 * a copy of the argument list, so an argument skipped or taken with the wrong type would shift
 * those after it. formatPrinted reports the texts read and the `%n` targets written. formatScanned
 * reports the targets that were assigned, so it needs the scan's result and must come after it.
 */
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "runtime.h"

typedef struct {
  int suppressed;  // scanf's *
  int width;       // -1: none
  int precision;   // -1: none
  int longs;       // l, ll, q, L
  int halves;      // h, hh
  char length;     // the last length modifier
  int allocates;   // scanf's m
  char conversion;
} Conversion;

static size_t digits(const char* at) { return strspn(at, "0123456789"); }

// The counts tell doubled modifiers apart: `hh` gives halves 2 and a char, `h` gives 1 and a
// short, `ll` gives longs 2 and a long long. `j`, `z` and `t` raise no count and are known by the
// last letter alone.
static size_t integerSize(const Conversion* conversion) {
  if (conversion->halves >= 2) {
    return sizeof(char);
  }
  if (conversion->halves == 1) {
    return sizeof(short);
  }
  if (conversion->longs >= 2) {
    return sizeof(long long);
  }
  const char length = conversion->length;
  return conversion->longs == 1 || length == 'j' || length == 'z' ||
                 length == 't'
             ? sizeof(long)
             : sizeof(int);
}

// Returns the first character that is no modifier. The test for the end must stay: strchr also
// finds the NUL that ends its set, and the loop would run past the format.
static const char* lengthModifiers(const char* at, Conversion* conversion) {
  for (; *at != '\0' && strchr("hlLqjzZtm", *at) != NULL; ++at) {
    if (*at == 'm') {
      conversion->allocates = 1;
      continue;
    }
    conversion->longs += *at == 'l' || *at == 'q' || *at == 'L';
    conversion->halves += *at == 'h';
    conversion->length = *at;
  }
  return at;
}

static void touch(const void* address, size_t size, int write, uintptr_t site) {
  if (address != NULL && size > 0) {
    memoryLibraryAccess(address, size, write, site);
  }
}

// With `bounded` the text need not be terminated, so at most `precision` characters are looked at:
// `%.3s` of "abcdef" gives 3. Without it the terminator counts: "abc" gives 4, or 4 *
// sizeof(wchar_t) as wide text.
static size_t textSize(const void* text, const Conversion* conversion,
                       int bounded) {
  if (conversion->longs != 0 || conversion->conversion == 'S' ||
      conversion->conversion == 'C') {
    const wchar_t* wide = text;
    return (bounded ? wcsnlen(wide, (size_t)conversion->precision)
                    : wcslen(wide) + 1) *
           sizeof *wide;
  }
  return bounded ? strnlen(text, (size_t)conversion->precision)
                 : strlen(text) + 1;
}

void formatPrinted(const char* format, va_list given, uintptr_t site) {
  // A `$` may number the arguments, which a walk that takes them in order cannot follow, so such a
  // format is left alone.
  if (format == NULL || !memoryWatched(site) || strchr(format, '$') != NULL) {
    return;
  }
  va_list arguments;
  va_copy(arguments, given);
  for (const char* at = strchr(format, '%'); at != NULL; at = strchr(at, '%')) {
    Conversion conversion = {.width = -1, .precision = -1};
    ++at;
    at += strspn(at, "-+ #0'I");
    if (*at == '*') {
      (void)va_arg(arguments, int);
      ++at;
    }
    at += digits(at);
    if (*at == '.') {
      ++at;
      if (*at == '*') {
        conversion.precision = va_arg(arguments, int);
        ++at;
      } else {
        conversion.precision = atoi(at);
        at += digits(at);
      }
    }
    at = lengthModifiers(at, &conversion);
    conversion.conversion = *at;
    if (*at == '\0') {
      break;
    }
    ++at;
    switch (conversion.conversion) {
      case 's':
      case 'S': {
        const void* text = va_arg(arguments, const void*);
        if (text != NULL) {
          touch(text, textSize(text, &conversion, conversion.precision >= 0), 0,
                site);
        }
        break;
      }
      case 'n':
        touch(va_arg(arguments, void*), integerSize(&conversion), 1, site);
        break;
      case 'a':
      case 'A':
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
        if (conversion.length == 'L') {
          // Read only to move past it. A long double is passed differently from a double, so the
          // type must match.
          const long double skipped = va_arg(arguments, long double);
          (void)skipped;
        } else {
          const double skipped = va_arg(arguments, double);
          (void)skipped;
        }
        break;
      case 'p':
        (void)va_arg(arguments, void*);
        break;
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
      case 'c':
      case 'C':
        // char and short arrive promoted to int, so `%hhd` takes an int here too.
        if (integerSize(&conversion) > sizeof(int)) {
          const long long skipped = va_arg(arguments, long long);
          (void)skipped;
        } else {
          const int skipped = va_arg(arguments, int);
          (void)skipped;
        }
        break;
      default:  // %%, %m
        break;
    }
  }
  va_end(arguments);
}

// The end of a scanset that begins after its `[`.
static const char* scansetEnd(const char* at) {
  if (*at == '^') {
    ++at;
  }
  // A `]` that comes first, or right after `^`, is a member and does not close the set: `[^]a]`
  // ends at its second `]`.
  if (*at == ']') {
    ++at;
  }
  const char* end = strchr(at, ']');
  return end != NULL ? end + 1 : at + strlen(at);
}

// Stored text is measured in the target itself, so the scan must be over. `%c` stores no
// terminator: `%5c` is 5 bytes, `%3lc` is 3 * sizeof(wchar_t).
static size_t scannedSize(void* target, const Conversion* conversion) {
  switch (conversion->conversion) {
    case 'a':
    case 'A':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      return conversion->length == 'L' ? sizeof(long double)
             : conversion->longs != 0  ? sizeof(double)
                                       : sizeof(float);
    case 'p':
      return sizeof(void*);
    case 'c':
    case 'C': {
      const size_t count =
          conversion->width > 0 ? (size_t)conversion->width : 1;
      return count * (conversion->longs != 0 || conversion->conversion == 'C'
                          ? sizeof(wchar_t)
                          : 1);
    }
    case 's':
    case 'S':
    case '[':
      return textSize(target, conversion, 0);
    default:
      return integerSize(conversion);
  }
}

void formatScanned(const char* format, va_list given, int assigned,
                   uintptr_t site) {
  if (format == NULL || assigned <= 0 || !memoryWatched(site) ||
      strchr(format, '$') != NULL) {
    return;
  }
  va_list arguments;
  va_copy(arguments, given);
  int done = 0;
  // Stops after `assigned` targets: the conversions after a failed one wrote nothing.
  for (const char* at = strchr(format, '%'); at != NULL && done < assigned;
       at = strchr(at, '%')) {
    Conversion conversion = {.width = -1, .precision = -1};
    ++at;
    if (*at == '%') {
      ++at;
      continue;
    }
    if (*at == '*') {
      conversion.suppressed = 1;
      ++at;
    }
    if (digits(at) > 0) {
      conversion.width = atoi(at);
      at += digits(at);
    }
    at = lengthModifiers(at, &conversion);
    conversion.conversion = *at;
    if (*at == '\0') {
      break;
    }
    at = *at == '[' ? scansetEnd(at + 1) : at + 1;
    if (conversion.suppressed) {
      continue;
    }
    // What an `m` conversion allocates is the caller's alone.
    void* target = va_arg(arguments, void*);
    touch(
        target,
        conversion.allocates ? sizeof(void*) : scannedSize(target, &conversion),
        1, site);
    // `%n` takes a target, but scanf leaves it out of its count, so it must not use up one of
    // `assigned`.
    done += conversion.conversion != 'n';
  }
  va_end(arguments);
}
