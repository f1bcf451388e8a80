#!/usr/bin/env python3
"""--html: the page of a replayed run, on html/picture.c's failures.

    html.py structure VESK_EXPLORE PICTURE
    html.py screenshot VESK_EXPLORE PICTURE [DIR]

structure: each failure is found, then replayed with --trace and --html;
the page is well formed, loads nothing from outside, has a column per
thread and a row per step of the trace (in its thread's column, with its
call and site, and a stack to hover over), as many rows marked preempted
as the failure line counts preemptions and the wake-up without notify
marked, the failure with its kind and detail, a deadlock's cycle (its
blocked threads and the steps that took what they wait for, not the
thread that only joins one of them) or a race's two accesses in their
threads' columns with their sites, the earlier between the steps its
thread made it between, the later in the last row; the program's path and output shown
as text; a run too long to show whole, a passing run and a page that
cannot be written.

screenshot: headless Chromium takes a picture of the deadlock's page and
of the race's, which must be no blank: many colours, the highlight's red
and the first object's colour among them. With DIR, the pictures are
saved there as deadlock.png and race.png (html/deadlock.png and
html/race.png beside this file were made so). Exits 77, a skip, where
chromium is not on PATH.
"""
import html.parser
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

VOID = {"meta", "br", "path", "circle", "line", "img", "link", "input", "hr"}
failures = []


def fail(message):
    failures.append(message)
    print("FAILED: " + message)


class Element:
    def __init__(self, tag, attributes, parent):
        self.tag = tag
        self.attributes = dict(attributes)
        self.parent = parent
        self.children = []
        self.texts = []

    def classes(self):
        return self.attributes.get("class", "").split()

    def text(self):
        return "".join(part if isinstance(part, str) else part.text()
                       for part in self.texts)

    def find(self, tag=None, cls=None):
        found = []
        for child in self.children:
            if ((tag is None or child.tag == tag)
                    and (cls is None or cls in child.classes())):
                found.append(child)
            found.extend(child.find(tag, cls))
        return found


class Tree(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Element("#document", {}, None)
        self.at = self.root
        self.problems = []
        self.doctype = None

    def handle_decl(self, decl):
        self.doctype = decl

    def handle_starttag(self, tag, attrs):
        element = Element(tag, attrs, self.at)
        self.at.children.append(element)
        self.at.texts.append(element)
        if tag not in VOID:
            self.at = element

    def handle_startendtag(self, tag, attrs):
        element = Element(tag, attrs, self.at)
        self.at.children.append(element)
        self.at.texts.append(element)

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if self.at.tag != tag:
            self.problems.append(f"</{tag}> closes <{self.at.tag}>")
            return
        self.at = self.at.parent

    def handle_data(self, data):
        self.at.texts.append(data)


def run(command, status, cwd=None):
    done = subprocess.run(command, capture_output=True, text=True, timeout=60,
                          cwd=cwd)
    if done.returncode != status:
        fail(f"{' '.join(command)}: status {done.returncode}, not {status}: "
             f"{done.stderr.strip()[-300:]}")
    return done


def explored(explore, program, mode, options, cwd=None):
    """The failure KIND, DETAIL, SCHEDULE and preemptions explored."""
    out = run([explore, *options, "--", program, mode], 1, cwd).stdout
    found = re.search(r"^failure: ([a-z-]+): (.*); schedule (\S+); "
                      r"(\d+) preemptions?$", out, re.M)
    if not found:
        fail(f"{mode}: no failure line in {out!r}")
        return None
    return found.group(1), found.group(2), found.group(3), int(found.group(4))


def parsed(path):
    with open(path, encoding="utf-8") as stream:
        text = stream.read()
    tree = Tree()
    tree.feed(text)
    tree.close()
    return text, tree


def check_page(name, text, tree):
    if tree.doctype is None or tree.doctype.lower() != "doctype html":
        fail(f"{name}: no <!DOCTYPE html>")
    for problem in tree.problems:
        fail(f"{name}: not well formed: {problem}")
    if tree.at is not tree.root:
        fail(f"{name}: <{tree.at.tag}> never closed")
    for tag in ("html", "head", "body"):
        if len(tree.root.find(tag)) != 1:
            fail(f"{name}: not one <{tag}>")
    head = tree.root.find("head")
    if not head or [e.tag for e in head[0].children] != [
            "meta", "title", "style"]:
        fail(f"{name}: the head is not a charset, a title and a style")
    if re.search(r"https?:|//[a-z]", text, re.I):
        fail(f"{name}: names a resource by URL")
    for element in tree.root.find():
        if element.tag in ("link", "img", "iframe", "object", "embed",
                           "script") or {"src", "href"} & set(
                               element.attributes):
            fail(f"{name}: loads something: <{element.tag} "
                 f"{element.attributes}>")


def check_colours(name, tree):
    """Each object in one colour all through the page, and two in two."""
    colours = {}
    for chip in tree.root.find("span", "obj"):
        colours.setdefault(chip.text(), set()).add(
            chip.attributes.get("style"))
    if len(colours) < 2 or any(len(c) != 1 for c in colours.values()):
        fail(f"{name}: objects' colours {colours}")
    elif len({c.pop() for c in colours.values()}) != len(colours):
        fail(f"{name}: two objects in one colour")


def trace_of(stderr):
    steps = []
    for line in stderr.splitlines():
        found = re.match(r"trace: (\d+) thread (\d+) (\S+)(?: (0x[0-9a-f]+))?"
                         r"(?: = \S+)?(?: at (.*))?$", line)
        if found:
            steps.append((int(found.group(2)), found.group(3), found.group(4),
                          found.group(5)))
    return steps


def check_steps(name, tree, steps, threads):
    table = tree.root.find("table", "run")
    if len(table) != 1:
        fail(f"{name}: not one table of the run")
        return []
    heads = table[0].find("th", "thread")
    if [h.attributes.get("data-thread") for h in heads] != [
            str(t) for t in range(threads)]:
        fail(f"{name}: thread columns {[h.text() for h in heads]}, "
             f"not {threads}")
    rows = table[0].find("tr", "step")
    # Every step in order, in a row of its own or in a gap's count.
    numbers = []
    for row in table[0].find("tr"):
        if "step" in row.classes():
            numbers.append(int(row.attributes.get("data-step", -1)))
        elif "gap" in row.classes():
            start = int(row.attributes.get("data-from", -1))
            numbers.extend(range(start,
                                 start + int(row.attributes["data-count"])))
    if numbers != list(range(len(steps))):
        fail(f"{name}: {len(rows)} rows of steps and gaps for "
             f"{len(steps)} steps")
        return rows
    for row in rows:
        number = int(row.attributes["data-step"])
        thread, call, obj, site = steps[number]
        cells = row.find("td")
        if len(cells) != threads + 1:
            fail(f"{name}: step {number} has {len(cells)} cells")
            continue
        cell = cells[thread + 1]
        texts = [c.text().strip() for c in cells[1:]]
        if "ev" not in cell.classes() or sum(bool(t) for t in texts) != 1:
            fail(f"{name}: step {number} not in thread {thread}'s column")
            continue
        shown = cell.text()
        if call not in shown or (obj and obj not in shown) or (
                site and site not in shown):
            fail(f"{name}: step {number} shows {shown!r}, not {call} {obj} "
                 f"{site}")
        tips = cell.find(cls="tip")
        if len(tips) != 1 or (site and site not in tips[0].text()):
            fail(f"{name}: step {number} has no stack to hover over")
    return rows


def structure(explore, picture):
    scratch = tempfile.mkdtemp()
    try:
        # A path that is HTML, which the page must show as text.
        program = os.path.join(scratch, "pic<i>&'\"ture")
        os.symlink(picture, program)
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              "html", "picture.c")
        with open(source, encoding="utf-8") as stream:
            lines = stream.read().splitlines()

        def line_of(text):
            return "picture.c:%d" % next(n + 1 for n, line in enumerate(lines)
                                         if text in line)

        cases = [("deadlock", [], 3), ("race", [], 2),
                 ("wakeup", ["--spurious", "1"], 2)]
        for mode, options, threads in cases:
            found = explored(explore, program, mode, options)
            if found is None:
                continue
            kind, detail, schedule, preemptions = found
            page = os.path.join(scratch, mode + ".html")
            done = run([explore, "--replay", schedule, "--trace", "--html",
                        page, "--", program, mode], 1)
            text, tree = parsed(page)
            check_page(mode, text, tree)
            rows = check_steps(mode, tree, trace_of(done.stderr), threads)
            check_colours(mode, tree)
            created = tree.root.find("th", "thread")[1].text()
            if "created by thread 0 at picture.c:" not in created:
                fail(f"{mode}: thread 1's column says {created!r}")
            marked = [r for r in rows if "preemption" in r.classes()]
            if len(marked) != preemptions or any(
                    "preempted" not in r.text() for r in marked):
                fail(f"{mode}: {len(marked)} steps marked preempted, not "
                     f"{preemptions}")
            woken = [r for r in rows if "wakeup" in r.classes()]
            expected = ["cond_wake"] if mode == "wakeup" else []
            if [r.find("span", "call")[0].text() for r in woken] != expected:
                fail(f"{mode}: steps marked woken: "
                     f"{[r.text() for r in woken]}")
            section = tree.root.find("section", "failure")
            if (len(section) != 1
                    or section[0].attributes.get("data-kind") != kind
                    or detail not in section[0].text()):
                fail(f"{mode}: the failure {kind}: {detail} not shown")
            if tree.root.find("i") or tree.root.find("b"):
                fail(f"{mode}: the program's path or output taken as HTML")
            if "pic<i>&" not in tree.root.find("code")[0].text():
                fail(f"{mode}: the program's path not shown")
            output = tree.root.find("pre", "output")
            if not output or f'<b>&amp; "{mode}"</b>' not in output[0].text():
                fail(f"{mode}: the program's output not shown as text")
            ends = [r.text() for r in tree.root.find("tr", "end")]
            if mode == "wakeup" and (len(ends) != 1 or kind not in ends[0]):
                fail(f"wakeup: the last row {ends}, not {kind}")
            if mode == "deadlock":
                check_deadlock(tree, rows)
            elif mode == "race":
                check_race(tree, detail, line_of, trace_of(done.stderr))

        # A run too long to show whole: its first 500 steps, its last 2000
        # and the preemption among the others.
        page = os.path.join(scratch, "long.html")
        done = run([explore, "--replay", "2000.1", "--trace", "--html", page,
                    "--", program, "long"], 0)
        text, tree = parsed(page)
        check_page("long", text, tree)
        steps = trace_of(done.stderr)
        rows = check_steps("long", tree, steps, 2)
        shown = [int(r.attributes["data-step"]) for r in rows]
        preempted = [int(r.attributes["data-step"]) for r in rows
                     if "preemption" in r.classes()]
        if (len(steps) < 6000 or len(preempted) != 1
                or not 500 < preempted[0] < len(steps) - 2000
                or shown != [*range(500), preempted[0],
                             *range(len(steps) - 2000, len(steps))]):
            fail(f"long: of {len(steps)} steps, {len(shown)} shown, "
                 f"preempted {preempted}")

        # A run that passes, and a page that cannot be written.
        page = os.path.join(scratch, "passed.html")
        run([explore, "--replay", "default", "--html", page, "--", program,
             "wakeup"], 0)
        text, tree = parsed(page)
        check_page("passed", text, tree)
        if tree.root.find("section", "failure") or not tree.root.find(
                "section", "passed"):
            fail("passed: the page shows a failure")
        missing = os.path.join(scratch, "no-such-folder", "page.html")
        done = run([explore, "--replay", "default", "--html", missing, "--",
                    program, "wakeup"], 2)
        if not re.fullmatch(r"vesk-explore: cannot write .*page\.html: "
                            r"No such file or directory\n", done.stderr):
            fail(f"unwritable page: {done.stderr!r}")
    finally:
        shutil.rmtree(scratch)


def check_deadlock(tree, rows):
    waits = {w.attributes.get("data-thread"): w
             for w in tree.root.find("td", "wait")}
    cycle = sorted(t for t, w in waits.items() if "cycle" in w.classes())
    if sorted(waits) != ["0", "1", "2"] or cycle != ["0", "1"]:
        fail(f"deadlock: blocked {sorted(waits)}, in the cycle {cycle}")
    # Each thread of the cycle took the mutex the other waits for.
    taken = {}
    for row in rows:
        for cell in row.find("td", "cycle"):
            chips = cell.find("span", "obj")
            taken[row.attributes.get("data-thread")] = (
                cell.find("span", "call")[0].text(),
                chips[0].text() if chips else None)
    for waiter, holder in (("0", "1"), ("1", "0")):
        wanted = waits.get(waiter)
        wanted = wanted.find("span", "obj")[0].text() if wanted else None
        if taken.get(holder) != ("mutex_lock", wanted):
            fail(f"deadlock: thread {holder}'s taking of {wanted} not "
                 f"highlighted: {taken}")
    edges = tree.root.find("line", "edge")
    if len(edges) != 3 or len([e for e in edges if "cycle" in e.classes()
                               ]) != 2:
        fail(f"deadlock: the graph has {len(edges)} waits, not 3 with 2 in "
             "the cycle")


def check_race(tree, detail, line_of, steps):
    found = re.match(r"thread (\d+) writes .* unordered with thread (\d+)'s "
                     r"read", detail)
    accesses = {a.attributes.get("data-access"): a
                for a in tree.root.find("td", "race")}
    if not found or sorted(accesses) != ["earlier", "later"]:
        fail(f"race: accesses {sorted(accesses)} for {detail}")
        return
    for which, thread, site, caller in (
            ("later", found.group(1), line_of("value = number"),
             line_of("publish(42)")),
            ("earlier", found.group(2), line_of("return value"),
             line_of('printf("%d\\n", peek())'))):
        access = accesses[which]
        cells = access.parent.find("td")
        column = cells.index(access) - 1
        text = access.text()
        if str(column) != thread or access.attributes.get(
                "data-thread") != thread:
            fail(f"race: the {which} access in column {column}, not {thread}")
        if site not in text or caller not in text:
            fail(f"race: the {which} access shows {text!r}, not {site} "
                 f"from {caller}")
        tips = access.find(cls="tip")
        if not tips or caller not in tips[0].text():
            fail(f"race: the {which} access has no stack to hover over")
        if sum(bool(c.text().strip()) for c in cells[1:]) != 1:
            fail(f"race: the {which} access shares its row")
    # main reads right after it creates the writer, before it prints: the
    # earlier access between those two steps, the later in the last row.
    rows = accesses["earlier"].parent.parent.find("tr")
    at = rows.index(accesses["earlier"].parent)
    create = next(n for n, step in enumerate(steps)
                  if step[:2] == (int(found.group(2)), "create"))
    around = [rows[at + offset].attributes.get("data-step")
              for offset in (-1, 1) if 0 <= at + offset < len(rows)]
    if around != [str(create), str(create + 1)]:
        fail(f"race: the earlier access between steps {around}, not "
             f"{create} and {create + 1}")
    if rows[-1] is not accesses["later"].parent or "end" not in rows[
            -1].classes():
        fail("race: the later access not in the last row")


def pixels(path):
    """The distinct colours of an 8-bit RGB or RGBA PNG, and its size."""
    with open(path, "rb") as stream:
        data = stream.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    position, compressed = 8, b""
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        position += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(
                ">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError(f"a PNG of depth {depth}, colour type {colour}")
    size = 3 if colour == 2 else 4
    raw = zlib.decompress(compressed)
    stride = width * size
    previous = bytearray(stride)
    colours = set()
    for row in range(height):
        start = row * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - size] if i >= size else 0
            up = previous[i]
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                corner = previous[i - size] if i >= size else 0
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                best = left if pa <= pb and pa <= pc else (
                    up if pb <= pc else corner)
                line[i] = (line[i] + best) & 255
        colours.update(bytes(line[i:i + 3]) for i in range(0, stride, size))
        previous = line
    return colours, width, height


def screenshot(explore, picture, keep):
    chromium = shutil.which("chromium")
    if chromium is None:
        print("chromium is not on PATH: skipped")
        return 77
    scratch = tempfile.mkdtemp()
    try:
        program = os.path.join(scratch, "picture")
        os.symlink(picture, program)
        for mode, width, height in (("deadlock", 860, 980),
                                    ("race", 860, 680)):
            found = explored(explore, "./picture", mode, [], scratch)
            if found is None:
                continue
            page = os.path.join(scratch, mode + ".html")
            run([explore, "--replay", found[2], "--html", page, "--",
                 "./picture", mode], 1, scratch)
            shot = os.path.join(scratch, mode + ".png")
            profile = tempfile.mkdtemp(dir=scratch)
            command = [
                "timeout", "60", chromium, "--headless", "--disable-gpu",
                "--disable-quic", "--no-first-run",
                "--disable-background-networking",
                "--disable-component-update", "--disable-sync",
                "--hide-scrollbars", "--user-data-dir=" + profile,
                f"--window-size={width},{height}", "--screenshot=" + shot,
                "file://" + page
            ]
            if hasattr(os, "geteuid") and os.geteuid() == 0:
                command.insert(3, "--no-sandbox")
            subprocess.run(command, capture_output=True, timeout=90,
                           cwd=scratch)
            if not os.path.isfile(shot):
                fail(f"{mode}: chromium made no screenshot")
                continue
            colours, shot_width, shot_height = pixels(shot)
            if (shot_width, shot_height) != (width, height):
                fail(f"{mode}: a screenshot of {shot_width}x{shot_height}")
            for name, colour in (("highlight's red", b"\xdc\x26\x26"),
                                 ("first object's colour",
                                  b"\x8d\xd3\xc7")):
                if colour not in colours:
                    fail(f"{mode}: the screenshot lacks the {name}")
            if len(colours) < 50:
                fail(f"{mode}: the screenshot is blank: {len(colours)} "
                     "colours")
            if keep:
                shutil.copy(shot, os.path.join(keep, mode + ".png"))
    finally:
        shutil.rmtree(scratch)
    return 0


def main():
    what, explore, picture = sys.argv[1:4]
    explore = os.path.abspath(explore)
    status = 0
    if what == "structure":
        structure(explore, os.path.abspath(picture))
    else:
        status = screenshot(explore, os.path.abspath(picture),
                            sys.argv[4] if len(sys.argv) > 4 else None)
    return 1 if failures else status


if __name__ == "__main__":
    sys.exit(main())
