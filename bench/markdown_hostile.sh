#!/usr/bin/env bash
# Outside text parsed by the program, hostile beside ordinary text of the same kind and length
# (14 KB and 140 KB; the Markdown constructions whose cost the library decided at 108 KB to 1 MB
# too): a model's Markdown answer as the client-document writers read it (judged, then built by the
# library in the reader process, whose processor time and peak memory count with the program's), a
# JSON file, a web page. Each text is parsed by noxel_markdown_hostile in a process of its own,
# which reports its wall and processor time, its peak memory and its verdict (ok, or the refusal's
# sentence). A hostile text must end within two seconds of processor time and 256 MB of peak memory
# above what the ordinary text of its kind and length costs. Given a second program (the same
# benchmark built from an earlier tree), each text is parsed by both; the earlier program runs
# under a time limit and a memory limit, so a text that once ran for minutes or took gigabytes
# shows as past them instead of stalling the machine.
# Needs a benchmark build:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNHIVE_BENCH=ON -DFERNHIVE_TESTS=OFF
#   cmake --build build-bench --target noxel_markdown_hostile
# Usage: bench/markdown_hostile.sh [build-bench] [earlier noxel_markdown_hostile] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
now="$build/bench/noxel_markdown_hostile"
before=${2:-}
runs=${3:-3}
[ -x "$now" ] || { echo "no $now: build the benchmarks first" >&2; exit 2; }
[ -z "$before" ] || [ -x "$before" ] || { echo "no $before" >&2; exit 2; }
# Limits for the earlier program: seconds, and KiB of address space.
before_seconds=${FERNHIVE_BEFORE_SECONDS:-30}
before_kib=${FERNHIVE_BEFORE_KIB:-2000000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$now" write "$work"

# "<seconds> <peak KiB> <cpu seconds> <verdict>" of the best of $runs runs (by processor time), or
# "past" when a run was ended by a limit.
best() {
  local program=$1 file=$2 limit_s=$3 limit_kib=$4 best="" line
  for _ in $(seq "$runs"); do
    if ! line=$( (ulimit -v "$limit_kib"; timeout "$limit_s" "$program" read "$file") 2>/dev/null) || [ -z "$line" ]; then
      echo "past"
      return
    fi
    read -r _ _ cpu _ <<<"$line"
    if [ -z "$best" ]; then best=$line; continue; fi
    read -r _ _ best_cpu _ <<<"$best"
    if python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)' "$cpu" "$best_cpu"; then
      best=$line
    fi
  done
  echo "$best"
}

declare -A ordinary_cpu ordinary_kib
printf '%-44s %7s %8s %8s %8s  %-8s %s\n' text size seconds "cpu s" "peak MB" judged verdict
# The ordinary texts first: each hostile one is judged against the ordinary one of its kind and size.
for file in "$work"/ordinary-* "$work"/hostile-*; do
  name=${file##*/}
  kind=${name##*-}  # "14k.md", "140k.json", ...
  result=$(best "$now" "$file" 60 16000000)
  if [ "$result" = past ]; then
    printf '%-44s past 60 s or 16 GB\n' "$name"
    continue
  fi
  read -r seconds kib cpu verdict <<<"$result"
  judged=""
  if [[ $name == ordinary-* ]]; then
    ordinary_cpu[$kind]=$cpu
    ordinary_kib[$kind]=$kib
  else
    judged=$(python3 -c 'import sys
c, k, oc, ok = float(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
print("ok" if c - oc < 2 and k - ok < 256 * 1024 else "TOO COSTLY")' "$cpu" "$kib" "${ordinary_cpu[$kind]}" "${ordinary_kib[$kind]}")
  fi
  printf '%-44s %5sKB %8s %8s %8.1f  %-8s %s\n' "$name" "$(( $(stat -c %s "$file") / 1000 ))" "$seconds" "$cpu" \
    "$(echo "$kib / 1024" | bc -l)" "$judged" "$verdict"
  if [ -n "$before" ]; then
    earlier=$(best "$before" "$file" "$before_seconds" "$before_kib")
    if [ "$earlier" = past ]; then
      printf '%-44s   earlier: past %s s or %s MB of address space\n' "" "$before_seconds" "$((before_kib / 1024))"
    else
      read -r e_seconds e_kib e_cpu e_verdict <<<"$earlier"
      printf '%-44s   earlier: %s cpu s, %.1f MB: %s\n' "" "$e_cpu" "$(echo "$e_kib / 1024" | bc -l)" "$e_verdict"
    fi
  fi
done
