#include <malloc.h>
#include <signal.h>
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
  kMaxNodes = 1 << 22,
  kMaxBlocks = 1 << 20
};

typedef struct {
  uint32_t at[kClockThreads];
} Clock;

// One access remembered per granule: who made it, at which of its epochs
// and after how many steps of the run, to which bytes of the granule, from
// where.
typedef struct {
  uint64_t site;
  uint32_t clock;
  uint32_t stack;
  uint16_t thread;
  uint8_t mask;  // 0: a free cell
  uint8_t size : 7;
  uint8_t write : 1;
  uint32_t step : 22;    // up to kExploreMaxEvents
  uint32_t release : 1;  // a heap block's release, a write of all of it
  uint32_t atomic : 1;  // an atomic operation's: races with plain accesses only
} Cell;
_Static_assert(kExploreMaxEvents < 1 << 22, "a cell's step holds every count");

// A heap block handed out by the allocator, of the size asked for, kept
// until its address is handed out again, for the reports of races on it.
typedef struct {
  uintptr_t begin;
  uint64_t site;
  size_t size;
  uint32_t stack;
  uint16_t thread;
  uint8_t released;
} Block;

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

static int policy;  // ExploreRaces
// 0 .. kClockThreads-1: the threads'; then each thread's at its last release
// fence, then what each thread's relaxed reads read; then objects'.
static Clock* clocks;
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
  weakStart();
  shared->raceSiteCount = 0;
  shared->reportCount = 0;
  policy = (int)shared->races;
  if (memoryMode != kMemoryRaces) {
    return;
  }
  clocks = reserve((size_t)kMaxClocks * sizeof *clocks, "race detector");
  clocksUsed = 3 * kClockThreads;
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

// What the program's annotations said (annotations.h): ranges whose races
// are meant, and each thread's nesting of regions whose reads or writes are
// not checked.
enum { kMaxBenign = 1024 };
static struct {
  uintptr_t begin;
  uintptr_t end;
} benign[kMaxBenign];
static uint32_t benignCount;
static int ignoredReads[kExploreMaxThreads];
static int ignoredWrites[kExploreMaxThreads];

static void join(Clock* into, const Clock* from) {
  for (int number = 0; number < threadCount; ++number) {
    if (from->at[number] > into->at[number]) {
      into->at[number] = from->at[number];
    }
  }
}

// The clock that an object's releases leave for its acquirers; under
// --model rc11, that the atomic location's store with key `stamp` carries.
static Clock* clockAt(const volatile void* object, uint32_t stamp) {
  uint32_t* index = mapAdd(&objects, (uintptr_t)object, 1ULL + stamp);
  if (*index == 0) {
    if (clocksUsed == kMaxClocks) {
      fail(kFailLimit, "more than %d objects for the race detector",
           kMaxClocks - 3 * kClockThreads);
    }
    *index = clocksUsed++;
  }
  return &clocks[*index];
}

static Clock* clockOf(const volatile void* object) {
  return clockAt(object, 0);
}

// Every step on an object orders the thread after all earlier steps on it:
// a total order per object, a little more than C11 promises, so no race is
// reported that the program's synchronisation rules out.
static void synchronise(const void* object) {
  Clock* released = clockOf(object);
  const int me = self();
  Clock* mine = &clocks[me];
  join(mine, released);
  *released = *mine;
  ++mine->at[me];
}

static void happensBefore(const volatile void* object) {
  weakRelease((const void*)object);
  if (detecting()) {
    const int me = self();
    join(clockOf(object), &clocks[me]);
    ++clocks[me].at[me];
  }
}

static void happensAfter(const volatile void* object) {
  weakAcquire((const void*)object);
  if (detecting()) {
    join(&clocks[self()], clockOf(object));
  }
}

static void benignRange(const volatile void* address, size_t size) {
  if (detecting() && benignCount < kMaxBenign) {
    benign[benignCount].begin = (uintptr_t)address;
    benign[benignCount].end = (uintptr_t)address + size;
    ++benignCount;
  }
}

static int meant(uintptr_t address) {
  for (uint32_t index = 0; index < benignCount; ++index) {
    if (address >= benign[index].begin && address < benign[index].end) {
      return 1;
    }
  }
  return 0;
}

static void ignoreAccesses(int reads, int writes) {
  if (inRun()) {
    ignoredReads[self()] += reads;
    ignoredWrites[self()] += writes;
  }
}

// A synchronisation object's memory: every use reads it, after the step
// that orders the user after the object's earlier users.
static int usesObject(ExploreCall call) {
  switch (call) {
    case kCallMutexLock:
    case kCallMutexTrylock:
    case kCallMutexUnlock:
    case kCallCondWait:
    case kCallCondWake:
    case kCallCondSignal:
    case kCallCondBroadcast:
    case kCallRwlockRead:
    case kCallRwlockWrite:
    case kCallRwlockUnlock:
    case kCallSemWait:
    case kCallSemPost:
    case kCallSemValue:
    case kCallBarrierWait:
    case kCallSpinLock:
    case kCallSpinUnlock:
    case kCallOnce:
      return 1;
    default:
      return 0;
  }
}

// Steps whose order the kernel gives by their outcome, which the caller
// knows after the step: a join orders only once the thread has ended, a
// read only when it gets what a write or close left, a signal's send only
// its handler.
static int ordersByOutcome(ExploreCall call) {
  switch (call) {
    case kCallJoin:
    case kCallTryJoin:
    case kCallOutput:
    case kCallInput:
    case kCallClose:
    case kCallKill:
      return 1;
    default:
      return 0;
  }
}

static void plainAccess(const void* address, size_t size, int write,
                        uintptr_t site);

void memoryStepped(ExploreCall call, const void* object) {
  if (call < kCallAtomicLoad && call != kCallYield) {
    spinChanged();
  }
  if (object == NULL || (call >= kCallAtomicLoad && call <= kCallWrite) ||
      ordersByOutcome(call)) {
    return;
  }
  weakSynchronise(object);
  if (memoryMode != kMemoryRaces) {
    return;
  }
  synchronise(object);
  if (usesObject(call) && inRun()) {
    plainAccess(object, 1, 0, callSite);
  }
}

void memoryRelease(const void* object) { happensBefore(object); }

void memoryAcquire(const void* object) { happensAfter(object); }

// What a signal's handler is ordered after: the installations of handlers
// for it.
static char signalObjects[NSIG];

void memorySignalInstalled(int number) {
  if (number > 0 && number < NSIG) {
    happensBefore(&signalObjects[number]);
  }
}

void memorySignalHandled(int number) {
  if (number > 0 && number < NSIG) {
    happensAfter(&signalObjects[number]);
  }
}

void memoryObjectWritten(const void* object, size_t size, uintptr_t site) {
  if (memoryWatched(site)) {
    plainAccess(object, size, 1, site);
  }
}

void memoryThreadCreated(int number) {
  weakThreadCreated(number);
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
  clocks[kClockThreads + number] = (Clock){0};
  clocks[2 * kClockThreads + number] = (Clock){0};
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

static Block* blockTable;
static uint32_t blocksUsed;
static Map blocks;  // {begin, 1} -> 1 + index into blockTable

static void stackFrames(uint32_t node, uint64_t* frames, uint32_t* count) {
  for (*count = 0; node != 0 && *count < kExploreRaceFrames;
       node = nodeParent[node]) {
    frames[(*count)++] = nodeSite[node];
  }
}

// The block that holds `address`: a look through all of them, made only
// for a report.
static void describeBlock(ExploreBlock* block, uintptr_t address) {
  *block = (ExploreBlock){0};
  for (uint32_t index = 0; index < blocksUsed; ++index) {
    const Block* entry = &blockTable[index];
    if (entry->size != 0 && entry->begin <= address &&
        address - entry->begin < entry->size) {
      *block = (ExploreBlock){.address = entry->begin,
                              .size = entry->size,
                              .site = entry->site,
                              .thread = entry->thread,
                              .released = entry->released};
      stackFrames(entry->stack, block->stack, &block->frames);
      return;
    }
  }
}

static void describe(ExploreAccess* access, const Cell* cell,
                     uintptr_t granule) {
  *access =
      (ExploreAccess){.address = granule + (uint64_t)__builtin_ctz(cell->mask),
                      .site = cell->site,
                      .thread = cell->thread,
                      .size = cell->size,
                      .write = cell->release ? 2 : cell->write,
                      .atomic = cell->atomic,
                      .step = cell->step};
  stackFrames(cell->stack, access->stack, &access->frames);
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

// Each pair of sites once a run, in either order, as many as the table
// holds.
static void report(const Cell* earlier, const Cell* later, uintptr_t granule) {
  for (uint32_t index = 0; index < shared->reportCount; ++index) {
    const ExploreRace* known = &shared->reports[index];
    if ((known->access[0].site == earlier->site &&
         known->access[1].site == later->site) ||
        (known->access[0].site == later->site &&
         known->access[1].site == earlier->site)) {
      return;
    }
  }
  if (shared->reportCount == kExploreMaxReports) {
    return;
  }
  ExploreRace* race = &shared->reports[shared->reportCount++];
  describe(&race->access[0], earlier, granule);
  describe(&race->access[1], later, granule);
  describeBlock(&race->block, race->access[1].address);
}

static void raced(const Cell* earlier, const Cell* later, uintptr_t granule) {
  if (meant(granule + (uintptr_t)__builtin_ctz(earlier->mask & later->mask))) {
    return;
  }
  if (policy != kRacesFail) {
    noteSite(earlier->site);
    noteSite(later->site);
    if (policy == kRacesReport) {
      report(earlier, later, granule);
    }
    return;
  }
  describe(&shared->race[0], earlier, granule);
  describe(&shared->race[1], later, granule);
  describeBlock(&shared->raceBlock, shared->race[1].address);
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

// One thread's accesses from one site between two of its synchronisations
// are one access of all their bytes.
static int sameAccess(const Cell* cell, const Cell* access) {
  return cell->thread == access->thread && cell->clock == access->clock &&
         cell->site == access->site && cell->write == access->write &&
         cell->atomic == access->atomic;
}

// An earlier access of no other bytes, ordered before a later one, is stood
// for by it: what races with the earlier one later races with the later one
// too. A read stands for reads only, an atomic access for atomic ones only.
static int standsFor(const Cell* later, const Cell* earlier, const Clock* now) {
  return ordered(earlier, now) && (earlier->mask & ~later->mask) == 0 &&
         (later->write || !earlier->write) &&
         (!later->atomic || earlier->atomic);
}

static void check(uintptr_t granule, const Cell* access) {
  Granule* record = granuleAt(granule);
  const Clock* now = &clocks[access->thread];
  const int cells =
      record->more != 0 ? kGranuleCells + kReadSetCells : kGranuleCells;
  Cell* same = NULL;
  for (int index = 0; same == NULL && index < cells; ++index) {
    Cell* cell = cellOf(record, index);
    if (cell->mask != 0 && sameAccess(cell, access)) {
      same = cell;
    }
  }
  Cell merged = *access;
  if (same != NULL) {
    merged.mask |= same->mask;
  }
  Cell* slot = NULL;
  for (int index = 0; index < cells; ++index) {
    Cell* cell = cellOf(record, index);
    if (cell->mask == 0) {
      slot = slot == NULL ? cell : slot;
      continue;
    }
    if (!ordered(cell, now) && cell->mask & access->mask &&
        (cell->write || access->write) && !(cell->atomic && access->atomic)) {
      raced(cell, access, granule);
    }
    if (cell != same && standsFor(&merged, cell, now)) {
      cell->mask = 0;
      slot = slot == NULL ? cell : slot;
    }
  }
  if (same != NULL) {
    same->mask = merged.mask;
    return;
  }
  // Every cell taken: an atomic access gives its cell up, so that many
  // threads' atomic operations on one location fit, at the cost of its
  // races with later plain accesses.
  for (int index = 0; slot == NULL && record->more != 0 && index < cells;
       ++index) {
    if (cellOf(record, index)->atomic) {
      slot = cellOf(record, index);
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

// Under --races explore, the accesses at the sites of races are points.
static int pointSite(uintptr_t site) {
  return policy != kRacesFail && pointSites.used != 0 &&
         mapLookup(&pointSites, site, 1) != NULL;
}

static void record(const void* address, size_t size, int write, int atomic,
                   uintptr_t site) {
  const int me = self();
  const uintptr_t begin = (uintptr_t)address;
  Cell cell = {.site = site,
               .clock = clocks[me].at[me],
               .stack = stackOf[me],
               .thread = (uint16_t)me,
               .size = (uint8_t)(size < 127 ? size : 127),
               .write = write != 0,
               .step = shared->eventCount,
               .atomic = atomic != 0};
  const uintptr_t end = begin + size;
  for (uintptr_t granule = begin & ~(uintptr_t)7; granule < end; granule += 8) {
    const uintptr_t from = begin > granule ? begin - granule : 0;
    const uintptr_t to = end - granule < 8 ? end - granule : 8;
    cell.mask = (uint8_t)(((1U << to) - 1U) & ~((1U << from) - 1U));
    check(granule, &cell);
  }
}

static void plainAccess(const void* address, size_t size, int write,
                        uintptr_t site) {
  if (!detecting() || size == 0) {
    return;
  }
  const int me = self();
  if ((write ? ignoredWrites[me] : ignoredReads[me]) > 0) {
    return;
  }
  if (pointSite(site)) {
    callSite = site;
    step(write ? kCallWrite : kCallRead,
         (const char*)address - ((uintptr_t)address & 7U), &kRunning);
  }
  record(address, size, write, 0, site);
}

// The compiler's numbers of the memory orders; gcc passes its lock elision
// hints in the bits above them.
enum { kRelaxed, kConsume, kAcquire, kRelease, kAcqRel, kSeqCst };

static int acquires(int order) {
  return (order & 0xFFFF) != kRelaxed && (order & 0xFFFF) != kRelease;
}

static int releases(int order) { return (order & 0xFFFF) >= kRelease; }

// Happens-before as C11 defines it for the orders the program asked for:
// `readCarried` is what the release sequence of the store the operation
// read carries to an acquire, `carried` what the store it makes leaves.
// Where every load reads the latest store both are the address's clock;
// under --model rc11 each store has its own.
static void atomicOrder(ExploreCall call, const volatile void* address,
                        size_t size, int stores, int order, uintptr_t site,
                        Clock* readCarried, Clock* carried) {
  const int me = self();
  Clock* mine = &clocks[me];
  Clock* fence = &clocks[kClockThreads + me];
  Clock* read = &clocks[2 * kClockThreads + me];
  if (call == kCallFence) {
    if (acquires(order)) {
      join(mine, read);
    }
    if (releases(order)) {
      *fence = *mine;
      ++mine->at[me];
    }
    return;
  }
  if (call != kCallAtomicStore) {
    join(acquires(order) ? mine : read, readCarried);
    if (carried != readCarried && stores) {
      *carried = *readCarried;
    }
  }
  if ((stores ? ignoredWrites[me] : ignoredReads[me]) == 0) {
    record((const void*)address, size, stores, 1, site);
  }
  if (!stores) {
    return;
  }
  // A store heads a release sequence, which the read-modify-writes after it
  // continue; a relaxed operation carries only the thread's last release
  // fence.
  const Clock* released = releases(order) ? mine : fence;
  if (call == kCallAtomicStore) {
    *carried = *released;
  } else {
    join(carried, released);
  }
  if (releases(order)) {
    ++mine->at[me];
  }
}

// Each byte's first atomic operation of the run, its address and size:
// dependence.h compares the operations of one address, so one on bytes
// that another reached from another address or with another size depends
// on every step.
static Map shapes;

static int firstShape(uintptr_t begin, size_t size) {
  int first = 1;
  for (uintptr_t byte = begin; byte < begin + size; ++byte) {
    uint32_t* shape = mapAdd(&shapes, byte, 1);
    const uint32_t mine = 1U + (uint32_t)(byte - begin) + 32U * (uint32_t)size;
    if (*shape == 0) {
      *shape = mine;
    }
    first = first && *shape == mine;
  }
  return first;
}

static uint32_t atomicEvent;

static void atomicPoint(ExploreCall call, const volatile void* address,
                        size_t size, void* expected, int order,
                        int failureOrder, uintptr_t site) {
  if (memoryMode < kMemoryAtomics || !inRun()) {
    return;
  }
  callSite = site;
  // Under --model rc11 what a load may read hangs on the seq_cst order and
  // on views carried by every atomic and fence: they keep the coarse row.
  const int bounded = !weakModel && size <= kExploreUseBytes;
  const uint32_t event =
      stepUsing(call, (const void*)address,
                (uint8_t)(bounded ? size : kExploreUseEverything), &kRunning);
  if (call != kCallFence && bounded && !firstShape((uintptr_t)address, size)) {
    stepUse(event, kExploreUseEverything);
  }
  atomicEvent = event;
  if (weakModel && call != kCallFence) {
    weakBefore(address, size);
    if (expected != NULL) {
      weakCompare(address, size, expected, failureOrder);
    }
  }
  // No other thread runs until the operation is made: the memory holds
  // what it reads, and a compare-and-exchange that will fail stores nothing.
  const int fails =
      expected != NULL && memcmp((const void*)address, expected, size) != 0;
  if (fails) {
    stepUse(event, kExploreUseReadOnly);
  }
  if (call == kCallAtomicLoad || fails) {
    spinRead(address, size);
  } else if (call != kCallFence) {
    spinChanged();
  }
  if (call == kCallFence) {
    weakFence(order);
  } else if (weakModel) {
    return;
  }
  if (memoryMode == kMemoryRaces) {
    Clock* carried = clockOf(address);
    atomicOrder(call, address, size,
                call != kCallAtomicLoad && call != kCallFence && !fails,
                fails ? failureOrder : order, site, carried, carried);
  }
}

// Under --model rc11, once the operation is made: the store a load reads,
// and the clock of the store it read and of the one it made.
static void atomicDone(ExploreCall call, const volatile void* address,
                       size_t size, void* value, int order, uintptr_t site) {
  if (!weakModel || !inRun()) {
    return;
  }
  const WeakAccess access =
      weakAtomic(call, address, size, order, value, atomicEvent);
  if (memoryMode == kMemoryRaces) {
    atomicOrder(call, address, size, call != kCallAtomicLoad, order, site,
                clockAt(address, access.read),
                clockAt(address, access.written));
  }
}

// A volatile access is a point as an atomic one is, but orders nothing:
// the race detector sees it as the plain access it is.
static void volatileAccess(const volatile void* address, size_t size, int write,
                           uintptr_t site) {
  const int point = memoryMode >= kMemoryAtomics && inRun();
  // At the site of a race, the plain access makes the point.
  if (point && !(detecting() && pointSite(site))) {
    const uintptr_t begin = (uintptr_t)address;
    callSite = site;
    step(write ? kCallWrite : kCallRead, (const char*)address - (begin & 7U),
         &kRunning);
  }
  plainAccess((const void*)address, size, write, site);
  if (point && write) {
    spinChanged();
  } else if (point) {
    spinRead(address, size < 16 ? size : 16);
  }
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

// The runtime's own code: its calls of the C library's functions are none
// of the program's accesses.
// The linker's names of where the runtime's code begins and ends.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern const char __ehdr_start[] __attribute__((visibility("hidden")));
extern const char __etext[] __attribute__((visibility("hidden")));
// NOLINTEND(bugprone-reserved-identifier)

int memoryWatched(uintptr_t site) {
  return detecting() &&
         (site < (uintptr_t)__ehdr_start || site >= (uintptr_t)__etext);
}

void memoryLibraryAccess(const void* address, size_t size, int write,
                         uintptr_t site) {
  plainAccess(address, size, write, site);
}

// A heap block given back is written, all of it: that races with every
// access no synchronisation ordered before, and with every later one, until
// the allocator hands the block out again.
void memoryReleased(void* block, uintptr_t site) {
  if (!detecting()) {
    return;
  }
  const uintptr_t begin = (uintptr_t)block;
  const size_t size = malloc_usable_size(block);
  const uint32_t* index = mapLookup(&blocks, begin, 1);
  if (index != NULL) {
    blockTable[*index - 1].released = 1;
  }
  if (!memoryWatched(site)) {
    forget(begin, begin + size);
    return;
  }
  const int me = self();
  Cell release = {.site = site,
                  .clock = clocks[me].at[me],
                  .stack = stackOf[me],
                  .thread = (uint16_t)me,
                  .size = 8,
                  .write = 1,
                  .step = shared->eventCount,
                  .release = 1};
  for (uintptr_t granule = begin & ~(uintptr_t)7; granule < begin + size;
       granule += 8) {
    release.mask = 0xFF;
    check(granule, &release);
  }
}

// A block the allocator hands out starts without a past: its last release
// was ordered before by the allocator's own locks.
void memoryAllocated(void* block, size_t size, uintptr_t site) {
  if (block == NULL || !detecting()) {
    return;
  }
  const uintptr_t begin = (uintptr_t)block;
  forget(begin, begin + malloc_usable_size(block));
  uint32_t* index = mapAdd(&blocks, begin, 1);
  if (*index == 0) {
    if (blocksUsed == kMaxBlocks) {
      return;  // a report on it names no block
    }
    if (blockTable == NULL) {
      blockTable =
          reserve((size_t)kMaxBlocks * sizeof *blockTable, "race detector");
    }
    *index = ++blocksUsed;
  }
  const int me = self();
  blockTable[*index - 1] = (Block){.begin = begin,
                                   .site = site,
                                   .size = size,
                                   .stack = stackOf[me],
                                   .thread = (uint16_t)me};
}

// The guard of a function-local static: the initialiser's release of it
// lies in libstdc++, not instrumented, but the test on the fast path is an
// acquire load of its first byte, which takes the clock that the step on
// that address left.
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
#define ATOMIC(call, address, size, expected, order, failureOrder) \
  atomicPoint(call, address, size, expected, order, failureOrder,  \
              (uintptr_t)__builtin_return_address(0))
#define ATOMIC_DONE(call, address, size, value, order) \
  atomicDone(call, address, size, value, order,        \
             (uintptr_t)__builtin_return_address(0))
#define VOLATILE(address, size, write) \
  volatileAccess(address, size, write, (uintptr_t)__builtin_return_address(0))
#define FUNCTION_ENTRY(caller) functionEntry(caller)
#define FUNCTION_EXIT() functionExit()
#define INIT() (instrumented = 1)

#include "cc/tsan_interface.h"

#define HAPPENS_BEFORE(address) happensBefore(address)
#define HAPPENS_AFTER(address) happensAfter(address)
#define BENIGN(address, size) benignRange(address, size)
#define IGNORE(reads, writes) ignoreAccesses(reads, writes)
#define NEW_MEMORY(address, size)                                            \
  (detecting()                                                               \
       ? forget((uintptr_t)(address), (uintptr_t)(address) + (size_t)(size)) \
       : (void)0)

#include "cc/annotations.h"
