#!/usr/bin/env bash
# Hostile Office files beside ordinary ones of about 1 MB (and Markdown turned into Typst markup,
# ordinary and full of line ends Typst knows beside the line feed): each file is read by
# noxel_office_hostile in a process of its own, which reports its wall and processor time and its
# peak memory. A hostile file must end in under two seconds of processor time and under 256 MB;
# the ordinary ones show what reading a normal file costs. Given a second program (the same benchmark built from an earlier tree), each
# file is read by both and the ratio earlier / now is printed; the earlier program runs under a
# time limit and a memory limit, so a file that once ran for minutes or took gigabytes shows as
# past them instead of stalling the machine.
# Needs a benchmark build:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNHIVE_BENCH=ON -DFERNHIVE_TESTS=OFF
#   cmake --build build-bench --target noxel_office_hostile
# Usage: bench/office_hostile.sh [build-bench] [earlier noxel_office_hostile] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
now="$build/bench/noxel_office_hostile"
before=${2:-}
runs=${3:-3}
[ -x "$now" ] || { echo "no $now: build the benchmarks first" >&2; exit 2; }
[ -z "$before" ] || [ -x "$before" ] || { echo "no $before" >&2; exit 2; }
# Limits for the earlier program: seconds, and KiB of address space.
before_seconds=${FERNHIVE_BEFORE_SECONDS:-30}
before_kib=${FERNHIVE_BEFORE_KIB:-6000000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$now" write "$work"

# "<seconds> <peak KiB> <pages> <text bytes> <notes>" of the best of $runs runs (by time).
best() {
  local program=$1 file=$2 limit_s=$3 limit_kib=$4 best="" line
  for _ in $(seq "$runs"); do
    if ! line=$( (ulimit -v "$limit_kib"; timeout "$limit_s" "$program" read "$file") 2>/dev/null); then
      echo "past"
      return
    fi
    if [ -z "$best" ] || python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)' \
        "${line%% *}" "${best%% *}"; then
      best=$line
    fi
  done
  echo "$best"
}

printf '%-50s %9s %8s %8s %8s %9s %5s  %s\n' file size seconds "cpu s" "peak MB" "text" notes verdict
for file in "$work"/*; do
  name=${file##*/}
  result=$(best "$now" "$file" 60 16000000)
  read -r seconds kib _ text notes cpu _ <<<"$result"
  size=$(du -k "$file" | cut -f1)
  verdict=""
  if [[ $name == hostile-* ]]; then
    # The processor time is what the read costs; the wall time also holds the waits of a busy machine.
    verdict=$(python3 -c 'import sys; s,k=float(sys.argv[1]),int(sys.argv[2]); print("ok" if s < 2 and k < 256*1024 else "TOO COSTLY")' "$cpu" "$kib")
  fi
  printf '%-50s %7sKB %8s %8s %8.1f %9s %5s  %s\n' "$name" "$size" "$seconds" "$cpu" "$(echo "$kib / 1024" | bc -l)" "$text" "$notes" "$verdict"
  if [ -n "$before" ]; then
    earlier=$(best "$before" "$file" "$before_seconds" "$before_kib")
    if [ "$earlier" = past ]; then
      printf '%-50s   earlier: past %s s or %s MB of address space\n' "" "$before_seconds" "$((before_kib / 1024))"
    else
      read -r e_seconds e_kib _ e_text _ e_cpu _ <<<"$earlier"
      python3 -c 'import sys
s, c, k, t, es, ec, ek, et = map(float, sys.argv[1:])
print("%-50s   earlier: %.4f s, %.4f cpu s, %.1f MB, %d bytes of text; processor time earlier/now %.2fx"
      % ("", es, ec, ek / 1024, et, ec / max(c, 1e-6)))' \
        "$seconds" "$cpu" "$kib" "$text" "$e_seconds" "$e_cpu" "$e_kib" "$e_text"
    fi
  fi
done
