#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "runtime.h"

// glibc's since 2.35: where the calling thread's rseq area lies from its
// thread pointer, and its size.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern const ptrdiff_t __rseq_offset __attribute__((weak));
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern const unsigned int __rseq_size __attribute__((weak));

enum {
  kPage = 4096,
  kMaxAreas = 2048,
  kMaxRegions = 1024,
  kMaxFds = 64,
  kMostFds = 1024,  // the descriptors looked at
  kMaxShared = 64,
  kPathBytes = 128,
  kRefusalBytes = 256,
  // The most of the program's shared memory made before main the server
  // keeps a copy of.
  kSharedBytes = 64 << 20,
  kMapsBytes = 1 << 20,
  kStackBytes = 256 << 10,
  kResidencyBytes = 64 << 10,
  // Anonymous writable areas up to this size, and those of files, are copied
  // back whole; larger ones page by page, as they were resident.
  kWholeBytes = 16 << 10,
  kStateBytes = 256 << 20,
  kWaitAloneMs = 200,
  kUntouched = 3
};

// A line of /proc/self/maps.
typedef struct {
  uintptr_t start;
  uintptr_t end;
  uint64_t offset;
  uint64_t inode;
  uint32_t device;
  uint32_t path;  // in the text last read, as an offset
  char perms[4];
} Area;

// A writable private area of the snapshot. A whole one has its bytes at
// `saved`; a sparse one keeps the pages set in `kept`: those at `saved`
// when the snapshot was taken, in order, and those the runs first touched,
// which were zero (anonymous) then.
typedef struct {
  uintptr_t start;
  uintptr_t end;
  int whole;
  char* saved;
  uint8_t* kept;         // a bit a page
  uint32_t* savedPages;  // page numbers of `saved`, sparse only
  uint32_t savedCount;
  uint32_t* zeroPages;
  uint32_t zeroCount;
  uint32_t zeroCapacity;
} Region;

typedef struct {
  int fd;
  dev_t device;
  ino_t inode;
} OpenFile;

// A writable shared mapping made before main, and its contents then: put
// back when anonymous, else (a file's) only compared.
typedef struct {
  char* start;
  size_t bytes;
  int anonymous;
  char* saved;
  char path[kPathBytes];
} SharedArea;

// A descriptor open at main: its offset; for the end of a pipe or socket
// that reads, the bytes it held; for an eventfd or epoll set, a digest of
// its count or set.
enum { kKeptOffset, kKeptQueue, kKeptState };
typedef struct {
  int fd;
  int kind;
  off_t offset;
  int queued;
  uint64_t digest;
} KeptFile;

// In a shared mapping, so that it is part of no snapshot and outlives the
// restores. Set up by the server, with what the program made before main
// that the runs share with it; each run process takes its own snapshot.
typedef struct {
  ucontext_t resume;    // the run process at its start
  ucontext_t restorer;  // on restoreStack
  int taken;            // this process has its snapshot
  int usable;           // and it holds all the process's state
  uintptr_t brk;
  mode_t mask;          // of file modes
  uint64_t totalPages;  // the size of all mappings
  // The runtime's own memory that the last run did not touch: no page of it
  // to look for.
  uintptr_t untouched[kUntouched][2];
  cpu_set_t cpus;
  int areaCount;
  Area areas[kMaxAreas];
  int regionCount;
  Region regions[kMaxRegions];
  int fdCount;
  OpenFile fds[kMaxFds];
  int sharedCount;
  SharedArea sharedAreas[kMaxShared];
  int keptCount;
  KeptFile kept[kMostFds];
  size_t pristineUsed;  // of the arena, by the copies of sharedAreas
  // Room for the restore, which must not grow the runtime's own memory.
  Area now[kMaxAreas];
  uintptr_t extra[kMaxAreas][2];
  uint64_t covered[kMaxAreas];
  char maps[kMapsBytes];
  unsigned char residency[kResidencyBytes];
  char* arena;  // what follows, handed out in order
  size_t arenaUsed;
  size_t arenaSize;
} ReuseState;

static ReuseState* state;

static char* restoreStack;
// What of the state at main could not be put back for the next run.
static char refusal[kRefusalBytes];
// The descriptors open before the program's own constructors ran, a bit
// each: inherited, or a library's.
static uint8_t inherited[kMostFds / 8];
static void takePristine(void);
static void putBackPristine(void);
static int runTouched;  // the run changed what no restore puts back
static int areasTouched;
static int exitCodeKnown;
static int exitCode;

void reuseNoteInherited(void) {
  for (int fd = 0; fd < kMostFds; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) {
      inherited[fd / 8] |= (uint8_t)(1U << (fd % 8));
    }
  }
}

void reusePrepare(void) {
  char* memory = mmap(NULL, kStateBytes, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) {
    return;
  }
  state = (ReuseState*)memory;
  const size_t header = (sizeof(ReuseState) + kPage - 1) & ~(size_t)(kPage - 1);
  restoreStack = memory + header;
  state->arena = memory + header + kStackBytes;
  state->arenaSize = kStateBytes - header - kStackBytes;
  takePristine();
  state->pristineUsed = state->arenaUsed;
}

void reuseNewProcess(void) {
  if (state != NULL) {
    state->taken = 0;
    state->usable = 0;
    putBackPristine();
  }
}

void reuseRefuseUnrestored(void) {
  if (refusal[0] != '\0') {
    reuseTouched();
    fail(kFailUnseen, "%s", refusal);
  }
}

void reuseTouched(void) { runTouched = 1; }

static unsigned fdsGiven;

static unsigned fdBit(int fd) {
  switch (fd) {
    case kExploreFdRequest:
      return 1;
    case kExploreFdReply:
      return 2;
    case kReuseFdStatm:
      return 4;
    default:
      return 0;
  }
}

int reuseOwnsFd(int fd) {
  return exploring && !shared->freshProcesses && (fdBit(fd) & ~fdsGiven) != 0;
}

void reuseGiveFd(int fd) {
  fdsGiven |= fdBit(fd);
  runTouched = 1;
}

void reuseAreasTouched(void) { areasTouched = 1; }

void reuseExitCode(int code) {
  // exit called again from one of its handlers runs the rest of them and
  // ends the process with its own status, as in glibc.
  exitCode = code;
  exitCodeKnown = 1;
}

// An address read from the kernel, as a pointer.
static char* at(uintptr_t address) {
  char* pointer = NULL;
  memcpy(&pointer, &address, sizeof pointer);
  return pointer;
}

static void* take(size_t bytes) {
  bytes = (bytes + 15) & ~(size_t)15;
  if (state->arenaSize - state->arenaUsed < bytes) {
    return NULL;
  }
  void* memory = state->arena + state->arenaUsed;
  state->arenaUsed += bytes;
  return memory;
}

// ---- areas --------------------------------------------------------------

static const char* hexField(const char* text, uint64_t* value) {
  uint64_t result = 0;
  for (;; ++text) {
    const char c = *text;
    if (c >= '0' && c <= '9') {
      result = result * 16 + (uint64_t)(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      result = result * 16 + (uint64_t)(c - 'a' + 10);
    } else {
      break;
    }
  }
  *value = result;
  return text;
}

static const char* decimalField(const char* text, uint64_t* value) {
  uint64_t result = 0;
  while (*text >= '0' && *text <= '9') {
    result = result * 10 + (uint64_t)(*text++ - '0');
  }
  *value = result;
  return text;
}

// The process's areas into `areas`; their count, or -1.
static int readAreas(Area* areas, int most) {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  size_t length = 0;
  for (;;) {
    const ssize_t got = read(fd, state->maps + length, kMapsBytes - 1 - length);
    if (got <= 0) {
      break;
    }
    length += (size_t)got;
  }
  close(fd);
  if (length == 0 || length >= kMapsBytes - 1) {
    return -1;
  }
  state->maps[length] = '\0';
  int count = 0;
  for (const char* line = state->maps; *line != '\0';) {
    if (count == most) {
      return -1;
    }
    Area* area = &areas[count++];
    uint64_t value = 0;
    const char* at = hexField(line, &value);
    area->start = (uintptr_t)value;
    at = hexField(at + 1, &value);
    area->end = (uintptr_t)value;
    memcpy(area->perms, at + 1, 4);
    at = hexField(at + 6, &area->offset);
    uint64_t major = 0;
    uint64_t minor = 0;
    at = hexField(at + 1, &major);
    at = hexField(at + 1, &minor);
    area->device = (uint32_t)(major << 20U | minor);
    at = decimalField(at + 1, &area->inode);
    while (*at == ' ') {
      ++at;
    }
    area->path = (uint32_t)(at - state->maps);
    const char* end = strchr(at, '\n');
    line = end != NULL ? end + 1 : at + strlen(at);
  }
  return count;
}

// The size of all mappings, in pages, from /proc/self/statm kept open.
static uint64_t totalPages(void) {
  char text[128];
  const ssize_t got = pread(kReuseFdStatm, text, sizeof text - 1, 0);
  if (got <= 0) {
    return 0;
  }
  text[got] = '\0';
  uint64_t pages = 0;
  decimalField(text, &pages);
  return pages;
}

static int sameKind(const Area* a, const Area* b, uintptr_t at) {
  if (memcmp(a->perms, b->perms, 4) != 0 || a->inode != b->inode ||
      a->device != b->device) {
    return 0;
  }
  return a->inode == 0 ||
         a->offset + (at - a->start) == b->offset + (at - b->start);
}

static int anonymousPrivate(const Area* area) {
  return area->inode == 0 && area->perms[3] == 'p';
}

// Unmaps what the run mapped anew; 0 when the areas of the snapshot are not
// all there as they were.
static int areasAsTaken(void) {
  Area* now = state->now;
  uintptr_t(*extra)[2] = state->extra;
  uint64_t* covered = state->covered;
  const int count = readAreas(now, kMaxAreas);
  if (count < 0) {
    return 0;
  }
  memset(covered, 0, sizeof covered[0] * (size_t)state->areaCount);
  int extras = 0;
  int first = 0;  // the first snapshot area that may still overlap
  for (int index = 0; index < count; ++index) {
    const Area* area = &now[index];
    uintptr_t from = area->start;
    while (first < state->areaCount && state->areas[first].end <= area->start) {
      ++first;
    }
    for (int old = first;
         old < state->areaCount && state->areas[old].start < area->end; ++old) {
      const Area* taken = &state->areas[old];
      const uintptr_t low =
          taken->start > area->start ? taken->start : area->start;
      const uintptr_t high = taken->end < area->end ? taken->end : area->end;
      if (!sameKind(area, taken, low)) {
        return 0;
      }
      if (low > from) {
        extra[extras][0] = from;
        extra[extras][1] = low;
        if (!anonymousPrivate(area) || ++extras == kMaxAreas) {
          return 0;
        }
      }
      covered[old] += high - low;
      from = high;
    }
    if (from < area->end) {
      extra[extras][0] = from;
      extra[extras][1] = area->end;
      if (!anonymousPrivate(area) || ++extras == kMaxAreas) {
        return 0;
      }
    }
  }
  for (int old = 0; old < state->areaCount; ++old) {
    if (covered[old] != state->areas[old].end - state->areas[old].start) {
      return 0;
    }
  }
  for (int index = 0; index < extras; ++index) {
    if (munmap(at(extra[index][0]), extra[index][1] - extra[index][0]) != 0) {
      return 0;
    }
  }
  return 1;
}

// ---- what the runs share with the server ---------------------------------

static void pathOf(const Area* area, char* path) {
  const char* text = state->maps + area->path;
  size_t length = 0;
  while (text[length] != '\n' && text[length] != '\0' &&
         length + 1 < kPathBytes) {
    ++length;
  }
  memcpy(path, text, length);
  path[length] = '\0';
}

static void refuse(const char* first, const char* second, const char* third) {
  if (refusal[0] == '\0') {
    snprintf(refusal, sizeof refusal, "%s%s%s", first, second, third);
  }
}

// A digest of what /proc says of an eventfd's count or an epoll set's
// descriptors; 0 for another kind.
static uint64_t stateDigest(int fd) {
  char path[48];
  char kind[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const ssize_t named = readlink(path, kind, sizeof kind - 1);
  kind[named > 0 ? named : 0] = '\0';
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const int info = strcmp(kind, "anon_inode:[eventfd]") == 0 ||
                           strcmp(kind, "anon_inode:[eventpoll]") == 0
                       ? open(path, O_RDONLY | O_CLOEXEC)
                       : -1;
  if (info < 0) {
    return 0;
  }
  size_t length = 0;
  for (;;) {
    const ssize_t got =
        read(info, state->maps + length, kMapsBytes - 1 - length);
    if (got <= 0) {
      break;
    }
    length += (size_t)got;
  }
  close(info);
  state->maps[length] = '\0';
  uint64_t digest = 14695981039346656037ULL;
  for (const char* line = state->maps; *line != '\0';) {
    const char* end = strchr(line, '\n');
    const size_t bytes = end != NULL ? (size_t)(end - line) : strlen(line);
    if (strncmp(line, "eventfd-count:", 14) == 0 ||
        strncmp(line, "tfd:", 4) == 0) {
      for (size_t index = 0; index <= bytes; ++index) {
        digest = (digest ^ (uint8_t)line[index]) * 1099511628211ULL;
      }
    }
    line += end != NULL ? bytes + 1 : bytes;
  }
  return digest;
}

static int given(int fd) { return (int)((inherited[fd / 8] >> (fd % 8)) & 1U); }

// What of descriptor `file->fd` a run could change and a restore put back
// or see changed; 0 if nothing.
static int keepFile(KeptFile* file, const struct stat* status) {
  // A pipe or socket the program was given may be another process's too,
  // which reads and writes it between runs; the end that only writes may
  // be read by another.
  if (S_ISFIFO(status->st_mode) || S_ISSOCK(status->st_mode)) {
    file->kind = kKeptQueue;
    return !given(file->fd) &&
           (fcntl(file->fd, F_GETFL) & O_ACCMODE) != O_WRONLY &&
           ioctl(file->fd, FIONREAD, &file->queued) == 0;
  }
  // An eventfd, epoll set, timer and their kin have no type of file.
  if ((status->st_mode & S_IFMT) == 0) {
    file->kind = kKeptState;
    file->digest = given(file->fd) ? 0 : stateDigest(file->fd);
    return file->digest != 0;
  }
  file->kind = kKeptOffset;
  file->offset = lseek(file->fd, 0, SEEK_CUR);
  return file->offset >= 0;
}

// The shared mappings and descriptors the program made before main, less
// the runtime's own.
static void takePristine(void) {
  const int count = readAreas(state->areas, kMaxAreas);
  if (count < 0) {
    refuse("the mappings at main cannot be read", "", "");
    return;
  }
  for (int index = 0; index < count; ++index) {
    const Area* area = &state->areas[index];
    char* start = at(area->start);
    if (area->perms[3] != 's' || area->perms[1] != 'w' ||
        start == (char*)shared || start == (char*)state) {
      continue;
    }
    char path[kPathBytes];
    pathOf(area, path);
    const size_t bytes = area->end - area->start;
    char* saved = state->sharedCount < kMaxShared && area->perms[0] == 'r' &&
                          bytes <= kSharedBytes - state->arenaUsed
                      ? take(bytes)
                      : NULL;
    if (saved == NULL) {
      refuse(
          "more shared memory was mapped before main than vesk-explore "
          "keeps a copy of (64 mappings, 64 MiB): ",
          path, "");
      return;
    }
    SharedArea* kept = &state->sharedAreas[state->sharedCount];
    memcpy(kept->path, path, sizeof path);
    kept->start = start;
    kept->bytes = bytes;
    kept->anonymous = strcmp(path, "/dev/zero (deleted)") == 0;
    kept->saved = saved;
    memcpy(kept->saved, start, kept->bytes);
    ++state->sharedCount;
  }
  for (int fd = 0; fd < kMostFds; ++fd) {
    struct stat status;
    if (fd == STDOUT_FILENO || fd == STDERR_FILENO ||
        (fd >= kExploreFdRequest && fd <= kReuseFdStatm) ||
        fstat(fd, &status) != 0) {
      continue;
    }
    KeptFile file = {.fd = fd};
    if (keepFile(&file, &status)) {
      state->kept[state->keptCount++] = file;
    }
  }
}

static void putBackPristine(void) {
  for (int index = 0; index < state->sharedCount; ++index) {
    const SharedArea* area = &state->sharedAreas[index];
    if (area->anonymous) {
      memcpy(area->start, area->saved, area->bytes);
    } else if (memcmp(area->start, area->saved, area->bytes) != 0) {
      refuse("a run wrote into a file's shared mapping made before main (",
             area->path, "): vesk-explore cannot put the file back");
    }
  }
  for (int index = 0; index < state->keptCount; ++index) {
    const KeptFile* file = &state->kept[index];
    int queued = 0;
    char number[16];
    snprintf(number, sizeof number, "%d", file->fd);
    if (file->kind == kKeptOffset) {
      lseek(file->fd, file->offset, SEEK_SET);
    } else if (file->kind == kKeptQueue &&
               (ioctl(file->fd, FIONREAD, &queued) != 0 ||
                queued != file->queued)) {
      refuse("a run read or wrote descriptor ", number,
             ", a pipe or socket made before main: vesk-explore cannot put "
             "back its data");
    } else if (file->kind == kKeptState &&
               stateDigest(file->fd) != file->digest) {
      refuse("a run changed descriptor ", number,
             ", an eventfd or epoll set made before main: vesk-explore "
             "cannot put it back");
    }
  }
}

// ---- memory -------------------------------------------------------------

static int bitSet(const uint8_t* bits, uint32_t page) {
  return (int)((bits[page / 8] >> (page % 8)) & 1U);
}

static void setBit(uint8_t* bits, uint32_t page) {
  bits[page / 8] |= (uint8_t)(1U << (page % 8));
}

// Calls `visit` for each resident page of [start, end), by page number.
static int eachResident(uintptr_t start, uintptr_t end,
                        int (*visit)(Region*, uint32_t), Region* region) {
  const uintptr_t chunk = (uintptr_t)kResidencyBytes * kPage;
  for (uintptr_t from = start; from < end; from += chunk) {
    const uintptr_t to = end - from < chunk ? end : from + chunk;
    if (mincore(at(from), to - from, state->residency) != 0) {
      return 0;
    }
    const size_t pages = (to - from) / kPage;
    for (size_t page = 0; page < pages; ++page) {
      if (page % 8 == 0 && pages - page >= 8) {
        uint64_t eight = 0;
        memcpy(&eight, &state->residency[page], sizeof eight);
        if ((eight & 0x0101010101010101ULL) == 0) {
          page += 7;
          continue;
        }
      }
      if ((state->residency[page] & 1U) != 0 &&
          !visit(region, (uint32_t)((from - start) / kPage + page))) {
        return 0;
      }
    }
  }
  return 1;
}

static int countPage(Region* region, uint32_t page) {
  (void)page;
  ++region->savedCount;
  return 1;
}

static int savePage(Region* region, uint32_t page) {
  region->savedPages[region->savedCount] = page;
  memcpy(region->saved + (size_t)region->savedCount * kPage,
         at(region->start) + (size_t)page * kPage, kPage);
  ++region->savedCount;
  setBit(region->kept, page);
  return 1;
}

static int saveRegion(Region* region) {
  const size_t bytes = region->end - region->start;
  const size_t pages = bytes / kPage;
  if (region->whole) {
    region->saved = take(bytes);
    if (region->saved == NULL) {
      return 0;
    }
    memcpy(region->saved, at(region->start), bytes);
    return 1;
  }
  region->kept = take((pages + 7) / 8);
  if (region->kept == NULL) {
    return 0;
  }
  memset(region->kept, 0, (pages + 7) / 8);
  region->savedCount = 0;
  if (!eachResident(region->start, region->end, countPage, region)) {
    return 0;
  }
  const uint32_t count = region->savedCount;
  region->savedPages = take(sizeof(uint32_t) * count);
  region->saved = take((size_t)count * kPage);
  if (count != 0 && (region->savedPages == NULL || region->saved == NULL)) {
    return 0;
  }
  region->savedCount = 0;
  return eachResident(region->start, region->end, savePage, region) &&
         region->savedCount == count;
}

static int takeSnapshot(void) {
  state->arenaUsed = state->pristineUsed;
  state->areaCount = readAreas(state->areas, kMaxAreas);
  if (state->areaCount < 0) {
    return 0;
  }
  state->regionCount = 0;
  for (int index = 0; index < state->areaCount; ++index) {
    const Area* area = &state->areas[index];
    if (area->perms[1] != 'w' || area->perms[3] != 'p') {
      continue;
    }
    if (area->perms[0] != 'r' || state->regionCount == kMaxRegions) {
      return 0;
    }
    Region* region = &state->regions[state->regionCount++];
    memset(region, 0, sizeof *region);
    region->start = area->start;
    region->end = area->end;
    region->whole = area->end - area->start <= kWholeBytes || area->inode != 0;
    if (!saveRegion(region)) {
      return 0;
    }
  }
  state->brk = (uintptr_t)real.syscall(SYS_brk, 0);
  state->mask = umask(0);
  umask(state->mask);
  state->totalPages = totalPages();
  if (state->totalPages == 0 ||
      sched_getaffinity(0, sizeof state->cpus, &state->cpus) != 0) {
    return 0;
  }
  state->fdCount = 0;
  for (int fd = 0; fd < kMostFds; ++fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) {
      continue;
    }
    if (state->fdCount == kMaxFds) {
      return 0;
    }
    state->fds[state->fdCount++] =
        (OpenFile){.fd = fd, .device = status.st_dev, .inode = status.st_ino};
  }
  return 1;
}

static int keepZeroPage(Region* region, uint32_t page) {
  if (bitSet(region->kept, page)) {
    return 1;
  }
  if (region->zeroCount == region->zeroCapacity) {
    const uint32_t capacity =
        region->zeroCapacity == 0 ? 64 : region->zeroCapacity * 2;
    uint32_t* grown = take(sizeof(uint32_t) * capacity);
    if (grown == NULL) {
      return 0;
    }
    if (region->zeroCount != 0) {
      memcpy(grown, region->zeroPages, sizeof(uint32_t) * region->zeroCount);
    }
    region->zeroPages = grown;
    region->zeroCapacity = capacity;
  }
  region->zeroPages[region->zeroCount++] = page;
  setBit(region->kept, page);
  memset(at(region->start) + (size_t)page * kPage, 0, kPage);
  return 1;
}

// Keeps the pages of `region` from `from` on that the run touched first,
// passing over the runtime's memory it did not touch.
static int scanTouched(Region* region, uintptr_t from) {
  if (from >= region->end) {
    return 1;
  }
  for (int index = 0; index < kUntouched; ++index) {
    const uintptr_t* range = state->untouched[index];
    if (range[0] < region->end && range[1] > from && range[1] > range[0]) {
      const uintptr_t low = range[0] > from ? range[0] : from;
      const uintptr_t high = range[1] < region->end ? range[1] : region->end;
      return eachResident(from, low, keepZeroPage, region) &&
             scanTouched(region, high);
    }
  }
  return eachResident(from, region->end, keepZeroPage, region);
}

static int restoreRegion(Region* region) {
  char* base = at(region->start);
  if (region->whole) {
    memcpy(base, region->saved, region->end - region->start);
    return 1;
  }
  for (uint32_t index = 0; index < region->savedCount; ++index) {
    memcpy(base + (size_t)region->savedPages[index] * kPage,
           region->saved + (size_t)index * kPage, kPage);
  }
  for (uint32_t index = 0; index < region->zeroCount; ++index) {
    memset(base + (size_t)region->zeroPages[index] * kPage, 0, kPage);
  }
  // Pages the run touched first: zero when the snapshot was taken, and kept
  // so, resident, for the next runs.
  return scanTouched(region, region->start);
}

static int restoreAreas(void) {
  const uintptr_t brk = (uintptr_t)real.syscall(SYS_brk, 0);
  if (brk != state->brk &&
      (uintptr_t)real.syscall(SYS_brk, state->brk) != state->brk) {
    return 0;
  }
  // A change of mappings that their total size does not show is made by a
  // call the runtime sees, or it leaves an area of the snapshot unmapped,
  // which the restore then finds.
  return (!areasTouched && totalPages() == state->totalPages) || areasAsTaken();
}

static int restoreMemory(void) {
  // The kernel writes the thread's rseq area as it runs: left as it is now.
  const int hasRseq = &__rseq_offset != NULL && &__rseq_size != NULL;
  char* rseq = at(pthread_self()) + (hasRseq ? __rseq_offset : 0);
  char rseqNow[64];
  const size_t rseqSize =
      hasRseq && __rseq_size <= sizeof rseqNow ? __rseq_size : 0;
  memcpy(rseqNow, rseq, rseqSize);
  for (int index = 0; index < state->regionCount; ++index) {
    if (!restoreRegion(&state->regions[index])) {
      return 0;
    }
  }
  memcpy(rseq, rseqNow, rseqSize);
  return 1;
}

static int filesAsTaken(void) {
  int from = 0;
  for (int index = 0; index < state->fdCount; ++index) {
    const OpenFile* file = &state->fds[index];
    if (file->fd > from &&
        close_range((unsigned)from, (unsigned)file->fd - 1, 0) != 0) {
      return 0;
    }
    from = file->fd + 1;
    struct stat status;
    if (fstat(file->fd, &status) != 0 || status.st_dev != file->device ||
        status.st_ino != file->inode) {
      return 0;
    }
  }
  return close_range((unsigned)from, ~0U, 0) == 0;
}

static void restoreAndResume(void) {
  sigset_t pending;
  if (!restoreAreas() || !restoreMemory() || !filesAsTaken() ||
      sigpending(&pending) != 0 || !sigisemptyset(&pending) ||
      real.syscall(SYS_sched_setaffinity, 0, sizeof state->cpus,
                   &state->cpus) != 0) {
    _exit(0);
  }
  umask(state->mask);
  real.syscall(SYS_alarm, 0);
  putBackPristine();
  setcontext(&state->resume);
  _exit(0);
}

// ---- the run process's start and end -------------------------------------

int reuseStart(void) {
  if (state == NULL) {
    return 0;
  }
  getcontext(&state->resume);
  if (state->taken) {
    return 1;
  }
  state->taken = 1;
  // What the server did before, its runs start without.
  areasTouched = 0;
  runTouched = 0;
  exitCodeKnown = 0;
  const int statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (statm < 0) {
    return 0;
  }
  const int kept = dup3(statm, kReuseFdStatm, O_CLOEXEC);
  close(statm);
  state->usable = kept == kReuseFdStatm && takeSnapshot();
  return 0;
}

// The run process has no child, nor one that ended unwaited for.
static int childless(void) {
  siginfo_t info;
  return waitid(P_ALL, 0, &info,
                WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0 &&
         errno == ECHILD;
}

// Waits, a bounded time, for the run's other threads to be gone.
static int waitAlone(void) {
  for (int spin = 0; spin < 64; ++spin) {
    if (threadAlone()) {
      return 1;
    }
    real.schedYield();
  }
  for (int waited = 0; waited < kWaitAloneMs * 10; ++waited) {
    if (threadAlone()) {
      return 1;
    }
    const struct timespec pause = {.tv_nsec = 100000};
    real.nanosleep(&pause, NULL);
  }
  return 0;
}

void reuseEndOnMain(int code) {
  // The watchdog stays on until the process is restored.
  real.syscall(SYS_alarm, shared->timeoutSeconds);
  schedulerDismiss();
  if (!waitAlone() || runTouched || !childless()) {
    _exit(code);
  }
  tablesUntouched(state->untouched[0]);
  threadStacksUntouched(state->untouched[1]);
  schedulerUntouched(state->untouched[2]);
  // Unanswered, the run is the server's to answer for as the process ends.
  const int status = (code & 0xff) << 8;
  if (real.write(kExploreFdReply, &status, sizeof status) !=
      (ssize_t)sizeof status) {
    _exit(code);
  }
  shared->runActive = 0;
  getcontext(&state->restorer);
  state->restorer.uc_stack.ss_sp = restoreStack;
  state->restorer.uc_stack.ss_size = kStackBytes;
  state->restorer.uc_link = NULL;
  makecontext(&state->restorer, restoreAndResume, 0);
  setcontext(&state->restorer);
  _exit(0);
}

void reuseEnd(int code) {
  if (state == NULL || !state->usable || !exploring || runTouched ||
      selfPlusOne == 0 || threads[0].finished) {
    return;
  }
  // The first thread to end the run gives its status, as its exit would.
  schedulerEnding(&code);
  if (self() != 0) {
    schedulerHandToMain(code);
  }
  reuseEndOnMain(code);
}

// A process that cannot be restored ends here too: the handlers left,
// registered before the runtime's (by libraries), would run after the end,
// and a restored one never runs them.
void reuseAtQuickExit(void) {
  // quick_exit flushes no stream.
  if (exitCodeKnown && exploring) {
    threadProcessEnds();
    reuseEnd(exitCode);
    real.syscall(SYS_exit_group, exitCode);
  }
}

void reuseAtExit(void) {
  if (exitCodeKnown && exploring) {
    threadProcessEnds();
    real.fflush(NULL);
    reuseEnd(exitCode);
    real.syscall(SYS_exit_group, exitCode);
  }
}
