#!/usr/bin/env bash
# A model's Markdown answer made into what the client files are made of, hostile beside ordinary
# text of the same length: each text goes through noxel_document_hostile in a process of its own,
# which parses it into a document (the Markdown library in the reader process) and builds the Word
# package, the spreadsheet, the Typst source of the PDF and the deck from it, and reports each
# stage's processor time, its peak memory (the program's own), what it built and its verdict (ok,
# or the refusal's sentence). A hostile text must end within two seconds of processor time and
# 256 MB of peak memory above what the ordinary text of its length costs (all stages' time
# together, the highest stage's peak). Given a second program (the same benchmark built from an
# earlier tree), each text is made by both; the earlier program runs under a time limit and a
# memory limit, so a text that once ran for minutes or took gigabytes shows as past them.
# Needs a benchmark build:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNHIVE_BENCH=ON -DFERNHIVE_TESTS=OFF
#   cmake --build build-bench --target noxel_document_hostile
# Usage: bench/document_hostile.sh [build-bench] [earlier noxel_document_hostile] [runs] [name pattern]
# (the pattern, a shell pattern such as '*-107k.md', picks the texts; the ordinary ones of the
# same lengths are made as well, to compare with).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
now="$build/bench/noxel_document_hostile"
before=${2:-}
runs=${3:-1}
pattern=${4:-*}
[ -x "$now" ] || { echo "no $now: build the benchmarks first" >&2; exit 2; }
[ -z "$before" ] || [ -x "$before" ] || { echo "no $before" >&2; exit 2; }
# Limits for the earlier program: seconds, and KiB of address space.
before_seconds=${FERNHIVE_BEFORE_SECONDS:-120}
before_kib=${FERNHIVE_BEFORE_KIB:-6000000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$now" write "$work"

# The stage lines of the run with the least processor time of $runs runs, or "past" when a run was
# ended by a limit (the lines it printed before are kept after "past").
best() {
  local program=$1 file=$2 limit_s=$3 limit_kib=$4 best="" best_cpu="" out total
  for _ in $(seq "$runs"); do
    if ! out=$( (ulimit -v "$limit_kib"; timeout "$limit_s" "$program" make "$file") 2>/dev/null); then
      printf 'past\n%s\n' "$out"
      return
    fi
    total=$(awk '{ s += $2 } END { print s + 0 }' <<<"$out")
    if [ -z "$best" ] || awk -v a="$total" -v b="$best_cpu" 'BEGIN { exit !(a < b) }'; then
      best=$out
      best_cpu=$total
    fi
  done
  printf '%s\n' "$best"
}

# "<cpu seconds of all stages> <highest stage peak KiB>" of stage lines.
totals() { awk '{ s += $2; if ($3 > p) p = $3 } END { printf "%.4f %d\n", s, p }'; }

show() {
  awk '{ v = ""; for (i = 5; i <= NF; ++i) v = v (i > 5 ? " " : "") $i;
         printf "    %-6s %8.3f s %9.1f MB %12d B  %s\n", $1, $2, $3 / 1024, $4, v }'
}

declare -A ordinary_cpu ordinary_kib
for file in "$work"/ordinary-* "$work"/switches-* "$work"/hostile-*; do
  name=${file##*/}
  size=${name##*-}  # "27k.md", "1m.md", ...
  # shellcheck disable=SC2254
  case $name in ordinary-*) ;; $pattern) ;; *) continue ;; esac
  result=$(best "$now" "$file" 600 16000000)
  if [ "$(head -n1 <<<"$result")" = past ]; then
    printf '%s (%s bytes): past 600 s or 16 GB\n' "$name" "$(stat -c %s "$file")"
    continue
  fi
  read -r cpu kib < <(totals <<<"$result")
  judged=""
  if [[ $name == ordinary-* ]]; then
    # An ordinary text the parse refused is no measure of what its length costs.
    # The first ordinary text of a length is its measure (the paragraph; the same text in sections
    # after it only where the paragraph was refused).
    if [ "$(head -n1 <<<"$result" | awk '{ print $5 }')" = ok ] && [ -z "${ordinary_cpu[$size]:-}" ]; then
      ordinary_cpu[$size]=$cpu
      ordinary_kib[$size]=$kib
    fi
  elif [ -z "${ordinary_cpu[$size]:-}" ]; then
    judged="(no ordinary text of this length was made to compare with)"
  else
    judged=$(awk -v c="$cpu" -v k="$kib" -v oc="${ordinary_cpu[$size]}" -v ok="${ordinary_kib[$size]}" \
      'BEGIN { print (c - oc < 2 && k - ok < 256 * 1024) ? "within 2 s and 256 MB of the ordinary text" : "TOO COSTLY" }')
  fi
  printf '%s (%s bytes): %.3f s, %.1f MB  %s\n' "$name" "$(stat -c %s "$file")" "$cpu" "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')" "$judged"
  show <<<"$result"
  if [ -n "$before" ]; then
    earlier=$(best "$before" "$file" "$before_seconds" "$before_kib")
    if [ "$(head -n1 <<<"$earlier")" = past ]; then
      printf '  earlier: past %s s or %s MB of address space; its stages before that:\n' "$before_seconds" "$((before_kib / 1024))"
      tail -n +2 <<<"$earlier" | sed '/^$/d' | show
    else
      read -r e_cpu e_kib < <(totals <<<"$earlier")
      printf '  earlier: %.3f s, %.1f MB\n' "$e_cpu" "$(awk -v k="$e_kib" 'BEGIN { print k / 1024 }')"
      show <<<"$earlier"
    fi
  fi
done
