// The next definition of an interposed function, for the preloaded tools:
// the one the program would have called without the tool (libc's, or that
// of a library preloaded after it). A tool cannot go on without it, so a
// missing one ends the process with status 127 and a line on stderr.
#ifndef VESK_TOOLS_NEXT_SYMBOL_H
#define VESK_TOOLS_NEXT_SYMBOL_H

#ifndef _GNU_SOURCE
#error "next_symbol.h needs _GNU_SOURCE for RTLD_NEXT"
#endif

#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

// Stores the address of `symbol`'s next definition in *slot, a pointer to
// a function pointer of the right type. `tool` names the tool in the
// message.
static inline void veskNextSymbol(void* slot, const char* symbol,
                                  const char* tool) {
  void* address = dlsym(RTLD_NEXT, symbol);
  if (address == NULL) {
    static const char kMessage[] = ": no next definition of ";
    (void)!write(STDERR_FILENO, tool, strlen(tool));
    (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    (void)!write(STDERR_FILENO, symbol, strlen(symbol));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(127);
  }
  memcpy(slot, &address, sizeof address);
}

#endif  // VESK_TOOLS_NEXT_SYMBOL_H
