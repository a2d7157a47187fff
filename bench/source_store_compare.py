#!/usr/bin/env python3
"""Two builds of noxel_source_store_bench compared, run in turn so that the machine's load falls on both alike.

    source_store_compare.py ROUNDS BEFORE AFTER [FILTER]

Runs BEFORE, then AFTER, ROUNDS times over (each run a fresh process: a fresh run's first view
reads every source once), with --benchmark_format=json and the filter (every benchmark by default),
and prints for each benchmark the median per build of its time (CPU time for the state views, wall
time otherwise) and of its counters, with the ratio AFTER / BEFORE. Two builds of noxel_bench are
compared the same way (BM_StartAfterStoppedSweep, the start after a stopped summarising sweep).
"""
import json
import statistics
import subprocess
import sys


def run(program, pattern):
    out = subprocess.run([program, "--benchmark_format=json", "--benchmark_filter=" + pattern],
                         check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    figures = {}
    for row in json.loads(out)["benchmarks"]:
        name = row["name"]
        time = row["cpu_time"] if name.startswith("BM_StateView") else row["real_time"]
        values = {"time_" + row["time_unit"]: time}
        for key, value in row.items():
            if isinstance(value, float) and key not in ("real_time", "cpu_time", "iterations"):
                values[key] = value
        figures[name] = values
    return figures


def main():
    rounds, before, after = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    pattern = sys.argv[4] if len(sys.argv) > 4 else "."
    runs = {"before": [], "after": []}
    for _ in range(rounds):
        runs["before"].append(run(before, pattern))
        runs["after"].append(run(after, pattern))
    names = list(runs["after"][0].keys())
    print(f"{'benchmark':45} {'figure':22} {'before':>12} {'after':>12} {'after/before':>13}")
    for name in names:
        for figure in runs["after"][0][name]:
            medians = {}
            for build in ("before", "after"):
                seen = [r[name][figure] for r in runs[build] if name in r and figure in r[name]]
                medians[build] = statistics.median(seen) if seen else float("nan")
            ratio = medians["after"] / medians["before"] if medians["before"] else float("nan")
            print(f"{name:45} {figure:22} {medians['before']:12.3f} {medians['after']:12.3f} {ratio:13.3f}")


if __name__ == "__main__":
    main()
