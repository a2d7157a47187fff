#!/usr/bin/env bash
# A model's answer made into the final client files through the desktop program's own command,
# hostile beside ordinary text of the same length, with the views called meanwhile: each text goes
# through noxel_final_files_hostile in a process of its own (a data folder of its own, a project
# whose one step, "document" or "deck", has the text as its finished result, `final_files` on one
# thread and `get_state` every 50 ms on another), which reports what each process spent: the
# program (its processor time over the call and its peak memory, VmHWM restarted before it), the
# reader processes (their processor time summed, the highest peak) and the other children, Typst
# above all (what RUSAGE_CHILDREN gained, the largest reaped child's peak); the longest answer of
# the views, and whether the program still answered after the files.
#
# A hostile text must end within 2 s of processor time and 256 MB of peak memory above what the
# ordinary text of its length and kind costs, in every process (the program, the readers, the
# other children), and every view must be answered within 1 s, during the call and after it. The
# measure of a length is its ordinary paragraph where its files were made, else the same text in
# sections (at 1 MB). Given a second program (the same benchmark built from an earlier tree), each
# text is made by both; the earlier program runs under a time limit and a memory limit, so a text
# that once ran for minutes or took gigabytes shows as past them. This build runs under a limit of
# address space too (4 GB, FERNHIVE_NOW_KIB), which its children inherit: the program ends Typst at
# a deadline of its own (60 s) but sets it no memory ceiling, so a PDF that grows past the limit ends
# Typst here ("memory allocation ... failed" in the PDF's note) where it would take the machine's.
# Needs a benchmark build with Typst in its bench/binaries folder:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERNHIVE_BENCH=ON -DFERNHIVE_TESTS=OFF
#   cmake --build build-bench --target noxel_final_files_hostile
#   mkdir -p build-bench/bench/binaries && cp <typst> build-bench/bench/binaries/
# Usage: bench/final_files_hostile.sh [build-bench] [earlier noxel_final_files_hostile] [runs] [name pattern] [kinds]
# (runs: 3 by default, the one with the least processor time of all processes kept; the pattern, a
# shell pattern such as '*-107k.md', picks the texts, and the ordinary ones are made as well, to
# compare with; kinds: "document deck" by default).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
now="$build/bench/noxel_final_files_hostile"
before=${2:-}
runs=${3:-3}
pattern=${4:-hostile-*}
kinds=${5:-document deck}
[ -x "$now" ] || { echo "no $now: build the benchmarks first" >&2; exit 2; }
[ -x "$build/bench/binaries/typst" ] || echo "no Typst in $build/bench/binaries: no PDF is made" >&2
[ -z "$before" ] || [ -x "$before" ] || { echo "no $before" >&2; exit 2; }
# Limits for the earlier program: seconds, and KiB of address space.
before_seconds=${FERNHIVE_BEFORE_SECONDS:-120}
before_kib=${FERNHIVE_BEFORE_KIB:-4000000}
# The address space of each run of this build, its children's included: the program gives Typst a
# time limit but no memory limit, and Typst builds its PDF in memory.
now_kib=${FERNHIVE_NOW_KIB:-4000000}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$now" write "$work"

# The value of `key` in a figures line ("key=value ..."); the verdict is the rest of the line.
get() { awk -v k="$1" '{ for (i = 1; i <= NF; ++i) { if ($i ~ /^verdict=/) exit; split($i, kv, "="); if (kv[1] == k) { print kv[2]; exit } } }'; }
verdict() { sed -n 's/.* verdict=//p'; }
total_cpu() { awk '{ for (i = 1; i <= NF; ++i) { split($i, kv, "="); if (kv[1] ~ /^(program|reader|others)_cpu$/) s += kv[2] } } END { print s + 0 }'; }

# The figures line of the run with the least processor time of $runs runs, or "past <reason>" when
# a run was ended by a limit or gave no figures.
best() {
  local program=$1 file=$2 kind=$3 limit_s=$4 limit_kib=$5 best="" best_cpu="" line cpu status
  for _ in $(seq "$runs"); do
    status=0
    line=$( (ulimit -v "$limit_kib"; timeout "$limit_s" "$program" make "$file" "$kind") 2>"$work/stderr") || status=$?
    if [ "$status" -ne 0 ] || [ -z "$line" ]; then
      printf 'past (exit %s: %s)\n' "$status" "$(tail -c 200 "$work/stderr" | tr '\n' ' ')"
      return
    fi
    cpu=$(total_cpu <<<"$line")
    if [ -z "$best" ] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN { exit !(a < b) }'; then
      best=$line
      best_cpu=$cpu
    fi
  done
  printf '%s\n' "$best"
}

mb() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

# One line of figures, shown.
show() {
  local line=$1
  printf '    program %7.3f s %5s MB | readers %d (%d ended): %6.3f s %4s MB | Typst and others %7.3f s %4s MB | views %d, longest %.0f ms, after %.0f ms (%s)\n' \
    "$(get program_cpu <<<"$line")" "$(mb "$(get program_kib <<<"$line")")" "$(get readers <<<"$line")" \
    "$(get readers_ended <<<"$line")" \
    "$(get reader_cpu <<<"$line")" "$(mb "$(get reader_kib <<<"$line")")" "$(get others_cpu <<<"$line")" \
    "$(mb "$(get others_kib <<<"$line")")" "$(get views <<<"$line")" "$(get longest_view_ms <<<"$line")" \
    "$(get after_ms <<<"$line")" "$(get after <<<"$line")"
  printf '    program stages: before the parse %s s, the parse %s s, the writers %s s (peak when they start %s MB)\n' \
    "$(get before_parse_cpu <<<"$line")" "$(get parse_cpu <<<"$line")" "$(get writers_cpu <<<"$line")" \
    "$(v=$(get peak_by_writers_kib <<<"$line"); [ "$v" = - ] && echo - || mb "$v")"
  printf '    %s\n' "$(verdict <<<"$line" | cut -c1-400)"
}

# Whether `line` is within 2 s and 256 MB of the ordinary `measure` in every process, and its views
# within 1 s: "within ..." or what was over.
judge() {
  local line=$1 measure=$2 over="" group cpu kib ocpu okib
  for group in program reader others; do
    cpu=$(get "${group}_cpu" <<<"$line"); kib=$(get "${group}_kib" <<<"$line")
    ocpu=$(get "${group}_cpu" <<<"$measure"); okib=$(get "${group}_kib" <<<"$measure")
    over+=$(awk -v g="$group" -v c="$cpu" -v k="$kib" -v oc="$ocpu" -v ok="$okib" 'BEGIN {
      if (c - oc >= 2) printf " %s %.2f s above", g, c - oc;
      if (k - ok >= 256 * 1024) printf " %s %.0f MB above", g, (k - ok) / 1024 }')
  done
  over+=$(awk -v l="$(get longest_view_ms <<<"$line")" -v a="$(get after_ms <<<"$line")" \
    -v u="$(get views_unanswered <<<"$line")" -v s="$(get after <<<"$line")" 'BEGIN {
      if (l >= 1000) printf " a view took %.0f ms", l; if (u > 0) printf " %d views unanswered", u;
      if (s != "answered" || a >= 1000) printf " the view after did not answer in 1 s" }')
  if [ -z "$over" ]; then echo "within 2 s and 256 MB of the ordinary text in every process, views within 1 s"
  else echo "OVER:$over"; fi
}

# The lengths of the texts the pattern picks: only their ordinary texts are made.
sizes=" "
for file in "$work"/switches-* "$work"/hostile-*; do
  name=${file##*/}
  # shellcheck disable=SC2254
  case $name in $pattern) sizes+="${name##*-} " ;; esac
done

for kind in $kinds; do
  echo "== the text as the $kind step's result"
  declare -A measure=()
  for file in "$work"/ordinary-* "$work"/switches-* "$work"/hostile-*; do
    name=${file##*/}
    size=${name##*-}  # "27k.md", "1m.md", ...
    # shellcheck disable=SC2254
    case $name in ordinary-*) [[ $sizes == *" $size "* ]] || continue ;; $pattern) ;; *) continue ;; esac
    line=$(best "$now" "$file" "$kind" 900 "$now_kib")
    printf '%s (%s bytes, %s):\n' "$name" "$(stat -c %s "$file")" "$kind"
    if [[ $line == past* ]]; then
      printf '    %s\n' "$line"
      continue
    fi
    show "$line"
    if [[ $name == ordinary-* ]]; then
      # The first ordinary text of a length whose files were made is its measure.
      if [[ $(verdict <<<"$line") == files* ]] && [ -z "${measure[$size]:-}" ]; then measure[$size]=$line; fi
    elif [ -z "${measure[$size]:-}" ]; then
      echo "    (no ordinary text of this length was made to compare with)"
    else
      printf '    judged: %s\n' "$(judge "$line" "${measure[$size]}")"
    fi
    if [ -n "$before" ] && [[ $name != ordinary-sections-* ]]; then
      earlier=$(best "$before" "$file" "$kind" "$before_seconds" "$before_kib")
      if [[ $earlier == past* ]]; then
        printf '  earlier: %s, under %s s and %s MB of address space\n' "$earlier" "$before_seconds" "$((before_kib / 1024))"
      else
        echo "  earlier:"
        show "$earlier"
      fi
    fi
  done
  unset measure
done
