#!/usr/bin/env bash
# Hostile pictures and scanned PDFs beside ordinary ones of the same pixel count or length
# (noxel_picture_hostile writes them; a hostile file's peer is the ordinary file of its kind whose
# name shares the most with its own): each file is taken in by noxel_pdf_hostile (read from its
# path, prepared and committed, as the desktop program takes in a file a person adds, with the
# document reader and the recognition helper it starts) in a process of its own. The processor time
# of that process and every process it started, and the largest peak memory among them, are read
# from the kernel's account of the processes it reaped; a refusal's sentence is shown. Each hostile
# file must end within 2 s of processor time and 256 MB of peak memory above its ordinary peer
# (the file named "ordinary-…" of the same kind). Given the same benchmark built from an earlier
# tree, each file is also taken in by it, under a time and a memory limit, for the figures before.
# Needs a benchmark build:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNHIVE_BENCH=ON -DFERNHIVE_TESTS=OFF
#   cmake --build build-bench --target noxel_pdf_hostile noxel_picture_hostile
# Usage: bench/picture_hostile.sh [build-bench] [earlier noxel_pdf_hostile] [runs] [only]
# (`only`: the files whose names hold it, with their peers; "" for all)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
now="$build/bench/noxel_pdf_hostile"
before=${2:-}
runs=${3:-1}
only=${4:-}
[ -x "$now" ] && [ -x "$build/bench/noxel_picture_hostile" ] || { echo "build the benchmarks in $build first" >&2; exit 2; }
[ -z "$before" ] || [ -x "$before" ] || { echo "no $before" >&2; exit 2; }
before_seconds=${FERNHIVE_BEFORE_SECONDS:-600}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/noxel_picture_hostile" write "$work"

python3 - "$work" "$now" "${before:-}" "$runs" "$before_seconds" "$only" <<'PY'
import os, resource, subprocess, sys
work, now, before, runs, before_seconds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
only = sys.argv[6]

def measure(program, path, limit):
    """Runs `program read path` in a child of its own; its processor time, with every process it
    started and reaped, and the largest peak memory among them, and what it printed."""
    code = f"""
import resource, subprocess, sys
limit = {limit}
def limits():
    if limit: resource.setrlimit(resource.RLIMIT_CPU, (limit, limit))
run = subprocess.run([{program!r}, "read", {path!r}], capture_output=True, text=True, preexec_fn=limits)
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(run.returncode, u.ru_utime + u.ru_stime, u.ru_maxrss)
print(run.stdout.strip())
lines = run.stderr.strip().splitlines()
notes = [l[6:] for l in lines if l.startswith("note: ") and "has drawn lines" not in l]
print(" / ".join(notes) if run.returncode == 0 else (lines[-1] if lines else ""))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True).stdout.splitlines()
    status, cpu, peak = out[0].split()
    printed, said = (out[1:] + ["", ""])[:2]
    cpu, peak = float(cpu), int(peak) / 1024
    if int(status) == 0:
        # The program's own account also holds the processes it started and has not reaped (a
        # document reader it keeps for the next file).
        fields = printed.split()
        cpu, peak = max(cpu, float(fields[5])), max(peak, int(fields[6]) / 1024)
        outcome = f"kept: {fields[2]} pages, {fields[3]} bytes of text, {fields[4]} notes" + (f"; {said}" if said else "")
    elif int(status) < 0:
        outcome = f"ended by signal {-int(status)}"
    else:
        outcome = "refused: " + said
    return cpu, peak, outcome

def best(program, path, limit):
    results = [measure(program, path, limit) for _ in range(runs)]
    return min(results, key=lambda r: r[0])

files = sorted(os.listdir(work))

def parts(name):
    return set(os.path.splitext(name)[0].split("-")[1:])

def peer_of(name):
    """The ordinary file of the same kind whose name shares the most with this one's: its numbers
    (a side, a count of pages) count twice, its words once; the first in name order among equals."""
    kind = os.path.splitext(name)[1]
    ordinary = sorted(f for f in files if f.startswith("ordinary-") and f.endswith(kind))
    if not ordinary:
        return None
    def score(f):
        shared = parts(name) & parts(f)
        return sum(2 if p.isdigit() else 1 for p in shared)
    return max(ordinary, key=lambda f: (score(f), -ordinary.index(f)))

print(f"{'file':<46} {'KB':>7} {'cpu s':>8} {'peak MB':>8}  verdict / outcome")
figures = {}
chosen = [f for f in files if only in f]
chosen = set(chosen) | {peer_of(f) for f in chosen if f.startswith("hostile-")} - {None}
for name in sorted(chosen, key=lambda n: (os.path.splitext(n)[1], not n.startswith("ordinary-"), n)):
    # Each peer is measured before the files it is the peer of (ordinary files sort first).
    path = os.path.join(work, name)
    cpu, peak, outcome = best(now, path, 0)
    figures[name] = (cpu, peak)
    verdict = ""
    peer = peer_of(name)
    if name.startswith("hostile-") and peer in figures:
        pc, pp = figures[peer]
        verdict = "ok" if cpu <= pc + 2 and peak <= pp + 256 else "TOO COSTLY"
        verdict += f" ({cpu - pc:+.2f} s, {peak - pp:+.0f} MB against {peer})"
    size = os.path.getsize(path) / 1024
    print(f"{name:<46} {size:>7.0f} {cpu:>8.2f} {peak:>8.0f}  {verdict}")
    print(f"{'':<46} now: {outcome}")
    if before:
        bcpu, bpeak, boutcome = best(before, path, before_seconds)
        print(f"{'':<46} before: {bcpu:.2f} cpu s, {bpeak:.0f} MB peak; {boutcome}")
PY
