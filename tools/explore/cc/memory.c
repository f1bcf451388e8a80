// Outside vesk-explore the program's plain accesses and its annotations
// need nothing and its atomic operations are made as they are; under it,
// the preloaded runtime's definitions of the same functions come first.
#define ACCESS(address, size, write) \
  ((void)(address), (void)(size), (void)(write))
#define ATOMIC(call, address, size, expected, order, failureOrder) \
  ((void)(call), (void)(address), (void)(size), (void)(expected),  \
   (void)(order), (void)(failureOrder))
#define ATOMIC_DONE(call, address, size, value, order) \
  ((void)(call), (void)(address), (void)(size), (void)(value), (void)(order))
#define VOLATILE(address, size, write) \
  ((void)(address), (void)(size), (void)(write))
#define FUNCTION_ENTRY(caller) ((void)(caller))
#define FUNCTION_EXIT() ((void)0)
#define INIT() ((void)0)

#include "tsan_interface.h"

#define HAPPENS_BEFORE(address) ((void)(address))
#define HAPPENS_AFTER(address) ((void)(address))
#define BENIGN(address, size) ((void)(address), (void)(size))
#define IGNORE(reads, writes) ((void)(reads), (void)(writes))
#define NEW_MEMORY(address, size) ((void)(address), (void)(size))

#include "annotations.h"
