#!/usr/bin/env python3
"""Random programs explored two ways each, which must agree.

A seed makes one C program of 2 to 4 threads on mutexes, conditions,
semaphores, rwlocks, barriers and the other constructs below; each thread
prints what it saw. No program has undefined behaviour, and every one ends
in every schedule or deadlocks (only with the construct `deadlock`; any
other failure is a divergence). Each is explored with reduction and with
`--reduction none` at each of --bounds (`--preemptions 0`, 1, 2 and `all`)
up to the first where either search needs more than --runs runs: both must
end the same way, with the same kind of failure, or with none, the same
set of outputs and the same number of distinct traces. The reduction's
search is also run with `--fresh-process` at the last bound both ended:
the same runs in the same order, with the same outputs.

  generated.py program SEED [--with C,...] [--without C,...] [--only C,...]
      [--mode M]
  generated.py check VESK_EXPLORE [--seeds FIRST:COUNT] [--with ...]
      [--without ...] [--only ...] [--mode M] [--runs N] [--bounds B,...]
      [--cc CC] [--wrapper VESK_EXPLORE_CC] [--jobs J] [--save FOLDER]
      [--minimise]

`program` prints the C source of SEED. `check` compiles and compares the
programs of the seeds, prints each divergence and the figures, and exits 1
when any diverged; --jobs J examines J programs at a time (a soak of
thousands: --seeds 1:5000 --jobs 8). With --minimise, each divergence is
made smaller (threads, then operations dropped while it stays) and, with
--save, written with a README to a folder of its own there. The constructs
are switched on by --with (added to the default set), --without and --only.
Modes: `sync` (cc, the default), `atomics` and `races` (built with
vesk-explore-cc, explored under that --memory; these add atomic
operations).
"""

import argparse
import concurrent.futures
import json
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

CONSTRUCTS = {
    "mutex": "a critical section on a mutex guarding a value",
    "trylock": "pthread_mutex_trylock, the section taken only if it succeeds",
    "timedlock": "pthread_mutex_timedlock with a deadline",
    "rwlock": "read and write sections on a rwlock, also tried",
    "nested": "a section inside another, in the order of the locks",
    "deadlock": "a section inside another against that order",
    "cond": "a count posted under a mutex with signal or broadcast, awaited with a predicate loop",
    "timedwait": "the same awaited by pthread_cond_timedwait, giving up at its deadline",
    "sem": "sem_post and sem_wait, never more waits than posts before them",
    "semtry": "sem_trywait, a token taken given back",
    "semtimed": "sem_timedwait with a deadline, a token taken given back",
    "futex": "a semaphore of a futex word: an atomic count posted and a wake, taken by compare-and-exchange after waits while it is 0 (modes atomics and races only: a plain build hides the count)",
    "barrier": "a barrier of the threads that wait at it, once or twice",
    "sleep": "usleep",
    "yield": "sched_yield",
    "atomic": "C11 atomic operations (modes atomics and races only)",
    "child": "a thread created and joined by another thread than main",
    "detach": "a thread main detaches, that posts a semaphore main waits on",
    "exit": "exit(0) from a thread",
    "nojoin": "main returns without joining a thread",
}
# The constructs whose programs both searches agree on today, at bounds
# 0 and all.
DEFAULT_CONSTRUCTS = [
    "mutex", "trylock", "timedlock", "rwlock", "nested", "deadlock", "sem",
    "semtry", "barrier", "atomic", "detach", "exit", "nojoin",
]
LATER = ("futex",)
MODES = ("sync", "atomics", "races")


class Rng:
    """Draws from random.random() alone, which is the same on every Python 3."""

    def __init__(self, seed):
        self.r = random.Random(seed)

    def below(self, n):
        return min(int(self.r.random() * n), n - 1)

    def chance(self, p):
        return self.r.random() < p

    def pick(self, items):
        return items[self.below(len(items))]


# A program is JSON-like data, so that the minimiser can drop parts of it:
# {"locks": [kind, ...], "sems": [initial, ...], "threads": [thread, ...]}
# with thread {"parent": index or None, "detached": bool, "ops": [op, ...]}
# and each op a list whose first item names it (see render_op).


def generate(seed, constructs, mode):
    rng = Rng(seed)
    # Each program takes about half of the constructs: semaphores, barriers,
    # yields and atomics depend on every step, and a program with all of
    # them leaves the reduction little to leave out.
    # A construct added later draws after the others, so that the programs
    # of the seeds without it stay as they were.
    on = {c for c in CONSTRUCTS if c not in LATER and rng.chance(0.5) and c in constructs}
    on |= {c for c in LATER if c in constructs and rng.chance(0.5)}
    if "mutex" in constructs:
        on.add("mutex")
    if mode == "sync":
        on.discard("atomic")
        on.discard("futex")
    # A third of the programs are small enough that the search without a
    # bound ends too.
    small = rng.chance(0.33)
    count = 2 + rng.below(2 if small else 3)
    threads = [{"parent": None, "detached": False, "ops": []}]
    for index in range(1, count):
        parent = 0
        if "child" in on and index > 1 and rng.chance(0.3):
            parent = 1 + rng.below(index - 1)
        detached = "detach" in on and parent == 0 and rng.chance(0.25)
        threads.append({"parent": parent, "detached": detached, "ops": []})
    lockKinds = []
    if on & {"mutex", "trylock", "timedlock"}:
        lockKinds += ["mutex"] * (1 + rng.below(2))
    if "rwlock" in on and rng.chance(0.6):
        lockKinds.append("rwlock")
    program = {"locks": lockKinds, "sems": [], "futexes": [], "barriers": 0, "atomics": 0,
               "events": 0, "threads": threads}
    rank = list(range(count))
    for i in range(count - 1, 0, -1):
        j = rng.below(i + 1)
        rank[i], rank[j] = rank[j], rank[i]
    lists = [[] for _ in range(count)]

    def section(tid, depth, held):
        free = [i for i in range(len(lockKinds)) if i not in held]
        if not held or "deadlock" not in on:
            free = [i for i in free if not held or i > max(held)]
        if not free:
            return None
        lock = rng.pick(free)
        kind = lockKinds[lock]
        forms = []
        if kind == "mutex":
            forms += ["lock"] * ("mutex" in on) * 3
            forms += ["trylock"] * ("trylock" in on)
            forms += ["timedlock"] * ("timedlock" in on)
            if not forms:
                forms = ["lock"]
        else:
            forms = ["rdlock", "wrlock", "wrlock", "tryrdlock", "trywrlock"]
        form = rng.pick(forms)
        body = [["touch"]]
        for _ in range(rng.below(3)):
            r = rng.below(5)
            if r == 0 and depth < 2 and (on & {"nested", "deadlock"}):
                inner = section(tid, depth + 1, held + [lock])
                if inner:
                    body.append(inner)
            elif r == 1 and "atomic" in on:
                body.append(atomic())
            elif r == 2 and "sleep" in on:
                body.append(["sleep", rng.pick([1, 100, 2000])])
            elif r == 3 and "yield" in on:
                body.append(["yield"])
            else:
                body.append(["touch"])
        if form == "timedlock":
            return ["section", form, lock, body, rng.pick([1, 5, 50])]
        return ["section", form, lock, body]

    def atomic():
        if program["atomics"] == 0 or rng.chance(0.3):
            program["atomics"] += 1
        a = rng.below(program["atomics"])
        return ["atomic", rng.pick(["add", "load", "store", "cas", "xchg"]), a,
                1 + rng.below(5)]

    # Counts posted under a mutex and awaited with a predicate loop: posters
    # rank below every untimed waiter, who waits for at most the posts
    # there are.
    if "cond" in on or "timedwait" in on:
        for _ in range(1 + rng.below(2)):
            event = program["events"]
            program["events"] += 1
            byRank = sorted(range(count), key=lambda t: rank[t])
            cut = 1 + rng.below(count - 1)
            posters = [t for t in byRank[:cut] if rng.chance(0.7)] or [byRank[0]]
            waiters = byRank[cut:]
            posts = 0
            for t in posters:
                for _ in range(1 + rng.below(2)):
                    lists[t].append(["post", event, None])
                    posts += 1
            awaiting = []
            for t in range(count):
                timedOnly = t not in waiters or "cond" not in on
                if timedOnly and ("timedwait" not in on or not rng.chance(0.3)):
                    continue
                if not timedOnly and not rng.chance(0.6):
                    continue
                timed = timedOnly or ("timedwait" in on and rng.chance(0.3))
                need = 1 + rng.below(posts)
                if timed:
                    lists[t].append(["timedwait", event, need, rng.pick([1, 5, 50])])
                else:
                    lists[t].append(["wait", event, need])
                awaiting.append(t)
            # A signal may wake a waiter whose count is not there yet, or a
            # timed one, and leave another waiting for good.
            wake = "broadcast" if len(awaiting) > 1 or rng.chance(0.3) else "signal"
            for t in posters:
                for op in lists[t]:
                    if op[0] == "post" and op[1] == event:
                        op[2] = wake

    if on & {"sem", "semtry", "semtimed"}:
        for _ in range(1 + rng.below(2)):
            sem = len(program["sems"])
            initial = rng.below(2)
            program["sems"].append(initial)
            byRank = sorted(range(count), key=lambda t: rank[t])
            cut = 1 + rng.below(count - 1)
            posters = [t for t in byRank[:cut] if rng.chance(0.7)] or [byRank[0]]
            posts = 0
            if "sem" in on:
                for t in posters:
                    for _ in range(1 + rng.below(2)):
                        lists[t].append(["sempost", sem])
                        posts += 1
                tokens = initial + posts
                for t in byRank[cut:]:
                    if tokens > 0 and rng.chance(0.7):
                        lists[t].append(["semwait", sem])
                        tokens -= 1
            tries = [f for f, c in (("semtrywait", "semtry"), ("semtimedwait", "semtimed"))
                     if c in on]
            if tries:
                for t in range(count):
                    if rng.chance(0.4):
                        lists[t].append([rng.pick(tries), sem, rng.pick([1, 5, 50])])
            if "sem" in on and rng.chance(0.3):
                lists[rng.below(count)].append(["semvalue", sem])

    if "futex" in on:
        for _ in range(1 + rng.below(2)):
            futex = len(program["futexes"])
            initial = rng.below(2)
            program["futexes"].append(initial)
            byRank = sorted(range(count), key=lambda t: rank[t])
            cut = 1 + rng.below(count - 1)
            posters = [t for t in byRank[:cut] if rng.chance(0.7)] or [byRank[0]]
            tokens = initial
            for t in posters:
                for _ in range(1 + rng.below(2)):
                    lists[t].append(["futexpost", futex])
                    tokens += 1
            for t in byRank[cut:]:
                if tokens > 0 and rng.chance(0.7):
                    lists[t].append(["futexwait", futex])
                    tokens -= 1

    # A barrier's threads wait for nothing else: a thread that waits for a
    # post is left out of it.
    if "barrier" in on:
        waits = {"wait", "semwait", "futexwait"}
        free = [t for t in range(count) if not any(op[0] in waits for op in lists[t])]
        if len(free) >= 2 and rng.chance(0.6):
            members = [t for t in free if rng.chance(0.7)]
            if len(members) < 2:
                members = free[:2]
            rounds = 1 + rng.below(2)
            for t in members:
                for _ in range(rounds):
                    lists[t].append(["barrier", 0])
            program["barriers"] = 1

    for t in range(count):
        for _ in range(1 + rng.below(1 if small else 3)):
            r = rng.below(6)
            if r <= 2 and lockKinds:
                op = section(t, 0, [])
                if op:
                    lists[t].append(op)
            elif r == 3 and "atomic" in on:
                lists[t].append(atomic())
            elif r == 4 and "sleep" in on:
                lists[t].append(["sleep", rng.pick([1, 100, 2000])])
            elif r == 5 and "yield" in on:
                lists[t].append(["yield"])
    for t in range(count):
        ops = lists[t]
        for i in range(len(ops) - 1, 0, -1):
            j = rng.below(i + 1)
            ops[i], ops[j] = ops[j], ops[i]
        threads[t]["ops"] = ops
    if "exit" in on and count > 1 and rng.chance(0.3):
        worker = 1 + rng.below(count - 1)
        ops = threads[worker]["ops"]
        ops.insert(rng.below(len(ops) + 1), ["exit"])
    if "nojoin" in on and count > 1 and rng.chance(0.4):
        unjoined = [t for t in range(1, count)
                    if threads[t]["parent"] == 0 and not threads[t]["detached"]]
        if unjoined:
            threads[rng.pick(unjoined)]["unjoined"] = True
    program["spurious"] = int(program["events"] > 0 and rng.chance(0.5))
    return program


def used(program):
    """The objects the threads use, after the minimiser dropped some."""
    found = {"lock": set(), "event": set(), "sem": set(), "futex": set(), "atomic": set()}
    members = [0] * max(1, program["barriers"])

    def walk(ops, seen):
        for op in ops:
            name = op[0]
            if name == "section":
                found["lock"].add(op[2])
                walk(op[3], seen)
            elif name in ("post", "wait", "timedwait"):
                found["event"].add(op[1])
            elif name.startswith("sem"):
                found["sem"].add(op[1])
            elif name.startswith("futex"):
                found["futex"].add(op[1])
            elif name == "atomic":
                found["atomic"].add(op[2])
            elif name == "barrier" and op[1] not in seen:
                seen.add(op[1])
                members[op[1]] += 1
    for thread in program["threads"]:
        walk(thread["ops"], set())
    found["barrier"] = members
    return found


def render(program):
    threads = program["threads"]
    objects = used(program)
    out = []
    emit = out.append
    emit("#define _GNU_SOURCE")
    for header in ("errno", "pthread", "sched", "semaphore", "stdatomic",
                   "stdio", "stdlib", "time", "unistd"):
        emit(f"#include <{header}.h>")
    if objects["futex"]:
        emit("#include <linux/futex.h>")
        emit("#include <sys/syscall.h>")
    emit("")
    emit("struct seen {")
    emit("  char text[1024];")
    emit("  int used;")
    emit("};")
    emit("")
    emit("__attribute__((unused)) static inline void see(struct seen *s, long value) {")
    emit("  int n = snprintf(s->text + s->used, sizeof s->text - (size_t)s->used, \" %ld\", value);")
    emit("  if (n > 0 && n < (int)sizeof s->text - s->used)")
    emit("    s->used += n;")
    emit("}")
    emit("")
    emit("__attribute__((unused)) static inline struct timespec after(long ms) {")
    emit("  struct timespec t;")
    emit("  clock_gettime(CLOCK_REALTIME, &t);")
    emit("  t.tv_nsec += ms % 1000 * 1000000;")
    emit("  t.tv_sec += ms / 1000 + t.tv_nsec / 1000000000;")
    emit("  t.tv_nsec %= 1000000000;")
    emit("  return t;")
    emit("}")
    emit("")
    for i in sorted(objects["lock"]):
        if program["locks"][i] == "mutex":
            emit(f"static pthread_mutex_t lock{i} = PTHREAD_MUTEX_INITIALIZER;")
        else:
            emit(f"static pthread_rwlock_t lock{i} = PTHREAD_RWLOCK_INITIALIZER;")
        emit(f"static int value{i};")
    for i in sorted(objects["event"]):
        emit(f"static pthread_mutex_t eventLock{i} = PTHREAD_MUTEX_INITIALIZER;")
        emit(f"static pthread_cond_t eventCond{i} = PTHREAD_COND_INITIALIZER;")
        emit(f"static int event{i};")
    for i in sorted(objects["sem"]):
        emit(f"static sem_t sem{i};")
    for i, members in enumerate(objects["barrier"]):
        if members:
            emit(f"static pthread_barrier_t barrier{i};")
    for i in sorted(objects["atomic"]):
        emit(f"static atomic_int atomic{i};")
    for i in sorted(objects["futex"]):
        emit(f"static atomic_uint futex{i} = {program['futexes'][i]};")
    for t in range(1, len(threads)):
        emit(f"static pthread_t thread{t};")
        if threads[t]["detached"]:
            emit(f"static sem_t done{t};")
    emit("")

    def body(tid, ops, depth):
        pad = "  " * depth
        for op in ops:
            render_op(tid, op, pad, depth)

    def render_op(tid, op, pad, depth):
        name = op[0]
        if name == "touch":
            lock = current[-1]
            emit(f"{pad}see(&s, value{lock[0]});")
            if lock[1] != "read":
                emit(f"{pad}value{lock[0]} = (value{lock[0]} * 3 + {tid + 1}) % 1000;")
        elif name == "section":
            form, lock, inner = op[1], op[2], op[3]
            read = form in ("rdlock", "tryrdlock")
            calls = {
                "lock": f"pthread_mutex_lock(&lock{lock})",
                "trylock": f"pthread_mutex_trylock(&lock{lock})",
                "timedlock": None,
                "rdlock": f"pthread_rwlock_rdlock(&lock{lock})",
                "wrlock": f"pthread_rwlock_wrlock(&lock{lock})",
                "tryrdlock": f"pthread_rwlock_tryrdlock(&lock{lock})",
                "trywrlock": f"pthread_rwlock_trywrlock(&lock{lock})",
            }
            unlock = (f"pthread_mutex_unlock(&lock{lock})"
                      if program["locks"][lock] == "mutex"
                      else f"pthread_rwlock_unlock(&lock{lock})")
            emit(f"{pad}{{")
            if form == "timedlock":
                emit(f"{pad}  struct timespec deadline = after({op[4]});")
                emit(f"{pad}  int r = pthread_mutex_timedlock(&lock{lock}, &deadline);")
            else:
                emit(f"{pad}  int r = {calls[form]};")
            if form not in ("lock", "rdlock", "wrlock"):
                emit(f"{pad}  see(&s, r);")
            emit(f"{pad}  if (r == 0) {{")
            current.append((lock, "read" if read else "write"))
            body(tid, inner, depth + 2)
            current.pop()
            emit(f"{pad}    {unlock};")
            emit(f"{pad}  }}")
            emit(f"{pad}}}")
        elif name == "post":
            e = op[1]
            emit(f"{pad}pthread_mutex_lock(&eventLock{e});")
            emit(f"{pad}++event{e};")
            emit(f"{pad}pthread_cond_{op[2] or 'signal'}(&eventCond{e});")
            emit(f"{pad}pthread_mutex_unlock(&eventLock{e});")
        elif name == "wait":
            e, need = op[1], op[2]
            emit(f"{pad}pthread_mutex_lock(&eventLock{e});")
            emit(f"{pad}while (event{e} < {need})")
            emit(f"{pad}  pthread_cond_wait(&eventCond{e}, &eventLock{e});")
            emit(f"{pad}see(&s, event{e});")
            emit(f"{pad}pthread_mutex_unlock(&eventLock{e});")
        elif name == "timedwait":
            e, need, ms = op[1], op[2], op[3]
            emit(f"{pad}{{")
            emit(f"{pad}  struct timespec deadline = after({ms});")
            emit(f"{pad}  pthread_mutex_lock(&eventLock{e});")
            emit(f"{pad}  while (event{e} < {need})")
            emit(f"{pad}    if (pthread_cond_timedwait(&eventCond{e}, &eventLock{e}, &deadline) == ETIMEDOUT)")
            emit(f"{pad}      break;")
            emit(f"{pad}  see(&s, event{e});")
            emit(f"{pad}  pthread_mutex_unlock(&eventLock{e});")
            emit(f"{pad}}}")
        elif name == "sempost":
            emit(f"{pad}sem_post(&sem{op[1]});")
        elif name == "semwait":
            emit(f"{pad}while (sem_wait(&sem{op[1]}) != 0)")
            emit(f"{pad}  ;")
        elif name in ("semtrywait", "semtimedwait"):
            emit(f"{pad}{{")
            if name == "semtrywait":
                emit(f"{pad}  int r = sem_trywait(&sem{op[1]});")
            else:
                emit(f"{pad}  struct timespec deadline = after({op[2]});")
                emit(f"{pad}  int r = sem_timedwait(&sem{op[1]}, &deadline);")
            emit(f"{pad}  see(&s, r);")
            emit(f"{pad}  if (r == 0)")
            emit(f"{pad}    sem_post(&sem{op[1]});")
            emit(f"{pad}}}")
        elif name == "futexpost":
            emit(f"{pad}atomic_fetch_add(&futex{op[1]}, 1);")
            emit(f"{pad}syscall(SYS_futex, (void *)&futex{op[1]}, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);")
        elif name == "futexwait":
            emit(f"{pad}{{")
            emit(f"{pad}  unsigned v;")
            emit(f"{pad}  for (;;) {{")
            emit(f"{pad}    v = atomic_load(&futex{op[1]});")
            emit(f"{pad}    if (v != 0 && atomic_compare_exchange_strong(&futex{op[1]}, &v, v - 1))")
            emit(f"{pad}      break;")
            emit(f"{pad}    if (v == 0)")
            emit(f"{pad}      syscall(SYS_futex, (void *)&futex{op[1]}, FUTEX_WAIT_PRIVATE, 0, NULL, NULL, 0);")
            emit(f"{pad}  }}")
            emit(f"{pad}  see(&s, (long)v);")
            emit(f"{pad}}}")
        elif name == "semvalue":
            emit(f"{pad}{{")
            emit(f"{pad}  int v = 0;")
            emit(f"{pad}  sem_getvalue(&sem{op[1]}, &v);")
            emit(f"{pad}  see(&s, v);")
            emit(f"{pad}}}")
        elif name == "barrier":
            emit(f"{pad}see(&s, pthread_barrier_wait(&barrier{op[1]}) == PTHREAD_BARRIER_SERIAL_THREAD);")
        elif name == "sleep":
            emit(f"{pad}usleep({op[1]});")
        elif name == "yield":
            emit(f"{pad}sched_yield();")
        elif name == "atomic":
            kind, a, v = op[1], op[2], op[3]
            if kind == "add":
                emit(f"{pad}see(&s, atomic_fetch_add(&atomic{a}, {v}));")
            elif kind == "load":
                emit(f"{pad}see(&s, atomic_load(&atomic{a}));")
            elif kind == "store":
                emit(f"{pad}atomic_store(&atomic{a}, {v});")
            elif kind == "xchg":
                emit(f"{pad}see(&s, atomic_exchange(&atomic{a}, {v}));")
            else:
                emit(f"{pad}{{")
                emit(f"{pad}  int expected = {v - 1};")
                emit(f"{pad}  see(&s, atomic_compare_exchange_strong(&atomic{a}, &expected, {v}));")
                emit(f"{pad}}}")
        elif name == "exit":
            emit(f"{pad}printf(\"t{tid}%s exit\\n\", s.text);")
            emit(f"{pad}exit(0);")
        else:
            raise ValueError(f"unknown operation {name}")

    current = []
    children = {t: [c for c in range(1, len(threads)) if threads[c]["parent"] == t]
                for t in range(len(threads))}
    order = sorted(range(1, len(threads)), reverse=True)

    def thread_code(tid, pad):
        for c in children[tid]:
            emit(f"{pad}pthread_create(&thread{c}, NULL, run{c}, NULL);")
            if threads[c]["detached"]:
                emit(f"{pad}pthread_detach(thread{c});")
        body(tid, threads[tid]["ops"], len(pad) // 2)
        for c in children[tid]:
            if not threads[c]["detached"] and not threads[c].get("unjoined"):
                emit(f"{pad}pthread_join(thread{c}, NULL);")
        if tid == 0:
            for c in children[tid]:
                if threads[c]["detached"]:
                    emit(f"{pad}while (sem_wait(&done{c}) != 0)")
                    emit(f"{pad}  ;")
        emit(f"{pad}printf(\"t{tid}%s\\n\", s.text);")
        if tid and threads[tid]["detached"]:
            emit(f"{pad}sem_post(&done{tid});")

    for t in order:
        emit(f"static void *run{t}(void *arg);")
    emit("")
    for t in order:
        emit(f"void *run{t}(void *arg) {{")
        emit("  struct seen s = {.used = 0};")
        emit("  (void)arg;")
        thread_code(t, "  ")
        emit("  return NULL;")
        emit("}")
        emit("")
    emit("int main(void) {")
    emit("  struct seen s = {.used = 0};")
    for i in sorted(objects["sem"]):
        emit(f"  sem_init(&sem{i}, 0, {program['sems'][i]});")
    for i, members in enumerate(objects["barrier"]):
        if members:
            emit(f"  pthread_barrier_init(&barrier{i}, NULL, {members});")
    for t in range(1, len(threads)):
        if threads[t]["detached"]:
            emit(f"  sem_init(&done{t}, 0, 0);")
    thread_code(0, "  ")
    emit("  return 0;")
    emit("}")
    return "\n".join(out) + "\n"


class Explored:
    def __init__(self, status, lines, outputs):
        self.status = status
        self.lines = lines
        self.outputs = outputs
        self.summary = lines[0] if lines else ""
        self.last = lines[-1] if lines else ""
        self.kind = ""
        for line in lines:
            if line.startswith("failure: "):
                self.kind = line.split(":")[1].strip()
        self.bounded = self.status == 0 and self.last.endswith("(bounded by --runs)")
        self.runs = 0
        if self.summary.startswith("runs "):
            self.runs = int(self.summary.split()[1].rstrip(","))

    def outcome(self):
        if self.status == 1:
            return f"failure {self.kind}"
        if self.status == 0:
            return f"{len(set(self.outputs))} distinct outputs"
        return f"status {self.status}: {self.last}"


def explore(explorer, binary, options, folder):
    record = os.path.join(folder, "outputs")
    with open(record, "w"):
        pass
    check = f"cat >>{shlex.quote(record)} && echo @@@ >>{shlex.quote(record)}"
    command = [explorer, *options, "--check", check, "--", binary]
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=120)
        status, text = done.returncode, done.stdout
        if status == 2:
            text += done.stderr
    except subprocess.TimeoutExpired:
        status, text = 3, "no end within 120 s"
    with open(record) as f:
        outputs = f.read().split("@@@\n")[:-1]
    return Explored(status, text.strip().splitlines(), outputs)


def options_of(program, mode, bound, reduction):
    options = ["--reduction", reduction, "--preemptions", bound]
    if program.get("spurious"):
        options += ["--spurious", "1"]
    if mode != "sync":
        options += ["--memory", mode]
    return options


def inverted(program):
    """Whether a section nests in one of a lock after it: only then may the
    program deadlock, and it can fail in no other way."""
    def walk(ops, outer):
        return any(op[0] == "section" and ((outer is not None and op[2] < outer)
                                           or walk(op[3], op[2]))
                   for op in ops)
    return any(walk(thread["ops"], None) for thread in program["threads"])


def differ(a, b, sameOrder, program):
    """Why two explorations of one program disagree, or None."""
    if a.status == 2 or b.status == 2 or a.status == 3 or b.status == 3:
        return "refused or hung"
    if a.status != b.status or a.kind != b.kind:
        return "different outcomes"
    if a.status == 1 and (a.kind != "deadlock" or not inverted(program)):
        return f"unexpected failure {a.kind}"
    if sameOrder:
        if a.summary != b.summary or a.outputs != b.outputs:
            return "different runs"
    elif a.status == 0 and set(a.outputs) != set(b.outputs):
        return "different outputs"
    elif a.status == 0 and a.summary.split(",")[1] != b.summary.split(",")[1]:
        return "different numbers of traces"
    return None


BOUNDS = ("0", "1", "2", "all")


def compare(explorer, binary, program, mode, runs, folder, bounds=BOUNDS, fresh=True):
    """Explores at each bound until one search does not finish: returns
    (divergences, bounds finished, bounds where both failed, runs made); a divergence is a dict."""
    found, finished, failed, made = [], [], [], 0
    last = None
    for bound in bounds:
        results = {}
        for reduction in ("dpor", "none"):
            options = options_of(program, mode, bound, reduction) + ["--runs", str(runs)]
            results[reduction] = explore(explorer, binary, options, folder)
            made += results[reduction].runs
            if results[reduction].bounded:
                break
        if any(r.bounded for r in results.values()):
            break
        finished.append(bound)
        if results["dpor"].status == 1:
            failed.append(bound)
        why = differ(results["none"], results["dpor"], False, program)
        if why:
            found.append({"bound": bound, "what": why, "a": results["none"],
                          "b": results["dpor"], "sides": ("--reduction none", "--reduction dpor")})
            break
        last = (bound, results["dpor"])
    if fresh and last:
        bound, dpor = last
        options = options_of(program, mode, bound, "dpor") + ["--runs", str(runs), "--fresh-process"]
        restored = explore(explorer, binary, options, folder)
        made += restored.runs
        why = differ(dpor, restored, True, program)
        if why:
            found.append({"bound": bound, "what": why + " with --fresh-process",
                          "a": dpor, "b": restored, "sides": ("restored", "--fresh-process")})
    return found, finished, failed, made


def build(program, mode, folder, cc, wrapper):
    source = os.path.join(folder, "program.c")
    binary = os.path.join(folder, "program")
    with open(source, "w") as f:
        f.write(render(program))
    compiler = [cc] if mode == "sync" else [wrapper]
    command = [*compiler, "-O0", "-g", "-pthread", "-Wall", "-Wextra", "-Werror",
               source, "-o", binary]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed:\n{done.stdout}")
    return binary


def drops(program):
    """Programs with one part less: a thread (with the threads it made), a
    thread's detached or unjoined mark, the spurious wake-ups, or one
    operation at any depth."""
    threads = program["threads"]
    for t in range(len(threads) - 1, 0, -1):
        gone = {t}
        for c in range(t + 1, len(threads)):
            if threads[c]["parent"] in gone:
                gone.add(c)
        kept = [i for i in range(len(threads)) if i not in gone]
        renumber = {old: new for new, old in enumerate(kept)}
        smaller = json.loads(json.dumps(program))
        smaller["threads"] = []
        for old in kept:
            thread = json.loads(json.dumps(threads[old]))
            if thread["parent"] is not None:
                thread["parent"] = renumber[thread["parent"]]
            smaller["threads"].append(thread)
        yield smaller
    for t, thread in enumerate(threads):
        for mark in ("detached", "unjoined"):
            if thread.get(mark):
                smaller = json.loads(json.dumps(program))
                smaller["threads"][t][mark] = False
                yield smaller
    if program.get("spurious"):
        smaller = json.loads(json.dumps(program))
        smaller["spurious"] = 0
        yield smaller

    def paths(ops, prefix):
        for i, op in enumerate(ops):
            yield prefix + [i]
            if op[0] == "section":
                yield from paths(op[3], prefix + [i, 3])
    for t, thread in enumerate(threads):
        for path in list(paths(thread["ops"], [])):
            smaller = json.loads(json.dumps(program))
            ops = smaller["threads"][t]["ops"]
            for step in path[:-1]:
                ops = ops[step]
            del ops[path[-1]]
            yield smaller


def minimise(explorer, program, mode, divergence, runs, folder, cc, wrapper):
    bound = divergence["bound"]
    fresh = "fresh" in divergence["what"]
    # Dropping a post or a thread may make any program deadlock.
    if divergence["what"].startswith("unexpected failure"):
        return program, divergence

    def diverges(candidate):
        try:
            binary = build(candidate, mode, folder, cc, wrapper)
        except RuntimeError:
            return None
        found, _, _, _ = compare(explorer, binary, candidate, mode, runs, folder,
                              bounds=(bound,), fresh=fresh)
        for d in found:
            if d["what"] == divergence["what"]:
                return d
        return None
    best = divergence
    shrunk = True
    while shrunk:
        shrunk = False
        for candidate in drops(program):
            d = diverges(candidate)
            if d:
                program, best, shrunk = candidate, d, True
                break
    return program, best


def describe(program, mode, divergence):
    """The divergence in one line: both command lines and their results,
    then lines of outputs only one side saw."""
    bound = divergence["bound"]
    a, b = divergence["a"], divergence["b"]
    if "fresh" in divergence["what"]:
        first = options_of(program, mode, bound, "dpor")
        second = first + ["--fresh-process"]
    else:
        first = options_of(program, mode, bound, "none")
        second = options_of(program, mode, bound, "dpor")
    compiler = "cc" if mode == "sync" else "vesk-explore-cc"
    line = f"{divergence['what']}: {compiler} -pthread program.c -o program;"
    for options, result in ((first, a), (second, b)):
        line += (f" `vesk-explore {' '.join(options)} --check 'cat; echo @@@' -- ./program`"
                 f" gives {result.outcome()} ({result.summary}; {result.last});")
    lines = [line.rstrip(";")]
    if a.status == 0 and b.status == 0:
        for side, mine, other in ((divergence["sides"][0], a, b), (divergence["sides"][1], b, a)):
            for item in sorted(set(mine.outputs) - set(other.outputs))[:5]:
                lines.append(f"  only {side}: " + item.strip().replace("\n", " | "))
    return lines


def main():
    constructsHelp = "\n".join(f"  {name}: {text}" for name, text in CONSTRUCTS.items())
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=f"constructs (default: {','.join(DEFAULT_CONSTRUCTS)}):\n{constructsHelp}")
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("program", "check"):
        p = sub.add_parser(name)
        if name == "program":
            p.add_argument("seed", type=int)
        else:
            p.add_argument("explorer")
            p.add_argument("--seeds", default="1:100")
            p.add_argument("--runs", type=int, default=300)
            p.add_argument("--bounds", default=",".join(BOUNDS))
            p.add_argument("--cc", default="cc")
            p.add_argument("--wrapper", default="vesk-explore-cc")
            p.add_argument("--save")
            p.add_argument("--jobs", type=int, default=1)
            p.add_argument("--minimise", action="store_true")
        p.add_argument("--with", dest="plus", default="")
        p.add_argument("--without", dest="minus", default="")
        p.add_argument("--only", default="")
        p.add_argument("--mode", choices=MODES, default="sync")
    args = parser.parse_args()
    constructs = list(DEFAULT_CONSTRUCTS)
    if args.only:
        constructs = args.only.split(",")
    constructs += [c for c in args.plus.split(",") if c and c not in constructs]
    constructs = [c for c in constructs if c not in args.minus.split(",")]
    unknown = [c for c in constructs if c not in CONSTRUCTS]
    if unknown:
        parser.error(f"unknown constructs {','.join(unknown)}; known: {','.join(CONSTRUCTS)}")
    if args.command == "program":
        sys.stdout.write(render(generate(args.seed, constructs, args.mode)))
        return 0
    first, count = (int(x) for x in args.seeds.split(":"))
    started = time.monotonic()
    cpu = os.times()
    figures = {"programs": 0, "runs": 0, "divergences": 0,
               "finished": {b: 0 for b in BOUNDS}, "failed": {b: 0 for b in BOUNDS}}
    scratch = tempfile.mkdtemp(prefix="vesk-generated-")

    def examine(seed):
        folder = os.path.join(scratch, str(seed))
        os.makedirs(folder)
        program = generate(seed, constructs, args.mode)
        binary = build(program, args.mode, folder, args.cc, args.wrapper)
        return (seed, program, folder) + compare(
            args.explorer, binary, program, args.mode, args.runs, folder,
            bounds=args.bounds.split(","))
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for seed, program, folder, found, finished, failed, made in pool.map(
                    examine, range(first, first + count)):
                figures["programs"] += 1
                figures["runs"] += made
                for bound in finished:
                    figures["finished"][bound] += 1
                for bound in failed:
                    figures["failed"][bound] += 1
                for number, divergence in enumerate(found):
                    figures["divergences"] += 1
                    print(f"seed {seed} --mode {args.mode}: {divergence['what']} at --preemptions {divergence['bound']}")
                    for line in describe(program, args.mode, divergence):
                        print("  " + line)
                    if args.minimise:
                        small, d = minimise(args.explorer, program, args.mode, divergence,
                                            args.runs, folder, args.cc, args.wrapper)
                        text = describe(small, args.mode, d)
                        print("  minimised:")
                        for line in text:
                            print("    " + line)
                        if args.save:
                            saved = os.path.join(args.save, f"{args.mode}-seed{seed}-{number}")
                            os.makedirs(saved, exist_ok=True)
                            with open(os.path.join(saved, "program.c"), "w") as f:
                                f.write(render(small))
                            with open(os.path.join(saved, "program.json"), "w") as f:
                                json.dump(small, f)
                            with open(os.path.join(saved, "README"), "w") as f:
                                f.write("\n".join(text) + "\n")
                                f.write(f"  (seed {seed}, constructs {','.join(constructs)}, minimised)\n")
                sys.stdout.flush()
                shutil.rmtree(folder, ignore_errors=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    spent = os.times()
    cpuTime = (spent.children_user + spent.children_system + spent.user + spent.system
               - cpu.children_user - cpu.children_system - cpu.user - cpu.system)
    finished = ", ".join(f"{b}: {n} ({figures['failed'][b]} deadlocked)"
                         for b, n in figures["finished"].items())
    print(f"programs {figures['programs']}, runs {figures['runs']}, divergences "
          f"{figures['divergences']}, finished at bounds ({finished}), "
          f"{time.monotonic() - started:.1f} s, processor {cpuTime:.1f} s")
    return 1 if figures["divergences"] else 0


if __name__ == "__main__":
    sys.exit(main())
