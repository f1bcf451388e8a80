#include <malloc.h>
#include <string.h>

#include <sys/mman.h>

#include "common/next_symbol.h"
#include "runtime.h"

int memoryMode;
static int instrumented;

enum {
  kClockThreads = 128,
  kReadSetCells = 16,  // the cells of a granule's block
  kMaxGranules = 1 << 26,
  kMaxReadSets = 1 << 18,
  kMaxClocks = 1 << 16,
  kMaxNodes = 1 << 22
};

typedef struct {
  uint32_t at[kClockThreads];
} Clock;

// One access remembered per granule: who made it, at which of its epochs,
// to which bytes of the granule, from where.
typedef struct {
  uint64_t site;
  uint32_t clock;
  uint32_t stack;
  uint16_t thread;
  uint8_t mask;  // 0: a free cell
  uint8_t size : 7;
  uint8_t write : 1;
} Cell;

enum { kGranuleCells = 4 };

typedef struct {
  Cell cells[kGranuleCells];
  uint32_t more;  // 1 + the block of further cells, or 0
} Granule;

// Open addressing over two-word keys, {0, 0} free; values index the
// tables below.
typedef struct {
  uint64_t a;
  uint64_t b;
  uint32_t value;
} Slot;

typedef struct {
  Slot* slots;
  size_t size;
  size_t used;
} Map;

static void* reserve(size_t bytes, const char* what) {
  void* memory = mmap(NULL, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) {
    fail(kFailLimit, "no memory for the %s", what);
  }
  return memory;
}

static size_t slotOf(uint64_t a, uint64_t b, size_t size) {
  const uint64_t hash =
      (a * 0x9E3779B97F4A7C15ULL) ^ (b * 0xC2B2AE3D27D4EB4FULL);
  return (size_t)(hash >> 20U) & (size - 1);
}

static void mapGrow(Map* map) {
  const size_t size = map->size == 0 ? 4096 : map->size * 2;
  Slot* grown = reserve(size * sizeof *grown, "race detector");
  for (size_t slot = 0; slot < map->size; ++slot) {
    const Slot* entry = &map->slots[slot];
    if (entry->a != 0 || entry->b != 0) {
      size_t at = slotOf(entry->a, entry->b, size);
      while (grown[at].a != 0 || grown[at].b != 0) {
        at = (at + 1) & (size - 1);
      }
      grown[at] = *entry;
    }
  }
  if (map->slots != NULL) {
    munmap(map->slots, map->size * sizeof *map->slots);
  }
  map->slots = grown;
  map->size = size;
}

// The value of {a, b}, or NULL.
static uint32_t* mapLookup(const Map* map, uint64_t a, uint64_t b) {
  if (map->size == 0) {
    return NULL;
  }
  for (size_t at = slotOf(a, b, map->size);; at = (at + 1) & (map->size - 1)) {
    Slot* entry = &map->slots[at];
    if (entry->a == a && entry->b == b) {
      return &entry->value;
    }
    if (entry->a == 0 && entry->b == 0) {
      return NULL;
    }
  }
}

// The value of {a, b}, a new one of 0 when absent.
static uint32_t* mapAdd(Map* map, uint64_t a, uint64_t b) {
  if ((map->used + 1) * 2 > map->size) {
    mapGrow(map);
  }
  size_t at = slotOf(a, b, map->size);
  while (map->slots[at].a != a || map->slots[at].b != b) {
    if (map->slots[at].a == 0 && map->slots[at].b == 0) {
      map->slots[at] = (Slot){.a = a, .b = b};
      ++map->used;
      break;
    }
    at = (at + 1) & (map->size - 1);
  }
  return &map->slots[at].value;
}

// ---- per run ------------------------------------------------------------

static int policy;     // ExploreRaces
static Clock* clocks;  // 0 .. kClockThreads-1: the threads'; then objects'
static uint32_t clocksUsed;
static Map objects;  // synchronisation object -> clock
static Granule* granules;
static uint32_t granulesUsed;
static Map shadow;  // granule address -> 1 + granule
static Cell* readSets;
static uint32_t readSetsUsed;
static uint32_t* nodeParent;  // stack nodes: 0 is the empty stack
static uint64_t* nodeSite;
static uint32_t nodesUsed;
static Map nodes;  // {parent, call site} -> node
static uint32_t stackOf[kClockThreads];
static Map pointSites;

void memoryStart(void) {
  memoryMode = (int)shared->memory;
  if (!instrumented || memoryMode == kMemoryDefault) {
    memoryMode = instrumented ? kMemoryRaces : kMemorySync;
  }
  shared->memoryUsed = (uint32_t)memoryMode;
  shared->raceSiteCount = 0;
  policy = (int)shared->races;
  if (memoryMode != kMemoryRaces) {
    return;
  }
  clocks = reserve((size_t)kMaxClocks * sizeof *clocks, "race detector");
  clocksUsed = kClockThreads;
  readSets = reserve((size_t)kMaxReadSets * kReadSetCells * sizeof *readSets,
                     "race detector");
  nodeParent = reserve((size_t)kMaxNodes * sizeof *nodeParent, "race detector");
  nodeSite = reserve((size_t)kMaxNodes * sizeof *nodeSite, "race detector");
  nodesUsed = 1;
  clocks[0].at[0] = 1;
  const uint32_t count = shared->pointSiteCount < kExploreMaxRaceSites
                             ? shared->pointSiteCount
                             : kExploreMaxRaceSites;
  for (uint32_t index = 0; index < count; ++index) {
    *mapAdd(&pointSites, shared->pointSites[index], 1) = 1;
  }
}

static int detecting(void) { return memoryMode == kMemoryRaces && inRun(); }

static void join(Clock* into, const Clock* from) {
  for (int number = 0; number < threadCount; ++number) {
    if (from->at[number] > into->at[number]) {
      into->at[number] = from->at[number];
    }
  }
}

// Every step on an object orders the thread after all earlier steps on it:
// a total order per object, a little more than C11 promises, so no race is
// reported that the program's synchronisation rules out.
static void synchronise(const void* object) {
  uint32_t* index = mapAdd(&objects, (uintptr_t)object, 1);
  if (*index == 0) {
    if (clocksUsed == kMaxClocks) {
      fail(kFailLimit, "more than %d objects for the race detector",
           kMaxClocks - kClockThreads);
    }
    *index = clocksUsed++;
  }
  const int me = self();
  Clock* mine = &clocks[me];
  join(mine, &clocks[*index]);
  clocks[*index] = *mine;
  ++mine->at[me];
}

void memoryStepped(ExploreCall call, const void* object) {
  if (call < kCallAtomicLoad && call != kCallYield) {
    spinChanged();
  }
  if (memoryMode != kMemoryRaces || object == NULL ||
      (call >= kCallAtomicLoad && call <= kCallWrite)) {
    return;
  }
  synchronise(object);
}

void memoryThreadCreated(int number) {
  if (memoryMode != kMemoryRaces) {
    return;
  }
  if (number >= kClockThreads) {
    fail(kFailLimit, "more than %d threads for the race detector",
         kClockThreads);
  }
  const int me = self();
  clocks[number] = clocks[me];
  clocks[number].at[number] = 1;
  stackOf[number] = 0;
  ++clocks[me].at[me];
}

// Forgets what was done to [begin, end): its memory is about to be reused
// without the synchronisation that ordered its old use.
static void forget(uintptr_t begin, uintptr_t end) {
  begin &= ~(uintptr_t)7;
  if ((end - begin) / 8 > shadow.used) {
    for (size_t slot = 0; slot < shadow.size; ++slot) {
      const Slot* entry = &shadow.slots[slot];
      if (entry->value != 0 && entry->a >= begin && entry->a < end) {
        memset(&granules[entry->value - 1], 0, sizeof(Granule));
      }
    }
    return;
  }
  for (uintptr_t granule = begin; granule < end; granule += 8) {
    const uint32_t* index = mapLookup(&shadow, granule, 1);
    if (index != NULL) {
      memset(&granules[*index - 1], 0, sizeof(Granule));
    }
  }
}

void memoryThreadEnded(void) {
  if (!detecting() || self() == 0) {
    return;
  }
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
    return;
  }
  void* stack = NULL;
  size_t size = 0;
  if (pthread_attr_getstack(&attributes, &stack, &size) == 0) {
    forget((uintptr_t)stack, (uintptr_t)stack + size);
  }
  pthread_attr_destroy(&attributes);
}

// ---- the accesses -------------------------------------------------------

static int ordered(const Cell* cell, const Clock* now) {
  return cell->clock <= now->at[cell->thread];
}

static void describe(ExploreAccess* access, const Cell* cell,
                     uintptr_t granule) {
  *access =
      (ExploreAccess){.address = granule + (uint64_t)__builtin_ctz(cell->mask),
                      .site = cell->site,
                      .thread = cell->thread,
                      .size = cell->size,
                      .write = cell->write};
  for (uint32_t node = cell->stack;
       node != 0 && access->frames < kExploreRaceFrames;
       node = nodeParent[node]) {
    access->stack[access->frames++] = nodeSite[node];
  }
}

static void noteSite(uint64_t site) {
  if (mapLookup(&pointSites, site, 1) != NULL) {
    return;
  }
  for (uint32_t index = 0; index < shared->raceSiteCount; ++index) {
    if (shared->raceSites[index] == site) {
      return;
    }
  }
  if (shared->raceSiteCount == kExploreMaxRaceSites) {
    fail(kFailLimit, "more than %d sites of data races", kExploreMaxRaceSites);
  }
  shared->raceSites[shared->raceSiteCount++] = site;
}

static void raced(const Cell* earlier, const Cell* later, uintptr_t granule) {
  if (policy == kRacesExplore) {
    noteSite(earlier->site);
    noteSite(later->site);
    return;
  }
  describe(&shared->race[0], earlier, granule);
  describe(&shared->race[1], later, granule);
  fail(kFailDataRace, "thread %d %s %#lx at %#lx, thread %d %s it at %#lx",
       later->thread, later->write ? "writes" : "reads",
       (unsigned long)shared->race[1].address, (unsigned long)later->site,
       earlier->thread, earlier->write ? "wrote" : "read",
       (unsigned long)earlier->site);
}

static Granule* granuleAt(uintptr_t granule) {
  if (granules == NULL) {
    granules =
        reserve((size_t)kMaxGranules * sizeof *granules, "race detector");
  }
  uint32_t* index = mapAdd(&shadow, granule, 1);
  if (*index == 0) {
    if (granulesUsed == kMaxGranules) {
      fail(kFailLimit, "more than %d granules for the race detector",
           kMaxGranules);
    }
    *index = ++granulesUsed;
  }
  return &granules[*index - 1];
}

// The cells of a granule: its own, then those of its block.
static Cell* cellOf(Granule* record, int index) {
  if (index < kGranuleCells) {
    return &record->cells[index];
  }
  return &readSets[(size_t)(record->more - 1) * kReadSetCells +
                   (size_t)(index - kGranuleCells)];
}

static void check(uintptr_t granule, const Cell* access) {
  Granule* record = granuleAt(granule);
  const Clock* now = &clocks[access->thread];
  Cell* slot = NULL;
  const int cells =
      record->more != 0 ? kGranuleCells + kReadSetCells : kGranuleCells;
  for (int index = 0; index < cells; ++index) {
    Cell* cell = cellOf(record, index);
    if (cell->mask == 0) {
      slot = slot == NULL ? cell : slot;
      continue;
    }
    const int before = ordered(cell, now);
    if (!before && cell->mask & access->mask &&
        (cell->write || access->write)) {
      raced(cell, access, granule);
    }
    // One thread's accesses from one site between two of its
    // synchronisations are one access of all their bytes.
    if (cell->thread == access->thread && cell->clock == access->clock &&
        cell->site == access->site && cell->write == access->write) {
      cell->mask |= access->mask;
      return;
    }
    // An earlier access of no other bytes, ordered before this one, is
    // stood for by it: what races with the earlier one later races with
    // this one too. A read stands for reads only.
    if (before && (cell->mask & ~access->mask) == 0 &&
        (access->write || !cell->write)) {
      cell->mask = 0;
      slot = slot == NULL ? cell : slot;
    }
  }
  if (slot == NULL) {
    if (record->more != 0) {
      fail(kFailLimit, "more than %d unordered accesses of one granule",
           kGranuleCells + kReadSetCells);
    }
    if (readSetsUsed == kMaxReadSets) {
      fail(kFailLimit, "more than %d shared granules", kMaxReadSets);
    }
    record->more = ++readSetsUsed;
    slot = cellOf(record, kGranuleCells);
  }
  *slot = *access;
}

static void plainAccess(const void* address, size_t size, int write,
                        uintptr_t site) {
  if (!detecting() || size == 0) {
    return;
  }
  const int me = self();
  const uintptr_t begin = (uintptr_t)address;
  if (policy == kRacesExplore && pointSites.used != 0 &&
      mapLookup(&pointSites, site, 1) != NULL) {
    callSite = site;
    step(write ? kCallWrite : kCallRead, (const char*)address - (begin & 7U),
         &kRunning);
  }
  Cell cell = {.site = site,
               .clock = clocks[me].at[me],
               .stack = stackOf[me],
               .thread = (uint16_t)me,
               .size = (uint8_t)(size < 127 ? size : 127),
               .write = write != 0};
  const uintptr_t end = begin + size;
  for (uintptr_t granule = begin & ~(uintptr_t)7; granule < end; granule += 8) {
    const uintptr_t from = begin > granule ? begin - granule : 0;
    const uintptr_t to = end - granule < 8 ? end - granule : 8;
    cell.mask = (uint8_t)(((1U << to) - 1U) & ~((1U << from) - 1U));
    check(granule, &cell);
  }
}

// Under races, every atomic operation orders like a step on its address.
static void atomicPoint(ExploreCall call, const volatile void* address,
                        size_t size, const void* expected, uintptr_t site) {
  if (memoryMode < kMemoryAtomics || !inRun()) {
    return;
  }
  callSite = site;
  step(call, (const void*)address, &kRunning);
  // No other thread runs until the operation is made: the memory holds
  // what it reads.
  if (call == kCallAtomicLoad ||
      (expected != NULL && memcmp((const void*)address, expected, size) != 0)) {
    spinRead(address, size);
  } else if (call != kCallFence) {
    spinChanged();
  }
  if (memoryMode == kMemoryRaces && address != NULL) {
    synchronise((const void*)address);
  }
}

// A volatile access is a point as an atomic one is, but orders nothing:
// the race detector sees it as the plain access it is.
static void volatileAccess(const volatile void* address, size_t size, int write,
                           uintptr_t site) {
  if (memoryMode >= kMemoryAtomics && inRun()) {
    const uintptr_t begin = (uintptr_t)address;
    callSite = site;
    step(write ? kCallWrite : kCallRead, (const char*)address - (begin & 7U),
         &kRunning);
    if (write) {
      spinChanged();
    } else {
      spinRead(address, size < 16 ? size : 16);
    }
  }
  plainAccess((const void*)address, size, write, site);
}

static void functionEntry(const void* caller) {
  if (!detecting()) {
    return;
  }
  const int me = self();
  uint32_t* node = mapAdd(&nodes, stackOf[me] + 1ULL, (uintptr_t)caller);
  if (*node == 0) {
    if (nodesUsed == kMaxNodes) {
      fail(kFailLimit, "more than %d call stacks", kMaxNodes);
    }
    nodeParent[nodesUsed] = stackOf[me];
    nodeSite[nodesUsed] = (uintptr_t)caller;
    *node = nodesUsed++;
  }
  stackOf[me] = *node;
}

static void functionExit(void) {
  if (detecting()) {
    stackOf[self()] = nodeParent[stackOf[self()]];
  }
}

// glibc's own names of its allocator's functions.
extern void __libc_free(void* pointer);  // NOLINT(bugprone-reserved-identifier)
extern void* __libc_realloc(             // NOLINT(bugprone-reserved-identifier)
    void* pointer, size_t size);

// Freed memory may be handed to another thread with no synchronisation the
// runtime sees (the allocator's own locks).
void free(void* pointer) {
  if (pointer != NULL && detecting()) {
    forget((uintptr_t)pointer,
           (uintptr_t)pointer + malloc_usable_size(pointer));
  }
  __libc_free(pointer);
}

void* realloc(void* pointer, size_t size) {
  const size_t old =
      pointer != NULL && detecting() ? malloc_usable_size(pointer) : 0;
  void* moved = __libc_realloc(pointer, size);
  if (old != 0 && moved != pointer && (moved != NULL || size == 0)) {
    forget((uintptr_t)pointer, (uintptr_t)pointer + old);
  }
  return moved;
}

// The guard of a function-local static: the initialiser's release of it
// lies in libstdc++, not instrumented, but the test on the fast path is an
// atomic load of its first byte, which orders like a step on that address.
static int (*realGuardAcquire)(uint64_t*);
static void (*realGuardRelease)(uint64_t*);
static void (*realGuardAbort)(uint64_t*);

// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __cxa_guard_acquire(uint64_t* guard) {
  if (realGuardAcquire == NULL) {
    veskNextSymbol(&realGuardAcquire, "__cxa_guard_acquire",
                   "vesk-explore runtime");
  }
  const int initialise = realGuardAcquire(guard);
  if (detecting()) {
    synchronise(guard);
  }
  return initialise;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
void __cxa_guard_release(uint64_t* guard) {
  if (realGuardRelease == NULL) {
    veskNextSymbol(&realGuardRelease, "__cxa_guard_release",
                   "vesk-explore runtime");
  }
  if (detecting()) {
    synchronise(guard);
  }
  realGuardRelease(guard);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
void __cxa_guard_abort(uint64_t* guard) {
  if (realGuardAbort == NULL) {
    veskNextSymbol(&realGuardAbort, "__cxa_guard_abort",
                   "vesk-explore runtime");
  }
  if (detecting()) {
    synchronise(guard);
  }
  realGuardAbort(guard);
}

#define ACCESS(address, size, write)                         \
  plainAccess((const void*)(address), (size_t)(size), write, \
              (uintptr_t)__builtin_return_address(0))
#define ATOMIC(call, address, size, expected) \
  atomicPoint(call, address, size, expected,  \
              (uintptr_t)__builtin_return_address(0))
#define VOLATILE(address, size, write) \
  volatileAccess(address, size, write, (uintptr_t)__builtin_return_address(0))
#define FUNCTION_ENTRY(caller) functionEntry(caller)
#define FUNCTION_EXIT() functionExit()
#define INIT() (instrumented = 1)

#include "cc/tsan_interface.h"
