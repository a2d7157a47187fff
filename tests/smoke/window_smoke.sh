#!/usr/bin/env bash
# The real program in its window on a virtual X screen: a home holding one project, the window
# started there must show Home listing that project, read off a screenshot of the whole screen by
# tesseract, and the program must end with exit code 0 on SIGTERM.
#
#   tests/smoke/window_smoke.sh <build>/shell/fernhive <folder for the screenshot>
#
# The screenshot (window-home.png), the text read from it (window-home.png.txt) and the window's
# standard error (window.log) stay in the given folder, passing or not.
set -uo pipefail
source "$(dirname "$0")/window_env.sh"
fh_enter_screen "$@"

PROGRAM=${1:?the program to start}
OUTPUT=${2:?the folder for the screenshot}
PROJECT=Heronwood
SHOT="$OUTPUT/window-home.png"
# Everything ends within this many seconds, below CTest's limit for the test (600 s), so that a slow
# machine gets a failure that says which step was late. The last minute is kept for stopping the
# window.
fh_deadline "${FH_DEADLINE_SECONDS:-480}"

fh_need import tesseract curl
[ -x "$PROGRAM" ] || fh_fail "no program at $PROGRAM"
mkdir -p "$OUTPUT"
rm -f "$SHOT" "$SHOT.txt" "$OUTPUT/window.log"
fh_make_home
fh_seed_project "$PROGRAM" "$PROJECT"

"$PROGRAM" >"$FH_TMP/window.out" 2>"$OUTPUT/window.log" &
WINDOW=$!
FH_PIDS+=("$WINDOW")

# Home is drawn once the project's name can be read on the screen. The screen is read again only
# when it changed since the last reading.
drawn=""
started=$SECONDS
read_sum=""
until [ $(fh_left) -le 60 ]; do
  if ! kill -0 "$WINDOW" 2>/dev/null; then
    cat "$OUTPUT/window.log" >&2
    wait "$WINDOW"
    fh_fail "the window ended by itself (exit code $?) before Home showed $PROJECT."
  fi
  if import -window root "png:$SHOT.new" 2>/dev/null; then
    mv -f "$SHOT.new" "$SHOT"
    sum=$(cksum <"$SHOT")
    if [ "$sum" != "$read_sum" ]; then
      read_sum=$sum
      if fh_image_has "$SHOT" "$PROJECT"; then
        drawn=yes
        break
      fi
    fi
  fi
  sleep 0.5
done
if [ -z "$drawn" ]; then
  cat "$OUTPUT/window.log" >&2
  fh_say "Text read from the last screenshot ($SHOT):"
  cat "$SHOT.txt" >&2 2>/dev/null
  fh_fail "Home did not show $PROJECT within $((SECONDS - started)) s of the window's start."
fi
fh_say "Home shows $PROJECT after about $((SECONDS - started)) s; screenshot: $SHOT"

fh_stop "$WINDOW"
if [ "$FH_EXIT" != 0 ]; then
  cat "$OUTPUT/window.log" >&2
  fh_fail "the window ended with $FH_EXIT after SIGTERM, not 0."
fi
fh_say "The window ended with exit code 0 after SIGTERM."
