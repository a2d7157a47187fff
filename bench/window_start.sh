#!/usr/bin/env bash
# Time from start to Home drawn with real data, for the real program in its window on a virtual X
# screen (run by hand; it starts the screen and a session bus of its own):
#
#   bench/window_start.sh [build/shell/fernhive] [runs, default 5]
#
# A home holding one project is made once; each run starts the window there, and "drawn" means the
# project's name can be read on the screen: the screen is captured again and again
# (`import -window root`, each capture stamped with the time it ended) while tesseract reads the
# newest capture on the side; once it finds the name, the captures before that one are read
# backwards to the first one showing it. A run's figure lies between the end of the last capture
# without the name and the end of the first capture with it; both are printed, so the capture
# interval (about 0.4 s, most of it ImageMagick's own start) is the figure's resolution.
set -uo pipefail
source "$(dirname "$0")/../tests/smoke/window_env.sh"
fh_enter_screen "$@"

PROGRAM=${1:-$FH_ROOT/build/shell/fernhive}
RUNS=${2:-5}
PROJECT=Heronwood
LIMIT_SECONDS=90

fh_need import tesseract curl
[ -x "$PROGRAM" ] || fh_fail "no program at $PROGRAM (build the fernhive target first)"
fh_make_home
fh_seed_project "$PROGRAM" "$PROJECT"

now_ns() { date +%s%N; }
ms_between() { echo $((($2 - $1) / 1000000)); }

# One run: sets RUN_LOW and RUN_HIGH, the ms of the last capture without the name and of the first
# capture with it.
one_run() {
  local frames="$FH_TMP/frames" start window i=0 reader="" hit="" first last_miss
  rm -rf "$frames"
  mkdir -p "$frames"
  start=$(now_ns)
  "$PROGRAM" >/dev/null 2>"$FH_TMP/window.err" &
  window=$!
  FH_PIDS+=("$window")
  while [ -z "$hit" ]; do
    kill -0 "$window" 2>/dev/null || {
      cat "$FH_TMP/window.err" >&2
      fh_fail "the window ended by itself."
    }
    [ $(($(now_ns) - start)) -lt $((LIMIT_SECONDS * 1000000000)) ] || fh_fail "Home did not show $PROJECT within $LIMIT_SECONDS s."
    import -window root "png:$frames/$i.png" 2>/dev/null || continue
    now_ns >"$frames/$i.time"
    # The reader on the side leaves the number of a capture showing the name in found.
    if [ -n "$reader" ] && ! kill -0 "$reader" 2>/dev/null; then
      wait "$reader"
      reader=""
      [ -f "$frames/found" ] && hit=$(cat "$frames/found")
    fi
    if [ -z "$reader" ] && [ -z "$hit" ]; then
      (fh_image_has "$frames/$i.png" "$PROJECT" && echo "$i" >"$frames/found") &
      reader=$!
    fi
    i=$((i + 1))
  done
  fh_stop "$window"
  [ "$FH_EXIT" = 0 ] || fh_fail "the window ended with $FH_EXIT after SIGTERM."
  first=$hit
  while [ "$first" -gt 0 ] && fh_image_has "$frames/$((first - 1)).png" "$PROJECT"; do first=$((first - 1)); done
  last_miss=$start
  [ "$first" -gt 0 ] && last_miss=$(cat "$frames/$((first - 1)).time")
  RUN_LOW=$(ms_between "$start" "$last_miss")
  RUN_HIGH=$(ms_between "$start" "$(cat "$frames/$first.time")")
}

results=()
for run in $(seq "$RUNS"); do
  one_run
  results+=("$RUN_LOW $RUN_HIGH")
  printf 'run %d: Home drawn between %d ms and %d ms after start\n' "$run" "$RUN_LOW" "$RUN_HIGH"
done
printf '%s\n' "${results[@]}" | sort -n -k2 | awk '{ low[NR] = $1; high[NR] = $2 }
  END { m = int((NR + 1) / 2); printf "median of %d runs: between %d ms and %d ms\n", NR, low[m], high[m] }'
