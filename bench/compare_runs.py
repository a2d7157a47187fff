#!/usr/bin/env python3
"""Whole-program comparison of our program with a peer tool on the same input.

    compare_runs.py [--reported] RUNS LABEL -- OUR COMMAND... -- PEER NAME -- PEER COMMAND... [-- PEER NAME -- ...]

Runs the commands in turn (ours, then each peer, RUNS rounds, so a change in the machine's load
falls on all of them alike), each with its standard output sent to /dev/null, and prints for each the
median wall time, the median CPU time (user + system) and the largest peak resident set, with the
ratios ours / peer (below 1 when ours is faster or smaller). A command that fails ends the script.

With --reported, our command tells its own figures on its standard output, as the benchmark programs
that take one file in do ("<seconds> <peak KiB> <pages> <text bytes> <notes> <processor seconds>"):
they count the reader processes it started, which the operating system does not count as its own
(a reader still waiting when the program ends is not its child to reap). Their peak counts each page
of a library that the program and its reader both have resident once; a program that also tells
the peak with those pages counted in each process (a seventh figure) has it printed beside.
"""
import os
import statistics
import subprocess
import sys
import time


def measure(command, reported=False):
    start = time.monotonic()
    with open(os.devnull, "wb") as devnull:
        process = subprocess.Popen(command, stdout=subprocess.PIPE if reported else devnull)
        told = process.stdout.read() if reported else b""
        _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed ({os.waitstatus_to_exitcode(status)}): {' '.join(command)}")
    if reported:
        fields = told.split()
        each = int(fields[6]) / 1024.0 if len(fields) > 6 and fields[6].isdigit() else None
        return float(fields[0]), float(fields[5]), int(fields[1]) / 1024.0, each
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, None


def main(argv):
    reported = bool(argv) and argv[0] == "--reported"
    if reported:
        argv = argv[1:]
    if len(argv) < 6 or argv[2] != "--":
        sys.exit(__doc__)
    runs, label = int(argv[0]), argv[1]
    parts, current = [], []
    for word in argv[3:]:
        if word == "--":
            parts.append(current)
            current = []
        else:
            current.append(word)
    parts.append(current)
    # ours, then (name, command) pairs
    tools = [("ours", parts[0])]
    for i in range(1, len(parts) - 1, 2):
        tools.append((" ".join(parts[i]), parts[i + 1]))
    results = {name: [] for name, _ in tools}
    for _ in range(runs):
        for name, command in tools:
            results[name].append(measure(command, reported and name == "ours"))

    def summary(name):
        rows = results[name]
        return (statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows),
                max(r[2] for r in rows))

    wall, cpu, peak = summary("ours")
    each = [r[3] for r in results["ours"] if r[3] is not None]
    print(f"{label}: ours {wall:.3f} s wall, {cpu:.3f} s CPU, {peak:.1f} MiB peak ({runs} runs, medians)")
    if each:
        print(f"  (with the library pages both processes map counted in each: {max(each):.1f} MiB peak)")
    for name, _ in tools[1:]:
        w, c, p = summary(name)
        print(f"  {name:<22} {w:.3f} s wall, {c:.3f} s CPU, {p:.1f} MiB peak;"
              f" ours/{name}: time {wall / w:.2f}x, CPU {cpu / c:.2f}x, peak {peak / p:.2f}x"
              + (f" (counted in each: {max(each) / p:.2f}x)" if each else ""))


if __name__ == "__main__":
    main(sys.argv[1:])
