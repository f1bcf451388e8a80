/*
 * Finds out from /proc and the shared state of a run whether the program is stuck or busy where
 * the runtime cannot follow it. look() takes one sample through lookOnce(), compares it with the
 * sample before, and gives its text only once enough samples agree. The helpers read /proc files
 * that can vanish at any moment, so they return empty or zero values in place of errors, and
 * lookOnce() treats those as nothing seen. In doubt the answer is no finding, since the next look
 * can still make one.
 */
#include "Unseen.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <linux/futex.h>
#include <set>
#include <sstream>
#include <sys/syscall.h>
#include <vector>

namespace explore {

namespace {

// The numbers differ between architectures, and some lack calls such as poll or open, hence the
// SYS_ constants and the #ifdefs in the table.
struct Name {
  long number;
  const char* name;
};

// The blocking calls a program is likely to make; others go by number.
const Name kNames[] = {
    {SYS_read, "read"},
    {SYS_write, "write"},
    {SYS_readv, "readv"},
    {SYS_writev, "writev"},
    {SYS_pread64, "pread64"},
    {SYS_recvfrom, "recvfrom"},
    {SYS_recvmsg, "recvmsg"},
    {SYS_sendto, "sendto"},
    {SYS_sendmsg, "sendmsg"},
    {SYS_accept, "accept"},
    {SYS_accept4, "accept4"},
    {SYS_connect, "connect"},
    {SYS_ppoll, "ppoll"},
    {SYS_pselect6, "pselect6"},
    {SYS_epoll_pwait, "epoll_pwait"},
    {SYS_nanosleep, "nanosleep"},
    {SYS_clock_nanosleep, "clock_nanosleep"},
    {SYS_futex, "futex"},
    {SYS_rt_sigsuspend, "rt_sigsuspend"},
    {SYS_rt_sigtimedwait, "rt_sigtimedwait"},
    {SYS_msgrcv, "msgrcv"},
    {SYS_msgsnd, "msgsnd"},
    {SYS_semop, "semop"},
    {SYS_semtimedop, "semtimedop"},
    {SYS_flock, "flock"},
    {SYS_fcntl, "fcntl"},
    {SYS_openat, "openat"},
#ifdef SYS_poll
    {SYS_poll, "poll"},
#endif
#ifdef SYS_select
    {SYS_select, "select"},
#endif
#ifdef SYS_epoll_wait
    {SYS_epoll_wait, "epoll_wait"},
#endif
#ifdef SYS_pause
    {SYS_pause, "pause"},
#endif
#ifdef SYS_open
    {SYS_open, "open"},
#endif
};

// The run changes these fields while they are read. A relaxed load gets each field whole but sets
// no order between fields, so one look may mix old and new values; the second look guards against
// that.
template <typename T>
T loaded(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// What could be read of a /proc file: its process may end as it is read,
// and the read then fails (ESRCH), which a stream would throw for.
std::string contentOf(const std::string& path) {
  std::string content;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return content;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // End of file and a failed read both stop here, and what was read before is kept.
    if (got <= 0) {
      break;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return content;
}

std::vector<long> tasksOf(int32_t process) {
  std::vector<long> tasks;
  const std::string path = "/proc/" + std::to_string(process) + "/task";
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) {
    return tasks;
  }
  for (const dirent* entry = readdir(directory); entry != nullptr;
       entry = readdir(directory)) {
    if (entry->d_name[0] != '.') {
      tasks.push_back(std::strtol(entry->d_name, nullptr, 10));
    }
  }
  closedir(directory);
  return tasks;
}

// The fields of a /proc stat line after the command's name: state first.
std::istringstream fieldsOf(const std::string& stat) {
  // The last ')' is searched because the command's name may itself hold spaces and parentheses:
  // "42 (a) b) S 1" leaves " S 1".
  const size_t end = stat.rfind(')');
  return std::istringstream(end == std::string::npos ? std::string()
                                                     : stat.substr(end + 1));
}

char stateOf(const std::string& stat) {
  std::istringstream fields = fieldsOf(stat);
  char state = 0;
  // With no fields to read, state stays 0, which callers take as a thread that is gone.
  fields >> state;
  return state;
}

// The processor time a thread has used, user and system, in clock ticks.
long long ticksOf(const std::string& stat) {
  std::istringstream fields = fieldsOf(stat);
  std::string skipped;
  // Field 3 is the state, the first one left by fieldsOf(). Skipping 3 to 13 leaves user time (14)
  // and system time (15) next.
  for (int field = 3; field < 14; ++field) {
    fields >> skipped;
  }
  long long user = 0;
  long long system = 0;
  fields >> user >> system;
  return user + system;
}

// A child process of the run may be what its thread waits for: the
// watchdog judges that wait, not this watch.
bool hasChild(int32_t process) {
  DIR* directory = opendir("/proc");
  if (directory == nullptr) {
    // Without /proc a child cannot be ruled out, so the answer is the one that keeps lookOnce()
    // from reporting.
    return true;
  }
  bool found = false;
  for (const dirent* entry = readdir(directory); entry != nullptr && !found;
       entry = readdir(directory)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
      continue;
    }
    std::istringstream fields =
        fieldsOf(contentOf(std::string("/proc/") + entry->d_name + "/stat"));
    char state = 0;
    long parent = 0;
    fields >> state >> parent;
    // The parent stays 0 when the process ended before its stat was read, and that matches no run.
    found = parent == process;
  }
  closedir(directory);
  return found;
}

std::string callOf(long number, unsigned long long first) {
  std::string name = "syscall " + std::to_string(number);
  for (const Name& known : kNames) {
    if (known.number == number) {
      name = known.name;
    }
  }
  std::ostringstream text;
  text << name << "(";
  // Small values, such as file descriptors, read best in decimal, addresses in hex: 3 gives
  // "read(3, ...)", 65536 gives "0x10000".
  if (first < 65536) {
    text << first;
  } else {
    text << "0x" << std::hex << first;
  }
  text << ", ...)";
  return text.str();
}

}  // namespace

std::optional<std::string> UnseenWatch::look() {
  const int32_t process = loaded(shared.runProcess);
  // Read before the sample is taken: a step made during it then shows as a changed count at the
  // next look, which starts over.
  const uint32_t events = loaded(shared.eventCount);
  std::optional<Sight> seen;
  if (process > 0) {
    seen = lookOnce(process);
  }
  // The text holds the thread's number and the call, so another thread or another call also starts
  // the count again. first keeps the oldest sample, from which the processor time is measured.
  if (seen && first && seen->text == first->text && events == previousEvents) {
    ++looks;
  } else {
    first = seen;
    looks = 0;
  }
  previousEvents = events;
  if (!first || looks == 0) {
    return std::nullopt;
  }
  if (!first->running) {
    return first->text;
  }
  // seen is set here, since looks is above 0 only after a match. At 100 ticks a second, 30 ticks
  // since the first look make 0.3 seconds.
  const double used = static_cast<double>(seen->ticks - first->ticks) /
                      static_cast<double>(sysconf(_SC_CLK_TCK));
  if (looks >= kRunningLooks && used >= kRunningSeconds) {
    return first->text;
  }
  return std::nullopt;
}

std::optional<UnseenWatch::Sight> UnseenWatch::lookOnce(int32_t process) const {
  // Thread numbers run from 0 to threadCount inclusive, so a threadCount of 2 means three entries;
  // the limit keeps the index below kExploreMaxThreads.
  const uint32_t count =
      std::min<uint32_t>(loaded(shared.threadCount) + 1, kExploreMaxThreads);
  const uint32_t turn = loaded(shared.currentThread);
  std::set<long> known;
  size_t starting = 0;  // made by the runtime, its tid not yet recorded
  for (uint32_t number = 0; number < count; ++number) {
    const long tid = loaded(shared.tids[number]);
    known.insert(tid);
    starting += tid == -1 ? 1 : 0;
  }
  // A turn outside the entries gives 0, which ends the look below; past that check, turn is a
  // valid index.
  const long turnTid = turn < count ? loaded(shared.tids[turn]) : 0;
  const std::string tasks = "/proc/" + std::to_string(process) + "/task/";
  std::vector<long> unknown;
  bool othersRun = false;
  for (const long task : tasksOf(process)) {
    const char state =
        stateOf(contentOf(tasks + std::to_string(task) + "/stat"));
    // The thread ended after it was listed, so it counts neither as unknown nor as running.
    if (state == 0) {
      continue;
    }
    if (known.count(task) == 0) {
      unknown.push_back(task);
    }
    othersRun = othersRun || (task != turnTid && state == 'R');
  }
  // Each entry still at -1 may account for one unknown task: with one such entry, one unknown task
  // is no finding, but two are.
  if (unknown.size() > starting) {
    return Sight{"a thread the runtime did not create (tid " +
                 std::to_string(unknown.back()) +
                 ") runs in the program: vesk-explore cannot follow it"};
  }
  // Another thread that runs (one ending, one starting) may be what the one
  // with the turn waits for.
  if (turnTid <= 0 || othersRun) {
    return std::nullopt;
  }
  const std::string task = tasks + std::to_string(turnTid);
  const std::string stat = contentOf(task + "/stat");
  const char state = stateOf(stat);
  if (state == 'R' && !hasChild(process)) {
    return Sight{"thread " + std::to_string(turn) +
                     " runs on without a call vesk-explore follows, as in a "
                     "spin on memory it does not see (a program built with "
                     "vesk-explore-cc or vesk-explore-c++ shows its atomics "
                     "under --memory atomics)",
                 true, ticksOf(stat)};
  }
  // A running thread whose process has a child also ends up here, and is not reported.
  if (state != 'S' && state != 'D') {
    return std::nullopt;
  }
  std::istringstream call(contentOf(task + "/syscall"));
  long number = -1;
  std::string word;
  unsigned long long argument[2] = {0, 0};
  // The file holds the word "running" for a thread that is not blocked, and -1 for one blocked
  // outside a system call.
  if (!(call >> number) || number < 0) {
    return std::nullopt;
  }
  for (unsigned long long& value : argument) {
    call >> word;
    value = std::strtoull(word.c_str(), nullptr, 16);
  }
  // The flags are masked off so that private and shared waits compare alike: 137
  // (FUTEX_WAIT_BITSET with the private flag 128) becomes 9.
  const unsigned long long operation =
      argument[1] & ~static_cast<unsigned long long>(FUTEX_PRIVATE_FLAG |
                                                     FUTEX_CLOCK_REALTIME);
  // A wait on the thread's own park word is the runtime's doing and no call of the program.
  if (number == SYS_futex &&
      (operation == FUTEX_WAIT || operation == FUTEX_WAIT_BITSET) &&
      argument[0] == loaded(shared.parkWords[turn])) {
    return std::nullopt;
  }
  // A process that ends may wait in exit_group for its threads to go.
  if (number == SYS_wait4 || number == SYS_waitid || number == SYS_exit ||
      number == SYS_exit_group || hasChild(process)) {
    return std::nullopt;
  }
  return Sight{"thread " + std::to_string(turn) +
               " blocks outside the runtime in " + callOf(number, argument[0]) +
               ", which vesk-explore cannot follow"};
}

}  // namespace explore
