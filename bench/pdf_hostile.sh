#!/usr/bin/env bash
# Hostile PDFs beside an ordinary one of about 1 MB: each file is taken in by noxel_pdf_hostile
# (read from its path, prepared and committed, as the desktop program takes in a file a person
# adds) in a process of its own, which reports its wall and processor time and its peak memory.
# Every file of 1 MB or less must end in under 2 s of processor time and under 256 MB; the
# ordinary one shows what taking in a normal file costs. Given a second program (the same
# benchmark built from an earlier tree), each file is also taken in by it and the ratio earlier /
# now is printed; the earlier program runs under a time limit and a memory limit, so a file that
# once ran for minutes or took gigabytes shows as past them instead of stalling the machine.
# Extra PDFs given after the runs (an ordinary file made by Typst, say) are measured too.
# Needs a benchmark build:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNHIVE_BENCH=ON -DFERNHIVE_TESTS=OFF
#   cmake --build build-bench --target noxel_pdf_hostile
# Usage: bench/pdf_hostile.sh [build-bench] [earlier noxel_pdf_hostile] [runs] [more.pdf ...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
now="$build/bench/noxel_pdf_hostile"
before=${2:-}
runs=${3:-3}
shift $(($# < 3 ? $# : 3))
[ -x "$now" ] || { echo "no $now: build the benchmarks first" >&2; exit 2; }
[ -z "$before" ] || [ -x "$before" ] || { echo "no $before" >&2; exit 2; }
# Limits for the earlier program: processor seconds, and KiB of address space.
before_seconds=${FERNHIVE_BEFORE_SECONDS:-60}
before_kib=${FERNHIVE_BEFORE_KIB:-6000000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$now" write "$work"
for extra in "$@"; do cp "$extra" "$work/"; done

# "<seconds> <peak KiB> <pages> <text bytes> <notes> <cpu seconds> ..." of the best of $runs runs
# (by processor time), or "past" when the program ran past its limits.
best() {
  local program=$1 file=$2 limit_s=$3 limit_kib=$4 best="" line
  for _ in $(seq "$runs"); do
    if ! line=$( (ulimit -v "$limit_kib"; ulimit -t "$limit_s"; "$program" read "$file") 2>/dev/null); then
      echo "past"
      return
    fi
    read -r _ _ _ _ _ cpu _ <<<"$line"
    if [ -z "$best" ] || python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)' \
        "$cpu" "$(cut -d' ' -f6 <<<"$best")"; then
      best=$line
    fi
  done
  echo "$best"
}

printf '%-48s %9s %8s %8s %8s %6s %10s %5s  %s\n' file size seconds "cpu s" "peak MB" pages text notes verdict
for file in "$work"/*; do
  name=${file##*/}
  result=$(best "$now" "$file" 600 16000000)
  if [ "$result" = past ]; then
    printf '%-48s   past 600 s of processor time or 16 GB\n' "$name"
    continue
  fi
  read -r seconds kib pages text notes cpu _ <<<"$result"
  bytes=$(stat -c %s "$file")
  verdict=""
  if [ "$bytes" -le $((1 << 20)) ]; then
    verdict=$(python3 -c 'import sys; c,k=float(sys.argv[1]),int(sys.argv[2]); print("ok" if c < 2 and k < 256*1024 else "TOO COSTLY")' \
      "$cpu" "$kib")
  fi
  printf '%-48s %7sKB %8s %8s %8.1f %6s %10s %5s  %s\n' "$name" "$(( (bytes + 1023) / 1024 ))" "$seconds" "$cpu" \
    "$(echo "$kib / 1024" | bc -l)" "$pages" "$text" "$notes" "$verdict"
  if [ -n "$before" ]; then
    earlier=$(best "$before" "$file" "$before_seconds" "$before_kib")
    if [ "$earlier" = past ]; then
      printf '%-48s   earlier: past %s s of processor time or %s MB of address space\n' "" "$before_seconds" \
        "$((before_kib / 1024))"
    else
      read -r e_seconds e_kib _ e_text _ e_cpu _ <<<"$earlier"
      python3 -c 'import sys
c, k, es, ec, ek, et = map(float, sys.argv[1:])
print("%-48s   earlier: %.4f s, %.4f cpu s, %.1f MB, %d bytes of text; processor time earlier/now %.2fx, peak %.2fx"
      % ("", es, ec, ek / 1024, et, ec / max(c, 1e-6), ek / max(k, 1)))' \
        "$cpu" "$kib" "$e_seconds" "$e_cpu" "$e_kib" "$e_text"
    fi
  fi
done
