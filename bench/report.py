#!/usr/bin/env python3
"""Runs vesk_bench and prints one Markdown table: for every case the median
time of raw pthread, vesk and the standard library, each one's ratio to raw
pthread, and the spread of its repetitions: their interquartile range (the
middle half of them) as a share of the median.

    bench/report.py BUILD_DIR|PATH/TO/vesk_bench [BENCHMARK_ARGS...]

Arguments after the first go to the benchmark binary, for example
--benchmark_repetitions=20 or --benchmark_filter=handoff. The binary runs
its cases in random interleaving, 20 repetitions of at least 0.1 s each,
unless told otherwise.
Uses the Python standard library only.
"""

import datetime
import json
import os
import subprocess
import sys
import statistics
import tempfile

IMPLEMENTATIONS = ("raw", "vesk", "std")


def benchmark_binary(path):
    if os.path.isdir(path):
        path = os.path.join(path, "bench", "vesk_bench")
    if not os.access(path, os.X_OK):
        sys.exit(f"report.py: no benchmark binary at {path}")
    return path


def registered_cases(binary):
    """The binary's cases in the order they are registered, raw's first."""
    listing = subprocess.run([binary, "--benchmark_list_tests=true"],
                             check=True, capture_output=True, text=True)
    order = []
    for name in listing.stdout.split():
        implementation, case = split_name(name)
        if implementation == IMPLEMENTATIONS[0]:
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


def split_name(run_name):
    """'vesk/contended/real_time/threads:2' -> ('vesk', 'contended/threads:2')"""
    implementation, _, case = run_name.partition("/")
    parts = [p for p in case.split("/") if p != "real_time"]
    return implementation, "/".join(parts)


def collect(results):
    """{case: {implementation: {'median': ns, 'runs': [ns...], 'error': str}}}"""
    cases = {}
    for entry in results["benchmarks"]:
        implementation, case = split_name(entry["run_name"])
        if implementation not in IMPLEMENTATIONS:
            continue
        cell = cases.setdefault(case, {}).setdefault(
            implementation, {"median": None, "runs": [], "error": None})
        if entry.get("error_occurred"):
            cell["error"] = entry.get("error_message", "skipped")
        elif entry["run_type"] == "aggregate":
            if entry["aggregate_name"] == "median":
                cell["median"] = nanoseconds(entry)
        else:
            cell["runs"].append(nanoseconds(entry))
    return cases


def time_text(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.2f} ns"


def cells(cell, raw_median):
    if cell is None:
        return ["", "", ""]
    if cell["error"]:
        return [f"skipped: {cell['error']}", "", ""]
    # A single repetition has no median aggregate.
    value = cell["median"] if cell["median"] is not None else statistics.median(cell["runs"])
    spread = 0.0
    if len(cell["runs"]) > 1 and value:
        lower, _, upper = statistics.quantiles(cell["runs"], n=4, method="inclusive")
        spread = (upper - lower) / value
    ratio = f"{value / raw_median:.2f}" if raw_median else ""
    return [time_text(value), f"{spread * 100:.0f}%", ratio]


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def print_table(results, order):
    cases = collect(results)
    cases = {case: cases[case] for case in sorted(
        cases, key=lambda c: order.index(c) if c in order else len(order))}
    header = ["case"]
    for implementation in IMPLEMENTATIONS:
        header += [implementation, "IQR", "÷ raw"]
    # raw's own ratio is 1 by definition; leave it out.
    del header[3]
    rows = []
    for case, by_implementation in cases.items():
        raw = by_implementation.get("raw")
        raw_median = None
        if raw and not raw["error"]:
            raw_median = raw["median"] if raw["median"] is not None else statistics.median(raw["runs"])
        row = [case]
        for implementation in IMPLEMENTATIONS:
            row += cells(by_implementation.get(implementation), raw_median)
        del row[3]
        rows.append(row)

    repetitions = max((len(c["runs"]) for by in cases.values()
                       for c in by.values()), default=0)
    print(f"{datetime.date.today().isoformat()}, {cpu_model()}, "
          f"{os.cpu_count()} CPUs (nproc {len(os.sched_getaffinity(0))}); "
          f"median wall time of {repetitions} interleaved repetitions; "
          "hand-offs are round trips (two hand-offs); contended is wall "
          "time per lock+unlock pair over all threads.")
    print()
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
    def line(values):
        return "| " + " | ".join(
            v.ljust(w) if i == 0 else v.rjust(w)
            for i, (v, w) in enumerate(zip(values, widths))) + " |"
    print(line(header))
    print("|" + "|".join(("-" * (w + 1)) + (":" if i else "-")
                         for i, w in enumerate(widths)) + "|")
    for row in rows:
        print(line(row))


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        sys.exit(__doc__.strip())
    binary = benchmark_binary(sys.argv[1])
    order = registered_cases(binary)
    print_table(run(binary, sys.argv[2:]), order)


if __name__ == "__main__":
    main()
