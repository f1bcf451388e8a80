#!/usr/bin/env python3
"""Runs every shell block of the project's Markdown files as it is written.

Each fenced block marked sh, bash, shell or console carries, on the line
just above its fence, one of

    <!-- run: FORMS[; OPTION: VALUE]... -->
    <!-- not run: REASON -->

FORMS, separated by commas, say where the block runs:

    clone        a copy of the tracked tree whose build/default is the
                 tree's own, built already; the block runs at its top
    fresh clone  a copy of the tracked tree with no build folder
    packages     an empty folder, with the installed tools (--prefix) first
                 in PATH

In every form /home/you in a command stands for the folder the block runs
in, and /opt/vesk for the installed tools (in the clone forms, a folder
whose bin/ links to the build's tools); in what a command prints, they and
the explorer's own path stand back as the README writes them. The options:

    files: PATH...    tracked files copied into the folder by their names
    status: N...      the exit status of each command (default 0)
    vary: REGEX       parts of the output that differ from run to run
    needs: PROGRAM... the block is skipped, saying so, without them in PATH

A sh block runs as one bash -e script; only its status is checked. In a
console block, each line starting "$ " is a command (a trailing backslash
continues it) and the lines up to the next are what it prints on standard
output, all of which must match. A block of any kind whose fence is
preceded by <!-- file: NAME --> is written as NAME into the folder of every
block after it in the same file.

    run_blocks.py --form clone --source TREE --build BUILD
    run_blocks.py --form packages --source TREE --prefix PREFIX

exits 1 when a block fails or a shell block has no mark, else 0.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

SHELLS = {"sh", "bash", "shell", "console"}
MARK = re.compile(r"^<!--\s*(run|not run|file):\s*(.*?)\s*-->$")
FORMS = {"clone", "fresh clone", "packages"}


class Block:
    def __init__(self, path, line, info, text, mark):
        self.path, self.line, self.info, self.text = path, line, info, text
        self.mark = mark

    def where(self):
        return f"{self.path}:{self.line}"


def blocks_of(path, relative):
    lines = open(path, encoding="utf-8").read().split("\n")
    found, i = [], 0
    while i < len(lines):
        fence = re.match(r"^(```+)(\S*)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        end = i + 1
        while end < len(lines) and lines[end] != fence.group(1):
            end += 1
        mark = MARK.match(lines[i - 1].strip()) if i > 0 else None
        found.append(Block(relative, i + 1, fence.group(2),
                           "\n".join(lines[i + 1:end]), mark))
        i = end + 1
    return found


def tracked_files(source):
    """The files of the tree: git's, or outside a checkout every file but
    the build folder's and the hidden ones."""
    listing = subprocess.run(["git", "-C", source, "ls-files", "-z"],
                             capture_output=True, text=True)
    if listing.returncode == 0:
        return [f for f in listing.stdout.split("\0") if f]
    found = []
    for top, dirs, files in os.walk(source):
        dirs[:] = [d for d in dirs if not d.startswith(".") and d != "build"]
        found += [os.path.relpath(os.path.join(top, f), source)
                  for f in files]
    return found


def markdown_files(source):
    return sorted(f for f in tracked_files(source) if f.endswith(".md"))


def parse_run(text):
    parts = [p.strip() for p in text.split(";")]
    forms = {f.strip() for f in parts[0].split(",")}
    options = {}
    for part in parts[1:]:
        key, _, value = part.partition(":")
        options[key.strip()] = value.strip()
    return forms, options


def console_commands(text):
    """(command, expected output lines) for each "$ " line of the block."""
    commands, lines = [], text.split("\n")
    i = 0
    while i < len(lines):
        if not lines[i].startswith("$ "):
            raise ValueError(f"a line before the first command: {lines[i]!r}")
        command = lines[i][2:]
        while command.endswith("\\") and i + 1 < len(lines):
            i += 1
            command += "\n" + lines[i]
        i += 1
        shown = []
        while i < len(lines) and not lines[i].startswith("$ "):
            shown.append(lines[i])
            i += 1
        commands.append((command, shown))
    return commands


class Runner:
    def __init__(self, args):
        self.args = args
        self.source = os.path.realpath(args.source)
        self.scratch = tempfile.mkdtemp(prefix="readme-blocks-")
        self.failed = False
        if args.form == "packages":
            self.prefix = os.path.realpath(args.prefix)
        else:
            self.build = os.path.realpath(args.build)
            self.prefix = os.path.join(self.scratch, "prefix")
            os.makedirs(os.path.join(self.prefix, "bin"))
            for tool in ("vesk-explore", "cc/vesk-explore-cc",
                         "cc/vesk-explore-c++"):
                os.symlink(os.path.join(self.build, "tools/explore", tool),
                           os.path.join(self.prefix, "bin",
                                        os.path.basename(tool)))
        explorer = os.path.join(self.prefix, "bin", "vesk-explore")
        self.explorer = os.path.realpath(explorer)
        self.count = 0

    def folder(self, forms):
        self.count += 1
        folder = os.path.join(self.scratch, f"block-{self.count}")
        if self.args.form == "packages":
            os.makedirs(folder)
            return folder
        for name in tracked_files(self.source):
            target = os.path.join(folder, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(os.path.join(self.source, name), target,
                         follow_symlinks=False)
        if "clone" in forms and self.args.form == "clone":
            os.makedirs(os.path.join(folder, "build"))
            os.symlink(self.build, os.path.join(folder, "build", "default"))
        return folder

    def into(self, text, folder):
        return text.replace("/home/you", folder).replace("/opt/vesk",
                                                         self.prefix)

    def back(self, text, folder):
        for real, shown in ((self.explorer, "/opt/vesk/bin/vesk-explore"),
                            (self.prefix, "/opt/vesk"), (folder, "/home/you")):
            text = text.replace(real, shown)
        return text

    def environment(self):
        env = dict(os.environ)
        env["PATH"] = os.path.join(self.prefix, "bin") + ":" + env["PATH"]
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        return env

    def fail(self, block, message):
        print(f"FAILED {block.where()}: {message}")
        self.failed = True

    def run(self, block, files):
        forms, options = parse_run(block.mark.group(2))
        unknown = forms - FORMS
        if unknown:
            self.fail(block, f"unknown form {', '.join(sorted(unknown))}")
            return
        wanted = {"clone", "fresh clone"} if self.args.form == "clone" \
            else {"packages"}
        if not forms & wanted:
            return
        missing = [p for p in options.get("needs", "").split()
                   if shutil.which(p) is None]
        if missing:
            print(f"skipped {block.where()}: needs {', '.join(missing)}")
            return
        folder = self.folder(forms)
        for name, text in files.items():
            with open(os.path.join(folder, name), "w") as stream:
                stream.write(text + "\n")
        for name in options.get("files", "").split():
            shutil.copy2(os.path.join(self.source, name), folder)
        vary = options.get("vary")
        if block.info == "console":
            try:
                commands = console_commands(block.text)
            except ValueError as error:
                self.fail(block, str(error))
                return
        else:
            commands = [(block.text, None)]
        statuses = options.get("status", "").split() or ["0"] * len(commands)
        if len(statuses) != len(commands):
            self.fail(block, f"{len(commands)} commands, "
                      f"{len(statuses)} statuses in the mark")
            return
        script, outputs = [], []
        for n, (command, _) in enumerate(commands):
            out = os.path.join(self.scratch, f"out-{self.count}-{n}")
            outputs.append(out)
            if block.info == "console":
                script.append("{ " + self.into(command, folder) + "\n} >" +
                              out + ".1 2>" + out + ".2; echo $? >" + out +
                              ".status")
            else:
                with open(out + ".sh", "w") as stream:
                    stream.write(self.into(command, folder) + "\n")
                script.append(f"bash -e {out}.sh >{out}.1 2>{out}.2; "
                              f"echo $? >{out}.status")
        # A session of its own, so that a block that hangs is killed with
        # everything it started.
        shell = subprocess.Popen(["bash", "-c", "\n".join(script)],
                                 cwd=folder, env=self.environment(),
                                 stdin=subprocess.DEVNULL,
                                 start_new_session=True)
        try:
            shell.wait(timeout=self.args.timeout)
        except subprocess.TimeoutExpired:
            os.killpg(shell.pid, signal.SIGKILL)
            shell.wait()
            self.fail(block, f"did not end within {self.args.timeout} s")
            return True
        for (command, shown), out, status in zip(commands, outputs, statuses):
            first = command.split("\n")[0]
            if not os.path.exists(out + ".status"):
                self.fail(block, f"{first}: the block ended in it or "
                          "before it")
                continue
            got = open(out + ".status").read().strip()
            stdout = self.back(open(out + ".1", errors="replace").read(), folder)
            stderr = open(out + ".2", errors="replace").read()
            if got != status:
                self.fail(block, f"{first}: status {got}, the mark says "
                          f"{status}\n{stdout}{stderr}")
                continue
            if shown is None:
                continue
            expected = "\n".join(shown).rstrip("\n")
            actual = stdout.rstrip("\n")
            if vary:
                expected = re.sub(vary, "<varies>", expected)
                actual = re.sub(vary, "<varies>", actual)
            if expected != actual:
                self.fail(block, f"{first}: prints otherwise\n--- the README\n"
                          f"{expected}\n--- the command\n{actual}\n{stderr}")
        print(f"ran {block.where()} ({self.args.form})")
        return True

    def all(self):
        ran = 0
        for name in markdown_files(self.source):
            files = {}
            for block in blocks_of(os.path.join(self.source, name), name):
                if block.mark and block.mark.group(1) == "file":
                    files[block.mark.group(2)] = block.text
                    continue
                if block.info not in SHELLS:
                    continue
                if block.mark is None:
                    self.fail(block, "a shell block without <!-- run: ... -->"
                              " or <!-- not run: REASON -->")
                elif block.mark.group(1) == "not run":
                    if not block.mark.group(2):
                        self.fail(block, "not run, with no reason")
                elif self.run(block, files):
                    ran += 1
        shutil.rmtree(self.scratch, ignore_errors=True)
        if ran == 0:
            print("no block ran")
            self.failed = True
        return 1 if self.failed else 0


def main():
    parser = argparse.ArgumentParser(
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--form", choices=("clone", "packages"), required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--build")
    parser.add_argument("--prefix")
    parser.add_argument("--timeout", type=int, default=240)
    args = parser.parse_args()
    if (args.form == "clone") != (args.build is not None) or \
            (args.form == "packages") != (args.prefix is not None):
        parser.error("--form clone needs --build, --form packages --prefix")
    return Runner(args).all()


if __name__ == "__main__":
    sys.exit(main())
