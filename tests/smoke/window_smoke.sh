#!/usr/bin/env bash
# The real program in its window on a virtual X screen: a home holding one project, the window
# started there must show Home listing that project, read off a screenshot of the whole screen by
# tesseract, with no band across the top of the page, and the program must end with exit code 0 on
# SIGTERM.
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

fh_need import stream tesseract curl
[ -x "$PROGRAM" ] || fh_fail "no program at $PROGRAM"
mkdir -p "$OUTPUT"
rm -f "$SHOT" "$SHOT.txt" "$OUTPUT/window.log"
fh_make_home
fh_seed_project "$PROGRAM" "$PROJECT"

# The window started while the browser mode runs on the same data folder does not run beside it: it
# says in one line that Fernhive already runs for this folder in the browser mode, and ends with 1.
fh_start_browser "$PROGRAM"
timeout -k 10 "$(fh_within 300)" "$PROGRAM" >"$FH_TMP/beside.out" 2>"$FH_TMP/beside.err" </dev/null
code=$?
if [ "$code" != 1 ] || ! grep -qE "^Fernhive already runs for the data folder .*, in the browser mode \(process $FH_BROWSER\): open the address it printed when it started, http://127\.0\.0\.1:$FH_PORT/#token=…," "$FH_TMP/beside.err"; then
  cat "$FH_TMP/beside.out" "$FH_TMP/beside.err" >&2
  fh_fail "the window started beside the browser mode ended with $code and did not say where that one is."
fi
fh_stop "$FH_BROWSER"
[ "$FH_EXIT" = 0 ] || fh_fail "the browser mode ended with $FH_EXIT after SIGTERM."
fh_say "The window started beside the browser mode pointed at it and ended."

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

# The desktop's title bar heads the window, so the page draws no band of its own across the top:
# the window's first row is the sidebar's plane at its left and the page's base under the header
# (a band would be the sidebar's plane across the whole width). With no window manager on the
# virtual screen, the window sits at the screen's top left corner.
SIDEBAR_PLANE="238 235 229"
PAGE_BASE="247 243 236"
corner=$(fh_pixel "$SHOT" 0 0)
[ "$corner" != "0 0 0" ] || fh_fail "the window is not at the screen's top left corner."
sidebar_top=$(fh_pixel "$SHOT" 100 1)
header_top=$(fh_pixel "$SHOT" 700 1)
fh_colour_near "$sidebar_top" "$SIDEBAR_PLANE" || fh_fail "the sidebar's first row is $sidebar_top, not its plane $SIDEBAR_PLANE."
fh_colour_near "$header_top" "$PAGE_BASE" ||
  fh_fail "the header's first row is $header_top, not the page's base $PAGE_BASE: a band runs across the top."
fh_say "No band across the top: the sidebar and the header start at the window's first row."

# The browser mode started on the same data folder does not run beside the window: it says in one
# line that Fernhive already runs for this folder in its window, and ends with 1.
timeout -k 10 "$(fh_within 300)" "$PROGRAM" --browser >"$FH_TMP/beside.out" 2>"$FH_TMP/beside.err" </dev/null
code=$?
BESIDE="Fernhive already runs for the data folder $HOME/.local/share/app.fernhive.mac, in its window (process $WINDOW): use that window, or quit it before starting Fernhive again."
if [ "$code" != 1 ] || [ "$(cat "$FH_TMP/beside.err")" != "$BESIDE" ] || grep -q 'Fernhive is running at' "$FH_TMP/beside.out"; then
  cat "$FH_TMP/beside.out" "$FH_TMP/beside.err" >&2
  fh_fail "the browser mode started beside the window ended with $code and did not say where the window is."
fi
fh_say "The browser mode started beside the window pointed at the window and ended."

fh_stop "$WINDOW"
if [ "$FH_EXIT" != 0 ]; then
  cat "$OUTPUT/window.log" >&2
  fh_fail "the window ended with $FH_EXIT after SIGTERM, not 0."
fi
fh_say "The window ended with exit code 0 after SIGTERM."
