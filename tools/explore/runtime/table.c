/*
 * Maps object addresses to fixed-size records. Each table has an arena, where records lie in the
 * order they were made, and a hash index of pointers into it; recordOf makes a missing record,
 * recordFind only looks. Growth replaces the index but leaves the arena in place, so a record
 * pointer stays valid. Both parts come from the region set up by tablesPrepare, or from their own
 * mmap when it is absent or too full.
 */
#include <string.h>

#include <sys/mman.h>

#include "runtime.h"

enum { kTableRecords = 1 << 20, kScratchBytes = 1 << 30 };

// The tables' memory, reserved by the server and taken in order by each
// run: a run maps nothing for them, and its tables lie where every other
// run's do.
static char* scratch;
static size_t scratchUsed;

void tablesPrepare(void) {
  void* memory = mmap(NULL, kScratchBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory != MAP_FAILED) {
    scratch = memory;
  }
}

// Gives the part not yet handed out, end exclusive. Without a region both ends are 0, an empty
// range.
void tablesUntouched(uintptr_t range[2]) {
  range[0] = (uintptr_t)(scratch + scratchUsed);
  range[1] = scratch != NULL ? (uintptr_t)(scratch + kScratchBytes) : 0;
}

static void* mapped(const RecordTable* table, size_t bytes) {
  // Rounds up to whole 4096-byte pages: 5000 becomes 8192, and 4096 stays as it is.
  bytes = (bytes + 4095) & ~(size_t)4095;
  if (scratch != NULL && kScratchBytes - scratchUsed >= bytes) {
    void* memory = scratch + scratchUsed;
    scratchUsed += bytes;
    return memory;
  }
  void* memory = mmap(NULL, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) {
    fail(kFailLimit, "no memory for the table of %s", table->name);
  }
  return memory;
}

static void unmapped(void* memory, size_t bytes) {
  // Parts of the region are not given back: unmapping one would leave a hole in it.
  if (scratch == NULL || (char*)memory < scratch ||
      (char*)memory >= scratch + kScratchBytes) {
    munmap(memory, bytes);
  }
}

static size_t slotOf(const void* address, size_t size) {
  // Dropping three bits gives 0x1000 and 0x1004 the same starting slot; probing then separates
  // them. The mask needs a size that is a power of two.
  const uintptr_t hash = ((uintptr_t)address >> 3U) * 0x9E3779B97F4A7C15ULL;
  return (size_t)(hash >> 16U) & (size - 1);
}

static const void* addressOf(const void* record) {
  const void* address = NULL;
  memcpy(&address, record, sizeof address);
  return address;
}

static void grow(RecordTable* table) {
  const size_t size = table->indexSize == 0 ? 256 : table->indexSize * 2;
  void** grown = mapped(table, size * sizeof *grown);
  for (size_t slot = 0; slot < table->indexSize; ++slot) {
    void* record = table->index[slot];
    if (record != NULL) {
      size_t at = slotOf(addressOf(record), size);
      while (grown[at] != NULL) {
        at = (at + 1) & (size - 1);
      }
      grown[at] = record;
    }
  }
  if (table->index != NULL) {
    unmapped(table->index, table->indexSize * sizeof *table->index);
  }
  table->index = grown;
  table->indexSize = size;
}

// The slot of `address`, or the empty slot where it would go.
static size_t lookUp(RecordTable* table, const void* address) {
  // Also true for an empty table (0 >= 0), which gets its first 256 slots here. With 128 of them
  // used it grows to 512, so a free slot always remains to end the probing.
  if (table->indexUsed * 2 >= table->indexSize) {
    grow(table);
  }
  size_t at = slotOf(address, table->indexSize);
  while (table->index[at] != NULL && addressOf(table->index[at]) != address) {
    at = (at + 1) & (table->indexSize - 1);
  }
  return at;
}

void* recordFind(RecordTable* table, const void* address) {
  return table->indexSize == 0 ? NULL : table->index[lookUp(table, address)];
}

void* recordOf(RecordTable* table, const void* address, int* made) {
  const size_t at = lookUp(table, address);
  *made = table->index[at] == NULL;
  if (!*made) {
    return table->index[at];
  }
  if (table->arena == NULL) {
    table->arena = mapped(table, kTableRecords * table->recordSize);
  }
  if (table->used == kTableRecords) {
    fail(kFailLimit, "more than %d %s", kTableRecords, table->name);
  }
  // The rest of the record is left as zeros, which callers rely on as the starting state.
  void* record = table->arena + table->used++ * table->recordSize;
  memcpy(record, &address, sizeof address);
  table->index[at] = record;
  ++table->indexUsed;
  return record;
}

// Goes in order of creation, which does not depend on the hash.
void recordEach(RecordTable* table, void (*visit)(void*, int), int argument) {
  for (size_t at = 0; at < table->used; ++at) {
    visit(table->arena + at * table->recordSize, argument);
  }
}
