/*
 * Prints the steps of a run as text, each line built from one event and, where there is one, the
 * read recorded for it. printTrace first hands every call site to a Symbols object and resolves
 * them together, then walks events and reads side by side. The two name functions turn the raw
 * call and result numbers into words, and fall back to the number itself, so an unknown value
 * still gives a usable line.
 */
#include "Trace.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "Symbols.h"

namespace explore {

std::string callName(uint8_t call) {
  switch (static_cast<ExploreCall>(call)) {
    case kCallStart:
      return "start";
    case kCallCreate:
      return "create";
    case kCallJoin:
      return "join";
    case kCallExit:
      return "exit";
    case kCallMutexLock:
      return "mutex_lock";
    case kCallMutexTrylock:
      return "mutex_trylock";
    case kCallMutexUnlock:
      return "mutex_unlock";
    case kCallAfterRelease:
      return "after_release";
    case kCallCondWait:
      return "cond_wait";
    case kCallCondWake:
      return "cond_wake";
    case kCallCondSignal:
      return "cond_signal";
    case kCallCondBroadcast:
      return "cond_broadcast";
    case kCallSleep:
      return "sleep";
    case kCallOutput:
      return "output";
    case kCallInput:
      return "input";
    case kCallSeek:
      return "seek";
    case kCallClose:
      return "close";
    case kCallYield:
      return "yield";
    case kCallFutexWait:
      return "futex_wait";
    case kCallFutexWaitEnd:
      return "futex_wait_end";
    case kCallFutexWake:
      return "futex_wake";
    case kCallAfterWake:
      return "after_wake";
    case kCallRwlockRead:
      return "rwlock_read";
    case kCallRwlockWrite:
      return "rwlock_write";
    case kCallRwlockUnlock:
      return "rwlock_unlock";
    case kCallSemWait:
      return "sem_wait";
    case kCallSemPost:
      return "sem_post";
    case kCallSemValue:
      return "sem_value";
    case kCallBarrierWait:
      return "barrier_wait";
    case kCallBarrierWake:
      return "barrier_wake";
    case kCallSpinLock:
      return "spin_lock";
    case kCallSpinUnlock:
      return "spin_unlock";
    case kCallOnce:
      return "once";
    case kCallAtomicLoad:
      return "atomic_load";
    case kCallAtomicStore:
      return "atomic_store";
    case kCallAtomicRmw:
      return "atomic_rmw";
    case kCallFence:
      return "fence";
    case kCallRead:
      return "read";
    case kCallWrite:
      return "write";
    case kCallClock:
      return "clock";
    case kCallTryJoin:
      return "tryjoin";
    case kCallCancel:
      return "cancel";
    case kCallTestCancel:
      return "testcancel";
    case kCallKill:
      return "kill";
    case kCallHandler:
      return "handler";
    case kCallEnd:
      return "end";
    default:
      break;
  }
  // A number without a case still shows in the trace: to_string takes the uint8_t as an int, so
  // 200 gives "call 200" and not a character.
  return "call " + std::to_string(call);
}

// strerrorname_np is a GNU extension that returns null for a number that is no errno; such a
// result, a negative one for example, is printed in decimal.
std::string resultName(int32_t result) {
  const char* name = strerrorname_np(result);
  return name != nullptr ? name : std::to_string(result);
}

void printTrace(std::ostream& out, const std::vector<ExploreEvent>& events,
                const std::vector<ExploreRead>& reads,
                const std::string& maps) {
  Symbols symbols(maps);
  for (const ExploreEvent& event : events) {
    // Every site must be wanted before resolve(), which runs once; nameOf() below then asks only
    // for addresses already known.
    symbols.want(event.site);
  }
  symbols.resolve();
  // This iterator only moves forward, so reads must be in ascending order of their event; one that
  // comes too late in the list is skipped.
  auto read = reads.begin();
  for (size_t index = 0; index < events.size(); ++index) {
    const ExploreEvent& event = events[index];
    out << "trace: " << index << " thread " << event.thread << " "
        << callName(event.call);
    if (event.object != 0) {
      out << " 0x" << std::hex << event.object << std::dec;
    }
    if (event.result != 0) {
      out << " = " << resultName(event.result);
    }
    while (read != reads.end() && read->event < index) {
      ++read;
    }
    // A nonzero placed marks a store put behind others in the order: with newer at 2 the line says
    // "went before 2 later stores". Any other entry is a load, such as "read step 4 (thread 1) =
    // 7, not the latest (2 newer)".
    if (read != reads.end() && read->event == index && read->placed != 0) {
      out << " went before " << read->newer << " later store"
          << (read->newer == 1 ? "" : "s");
    } else if (read != reads.end() && read->event == index) {
      out << " read ";
      if (read->store == VESK_EXPLORE_INITIAL_STORE) {
        out << "the initial value";
      } else {
        out << "step " << read->store << " (thread " << read->storeThread
            << ")";
      }
      out << " = " << read->value;
      if (read->newer != 0) {
        out << ", not the latest (" << read->newer << " newer)";
      }
    }
    if (event.site != 0) {
      out << " at " << symbols.nameOf(event.site);
    }
    out << "\n";
  }
  out.flush();
}

}  // namespace explore
