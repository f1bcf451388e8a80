#!/usr/bin/env python3
"""Runs vesk_bench and prints one Markdown table: for every case the median
time of raw pthread, vesk and the standard library, each one's ratio to raw
pthread, and the spread of its repetitions: their interquartile range (the
middle half of them) as a share of the median.

    bench/report.py BUILD_DIR|PATH/TO/vesk_bench [BENCHMARK_ARGS...]

Arguments after the first go to the benchmark binary, for example
--benchmark_repetitions=40 or --benchmark_filter=handoff. The binary runs
its cases in random interleaving, 20 repetitions of at least 0.1 s each,
unless told otherwise. Uses the Python standard library only.
"""

import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile

BASELINE = "raw"
OTHERS = ("vesk", "std")


def benchmark_binary(path):
    if os.path.isdir(path):
        path = os.path.join(path, "bench", "vesk_bench")
    if not os.access(path, os.X_OK):
        sys.exit(f"report.py: no benchmark binary at {path}")
    return path


def split_name(name):
    """'vesk/contended/real_time/threads:2' -> ('vesk', 'contended/threads:2')"""
    implementation, _, case = name.partition("/")
    return implementation, "/".join(p for p in case.split("/") if p != "real_time")


def registered_cases(binary):
    """The binary's cases in the order they are registered."""
    listing = subprocess.run([binary, "--benchmark_list_tests=true"],
                             check=True, capture_output=True, text=True)
    order = []
    for name in listing.stdout.split():
        implementation, case = split_name(name)
        if implementation == BASELINE:
            order.append(case)
    return order


def run(binary, extra_args):
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "bench.json")
        command = [binary, f"--benchmark_out={out}",
                   "--benchmark_out_format=json", *extra_args]
        print("running:", " ".join(command), file=sys.stderr)
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        with open(out, encoding="utf-8") as f:
            return json.load(f)


def nanoseconds(entry):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[entry["time_unit"]]
    return entry["real_time"] * scale


class Figures:
    """One implementation's repetitions of one case."""

    def __init__(self):
        self.runs = []
        self.median = None  # the benchmark's own median aggregate
        self.error = None

    def typical(self):
        # A single repetition comes without aggregates.
        return self.median if self.median is not None else statistics.median(self.runs)

    def spread(self):
        if len(self.runs) < 2:
            return 0.0
        lower, _, upper = statistics.quantiles(self.runs, n=4, method="inclusive")
        return (upper - lower) / self.typical()


def collect(results):
    """{case: {implementation: Figures}}"""
    cases = {}
    for entry in results["benchmarks"]:
        implementation, case = split_name(entry["run_name"])
        figures = cases.setdefault(case, {}).setdefault(implementation, Figures())
        if entry.get("error_occurred"):
            figures.error = entry.get("error_message", "skipped")
        elif entry["run_type"] == "aggregate":
            if entry["aggregate_name"] == "median":
                figures.median = nanoseconds(entry)
        else:
            figures.runs.append(nanoseconds(entry))
    return cases


def time_text(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.2f} ns"


def cells(figures, baseline=None):
    """Median and spread, then the ratio to the baseline if one is given."""
    count = 2 if baseline is False else 3
    if figures is None:
        return [""] * count
    if figures.error:
        return ["skipped"] + [""] * (count - 1)
    texts = [time_text(figures.typical()), f"{figures.spread() * 100:.0f}%"]
    if count == 3:
        usable = baseline is not None and not baseline.error
        texts.append(f"{figures.typical() / baseline.typical():.2f}" if usable else "")
    return texts


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def print_table(cases, order):
    header = ["case", BASELINE, "IQR"]
    for implementation in OTHERS:
        header += [implementation, "IQR", "÷ raw"]
    rows = []
    for case in sorted(cases, key=lambda c: order.index(c) if c in order else len(order)):
        by_implementation = cases[case]
        baseline = by_implementation.get(BASELINE)
        row = [case] + cells(baseline, baseline=False)
        for implementation in OTHERS:
            row += cells(by_implementation.get(implementation), baseline)
        rows.append(row)

    repetitions = max((len(f.runs) for by in cases.values() for f in by.values()),
                      default=0)
    print(f"{datetime.date.today().isoformat()}, {cpu_model()}, "
          f"{os.cpu_count()} CPUs (this process may use "
          f"{len(os.sched_getaffinity(0))}); median wall time of {repetitions} "
          "repetitions; a hand-off case's time is a round trip (two hand-offs), "
          "a contended case's the wall time per lock+unlock pair of all "
          "threads together.")
    print()
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]

    def line(values):
        return "| " + " | ".join(
            v.ljust(w) if i == 0 else v.rjust(w)
            for i, (v, w) in enumerate(zip(values, widths))) + " |"

    print(line(header))
    print("|" + "|".join("-" * (w + 1) + (":" if i else "-")
                         for i, w in enumerate(widths)) + "|")
    for row in rows:
        print(line(row))
    skipped = sorted({(case, f.error) for case, by in cases.items()
                      for f in by.values() if f.error})
    if skipped:
        print()
    for case, reason in skipped:
        print(f"{case} skipped: {reason}")


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        sys.exit(__doc__.strip())
    binary = benchmark_binary(sys.argv[1])
    order = registered_cases(binary)
    print_table(collect(run(binary, sys.argv[2:])), order)


if __name__ == "__main__":
    main()
