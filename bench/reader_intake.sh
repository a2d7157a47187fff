#!/bin/sh
# Compares the processor time of source intake between two builds of bench/reader_intake.cpp
# (say, before and after a change), run in turn so that the machine's load falls on both alike:
#   bench/reader_intake.sh BEFORE_PROGRAM AFTER_PROGRAM [PAIRS]
# Each program runs PAIRS times (default 7), alternating; each run reads every case once in a
# fresh process (its first case pays for starting the reader). Prints, per case, the median
# processor time of each build in milliseconds and the ratio after/before.
set -eu
before=$1
after=$2
pairs=${3:-7}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
i=0
while [ "$i" -lt "$pairs" ]; do
  "$before" >>"$out/before" 2>/dev/null
  "$after" >>"$out/after" 2>/dev/null
  i=$((i + 1))
done
python3 - "$out/before" "$out/after" <<'PY'
import statistics, sys
def load(path):
    runs = {}
    for line in open(path):
        name, cpu, _wall = line.split()
        runs.setdefault(name, []).append(float(cpu))
    return runs
before, after = load(sys.argv[1]), load(sys.argv[2])
print(f"{'case':<12} {'before ms':>10} {'after ms':>10} {'ratio':>7}")
for name in before:
    b, a = statistics.median(before[name]), statistics.median(after.get(name, [float('nan')]))
    print(f"{name:<12} {b:>10.1f} {a:>10.1f} {a / b:>7.3f}")
PY
