#include <string.h>

#include <sys/mman.h>

#include "runtime.h"

int weakModel;

enum {
  kLocations = 1024,
  kLocationSlots = 4096,
  kMessages = 1 << 20,
  kArena = 1 << 27,
  kObjects = 4096,
  kObjectSlots = 8192,
  kStaleReads = 2
};

static const uint32_t kNoMessage = UINT32_MAX;

// A store's place in its location's modification order, from 1.
typedef uint32_t Stamp;

// A view: for each location, the latest store in modification order that a
// thread (or what a store carries to its acquirers) has seen.
enum { kCurrent, kAcquired, kFenced, kThreadViews };

typedef struct {
  uint8_t bytes[16];
  uint32_t previous;  // the store before it in modification order
  uint32_t view;      // in the arena, viewLength stamps
  uint32_t viewLength;
  uint32_t event;
  uint16_t thread;
  uint8_t rmw;  // it read the store before it: nothing goes between them
} Message;

typedef struct {
  uintptr_t address;
  uint32_t last;  // the latest message
  Stamp stamp;    // its stamp
  Stamp floor;    // no store before this one is read any more
  uint8_t size;
} Location;

static Location locations[kLocations];
static uint32_t locationSlots[kLocationSlots];  // 1 + location, 0 free
static uint32_t locationCount;
static Message* messages;
static uint32_t messageCount;
static Stamp* arena;
static uint32_t arenaUsed;
static Stamp* threadViews;  // [thread][kThreadViews][kLocations]
static Stamp* scView;       // what seq_cst fences and stores leave
static uintptr_t objectKeys[kObjectSlots];
static uint32_t objectSlots[kObjectSlots];  // 1 + object, 0 free
static uint32_t objectCount;
static Stamp* objectViews;
// Per thread and location, since the thread last changed anything: the
// store not the latest it read, and how often.
static Stamp* staleStamps;
static uint8_t* staleCounts;

static int on(void) { return weakModel && inRun(); }

static void* reserve(size_t bytes) {
  void* memory = mmap(NULL, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) {
    fail(kFailLimit, "no memory for the weak memory model");
  }
  return memory;
}

void weakStart(void) {
  weakModel = shared->model == kModelRc11 && memoryMode >= kMemoryAtomics;
  shared->readCount = 0;
  if (!weakModel) {
    return;
  }
  locationCount = 0;
  messageCount = 0;
  arenaUsed = 0;
  objectCount = 0;
  memset(locationSlots, 0, sizeof locationSlots);
  memset(objectSlots, 0, sizeof objectSlots);
  messages = reserve((size_t)kMessages * sizeof *messages);
  arena = reserve((size_t)kArena * sizeof *arena);
  threadViews = reserve((size_t)kExploreMaxThreads * kThreadViews * kLocations *
                        sizeof *threadViews);
  scView = reserve(kLocations * sizeof *scView);
  objectViews = reserve((size_t)kObjects * kLocations * sizeof *objectViews);
  staleStamps =
      reserve((size_t)kExploreMaxThreads * kLocations * sizeof *staleStamps);
  staleCounts =
      reserve((size_t)kExploreMaxThreads * kLocations * sizeof *staleCounts);
}

static void changed(int thread) {
  memset(staleCounts + (size_t)thread * kLocations, 0, locationCount);
}

static Stamp* viewOf(int thread, int kind) {
  return threadViews +
         ((size_t)thread * kThreadViews + (size_t)kind) * (size_t)kLocations;
}

static void join(Stamp* into, const Stamp* from, uint32_t length) {
  for (uint32_t at = 0; at < length; ++at) {
    if (from[at] > into[at]) {
      into[at] = from[at];
    }
  }
}

static size_t slotOf(uintptr_t key, size_t slots) {
  return (size_t)((key * 0x9E3779B97F4A7C15ULL) >> 20U) & (slots - 1);
}

static Stamp* objectView(const void* object) {
  size_t at = slotOf((uintptr_t)object, kObjectSlots);
  while (objectSlots[at] != 0 && objectKeys[at] != (uintptr_t)object) {
    at = (at + 1) & (kObjectSlots - 1);
  }
  if (objectSlots[at] == 0) {
    if (objectCount == kObjects) {
      fail(kFailLimit, "more than %d synchronisation objects under rc11",
           kObjects);
    }
    objectKeys[at] = (uintptr_t)object;
    objectSlots[at] = ++objectCount;
  }
  return objectViews + (size_t)(objectSlots[at] - 1) * kLocations;
}

void weakThreadCreated(int number) {
  if (on()) {
    memcpy(viewOf(number, kCurrent), viewOf(self(), kCurrent),
           locationCount * sizeof(Stamp));
  }
}

void weakSynchronise(const void* object) {
  if (on()) {
    Stamp* mine = viewOf(self(), kCurrent);
    Stamp* view = objectView(object);
    join(mine, view, locationCount);
    memcpy(view, mine, locationCount * sizeof(Stamp));
    changed(self());
  }
}

void weakRelease(const void* object) {
  if (on()) {
    join(objectView(object), viewOf(self(), kCurrent), locationCount);
  }
}

void weakAcquire(const void* object) {
  if (on()) {
    join(viewOf(self(), kCurrent), objectView(object), locationCount);
  }
}

static uint32_t append(const volatile void* address, size_t size,
                       const Stamp* view, const Message* joined,
                       uint32_t event) {
  if (messageCount == kMessages) {
    fail(kFailLimit, "more than %d atomic stores in a run under rc11",
         kMessages);
  }
  if (arenaUsed + locationCount > kArena) {
    fail(kFailLimit, "more than %d stamps of views in a run under rc11",
         kArena);
  }
  Message* message = &messages[messageCount];
  memset(message, 0, sizeof *message);
  memcpy(message->bytes, (const void*)address, size);
  message->view = arenaUsed;
  message->viewLength = locationCount;
  message->event = event;
  message->thread = (uint16_t)self();
  Stamp* copy = arena + arenaUsed;
  if (view != NULL) {
    memcpy(copy, view, locationCount * sizeof *copy);
  } else {
    memset(copy, 0, locationCount * sizeof *copy);
  }
  if (joined != NULL) {
    join(copy, arena + joined->view, joined->viewLength);
  }
  arenaUsed += locationCount;
  return messageCount++;
}

static Location* find(const volatile void* address) {
  size_t at = slotOf((uintptr_t)address, kLocationSlots);
  while (locationSlots[at] != 0) {
    Location* location = &locations[locationSlots[at] - 1];
    if (location->address == (uintptr_t)address) {
      return location;
    }
    at = (at + 1) & (kLocationSlots - 1);
  }
  if (locationCount == kLocations) {
    fail(kFailLimit, "more than %d atomic locations under rc11", kLocations);
  }
  locationSlots[at] = locationCount + 1;
  Location* location = &locations[locationCount++];
  *location = (Location){.address = (uintptr_t)address, .last = kNoMessage};
  return location;
}

// The memory holds the latest store's value: when it holds another, a plain
// write or code the runtime does not see changed it, and what was stored
// before is gone for every thread.
void weakBefore(const volatile void* address, size_t size) {
  if (!on()) {
    return;
  }
  Location* location = find(address);
  if (location->last != kNoMessage && location->size == size &&
      memcmp(messages[location->last].bytes, (const void*)address, size) == 0) {
    return;
  }
  const uint32_t index =
      append(address, size, NULL, NULL, VESK_EXPLORE_INITIAL_STORE);
  messages[index].previous = location->last;
  location->last = index;
  location->size = (uint8_t)size;
  location->floor = ++location->stamp;
}

static int acquires(int order) {
  return (order & 0xFFFF) != __ATOMIC_RELAXED &&
         (order & 0xFFFF) != __ATOMIC_RELEASE;
}

static int releases(int order) {
  return (order & 0xFFFF) == __ATOMIC_RELEASE ||
         (order & 0xFFFF) == __ATOMIC_ACQ_REL ||
         (order & 0xFFFF) == __ATOMIC_SEQ_CST;
}

static int sequential(int order) {
  return (order & 0xFFFF) == __ATOMIC_SEQ_CST;
}

static void readMessage(int me, const Message* message, int order) {
  join(viewOf(me, acquires(order) ? kCurrent : kAcquired),
       arena + message->view, message->viewLength);
}

// The oldest store in modification order that `me` may read at `location`.
static Stamp readBound(int me, const Location* location, int order) {
  const uint32_t at = (uint32_t)(location - locations);
  const Stamp seen = viewOf(me, kCurrent)[at];
  Stamp bound = seen > location->floor ? seen : location->floor;
  if (sequential(order) && scView[at] > bound) {
    bound = scView[at];
  }
  // A thread that reads a store not the latest again and again, changing
  // nothing, waits for a newer one: past kStaleReads it reads one. A run
  // where it waits longer repeats what it did, and without the bound a
  // spin's reads would make dfs go on for ever.
  const size_t stale = (size_t)me * kLocations + at;
  if (staleCounts[stale] >= kStaleReads && staleStamps[stale] >= bound) {
    bound = staleStamps[stale] + 1;
  }
  return bound;
}

// The stores newer than the one the compare-and-exchange being made reads,
// failing; -1: none decided, it reads the latest.
static int64_t compared = -1;

void weakCompare(const volatile void* address, size_t size, void* expected,
                 int failureOrder) {
  if (!on()) {
    return;
  }
  const Location* location = find(address);
  const Stamp bound = readBound(self(), location, failureOrder);
  const Message* latest = &messages[location->last];
  const int succeeds = memcmp(latest->bytes, expected, size) == 0;
  uint32_t options = 1;
  uint32_t index = latest->previous;
  for (Stamp at = location->stamp - 1; at >= bound;
       index = messages[index].previous, --at) {
    options += memcmp(messages[index].bytes, expected, size) != 0;
  }
  uint32_t left = options > 1 ? (uint32_t)decideRead((int)options) : 0;
  compared = succeeds ? -1 : 0;
  if (left == 0) {
    return;
  }
  index = latest->previous;
  for (compared = 1;; index = messages[index].previous, ++compared) {
    if (memcmp(messages[index].bytes, expected, size) != 0 && --left == 0) {
      break;
    }
  }
  // Expecting the latest's value, the operation would succeed: expecting
  // the older one's, it fails, as reading that one.
  if (succeeds) {
    memcpy(expected, messages[index].bytes, size);
  }
}

static void record(const ExploreRead* entry) {
  const uint32_t count = shared->readCount;
  if (count < kExploreMaxEvents) {
    shared->reads[count] = *entry;
    shared->readCount = count + 1;
  }
}

// A store goes in at `position` of location `at`: every view that has seen
// the store there or a later one has seen the one after it.
static void shift(uint32_t at, Stamp position) {
  for (uint32_t index = 0; index < messageCount; ++index) {
    if (at < messages[index].viewLength) {
      Stamp* stamp = arena + messages[index].view + at;
      *stamp += *stamp >= position;
    }
  }
  for (int thread = 0; thread < threadCount; ++thread) {
    for (int kind = 0; kind < kThreadViews; ++kind) {
      Stamp* stamp = viewOf(thread, kind) + at;
      *stamp += *stamp >= position;
    }
    Stamp* stale = staleStamps + (size_t)thread * kLocations + at;
    *stale += *stale >= position;
  }
  for (uint32_t object = 0; object < objectCount; ++object) {
    Stamp* stamp = objectViews + (size_t)object * kLocations + at;
    *stamp += *stamp >= position;
  }
  scView[at] += scView[at] >= position;
}

// Where a store goes in modification order: after every store the thread
// has seen there (what happens before it among them) and, seq_cst, after
// the seq_cst stores; never between a read-modify-write and the store it
// read. Option 0 is last. Gives the message the store goes before
// (kNoMessage: last) and its position.
static uint32_t place(const Location* location, Stamp bound, Stamp* position,
                      uint32_t event) {
  uint32_t options = 1;
  for (uint32_t index = location->last, at = location->stamp; at > bound;
       index = messages[index].previous, --at) {
    options += !messages[index].rmw;
  }
  uint32_t left = options > 1 ? (uint32_t)decideRead((int)options) : 0;
  *position = location->stamp + 1;
  if (left == 0) {
    return kNoMessage;
  }
  uint32_t index = location->last;
  for (Stamp at = location->stamp;; index = messages[index].previous, --at) {
    if (!messages[index].rmw && --left == 0) {
      *position = at;
      break;
    }
  }
  record(&(ExploreRead){.event = event,
                        .store = event,
                        .newer = location->stamp + 1 - *position,
                        .storeThread = (uint16_t)self(),
                        .placed = 1});
  return index;
}

WeakAccess weakAtomic(ExploreCall call, const volatile void* address,
                      size_t size, int order, void* value, uint32_t event) {
  WeakAccess access = {0, 0};
  if (!on()) {
    return access;
  }
  const int me = self();
  Location* location = find(address);
  const uint32_t at = (uint32_t)(location - locations);
  Stamp* mine = viewOf(me, kCurrent);
  if (call == kCallAtomicLoad) {
    const size_t stale = (size_t)me * kLocations + at;
    uint32_t newer = 0;
    if (compared >= 0) {
      newer = (uint32_t)compared;
      compared = -1;
    } else if (value != NULL) {
      const uint32_t options =
          location->stamp - readBound(me, location, order) + 1;
      newer = options > 1 ? (uint32_t)decideRead((int)options) : 0;
    }
    uint32_t index = location->last;
    for (uint32_t step = 0; step < newer; ++step) {
      index = messages[index].previous;
    }
    const Message* message = &messages[index];
    if (value != NULL) {
      memcpy(value, message->bytes, size);
    }
    const Stamp stamp = location->stamp - newer;
    if (stamp > mine[at]) {
      mine[at] = stamp;
    }
    if (newer != 0) {
      staleCounts[stale] =
          staleStamps[stale] == stamp ? staleCounts[stale] + 1 : 1;
      staleStamps[stale] = stamp;
    }
    readMessage(me, message, order);
    access.read = index + 1;
    ExploreRead entry = {.event = event,
                         .store = message->event,
                         .newer = newer,
                         .storeThread = message->thread};
    memcpy(&entry.value, message->bytes, size < 8 ? size : 8);
    record(&entry);
    return access;
  }
  const Message* read = NULL;
  uint32_t before = kNoMessage;
  Stamp position = location->stamp + 1;
  if (call == kCallAtomicRmw) {
    read = &messages[location->last];
    access.read = location->last + 1;
    readMessage(me, read, order);
  } else {
    Stamp bound = mine[at] > location->floor ? mine[at] : location->floor;
    if (sequential(order) && scView[at] > bound) {
      bound = scView[at];
    }
    before = place(location, bound, &position, event);
  }
  if (before != kNoMessage) {
    shift(at, position);
  }
  ++location->stamp;
  mine[at] = position;
  changed(me);
  const Stamp* carried = releases(order) ? mine : viewOf(me, kFenced);
  const uint32_t index = append(address, size, carried, read, event);
  messages[index].rmw = read != NULL;
  access.written = index + 1;
  if (before == kNoMessage) {
    messages[index].previous = location->last;
    location->last = index;
  } else {
    messages[index].previous = messages[before].previous;
    messages[before].previous = index;
    memcpy((void*)address, messages[location->last].bytes, size);
  }
  if (sequential(order)) {
    scView[at] = position;
  }
  return access;
}

void weakFence(int order) {
  if (!on()) {
    return;
  }
  const int me = self();
  Stamp* mine = viewOf(me, kCurrent);
  if (acquires(order)) {
    join(mine, viewOf(me, kAcquired), locationCount);
  }
  if (sequential(order)) {
    join(mine, scView, locationCount);
    memcpy(scView, mine, locationCount * sizeof *scView);
  }
  if (releases(order)) {
    memcpy(viewOf(me, kFenced), mine, locationCount * sizeof *mine);
  }
}
