#!/usr/bin/env bash
# The real program, started as scripts/run starts it (through scripts/with-keyring, in the browser
# mode), is not dumpable: a process of the same user without privileges (a document reader with no
# layer that keeps files out, say) cannot read its environment, while it can read that of the
# keyring script that started it (what the check is to show). Run as root, the start and the
# processes that look at it give up every capability first, as a person's programs hold none (a
# process without capabilities may never look at one that holds them, dumpable or not).
#
#   tests/smoke/not_dumpable.sh <build>/shell/fernhive <repository>/scripts/with-keyring
set -uo pipefail
# The start gets a process group of its own, in which the program is found.
set -m

PROGRAM=${1:?the program to start}
WITH_KEYRING=${2:?the with-keyring script}
DEADLINE=$((SECONDS + ${FH_DEADLINE_SECONDS:-240}))

START_PID=""
# shellcheck source=tests/smoke/started.sh
source "$(dirname "$0")/started.sh"
smoke_begin not-dumpable START_PID
[ -x "$PROGRAM" ] || fail "no program at $PROGRAM"

plain=()
[ "$(id -u)" = 0 ] && plain=(setpriv --bounding-set=-all --inh-caps=-all --)
HOME_DIR="$TMP/home"
mkdir -p -m 0700 "$HOME_DIR" "$TMP/run"
"${plain[@]}" env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$HOME_DIR" XDG_RUNTIME_DIR="$TMP/run" \
  LANG=C.UTF-8 NO_PROXY='127.0.0.1,localhost' bash "$WITH_KEYRING" "$PROGRAM" --browser \
  >"$TMP/start.out" 2>"$TMP/start.err" </dev/null &
START_PID=$!
wait_address "$START_PID" "$TMP/start.out" "the start"

program_pid=$(pgrep -g "$START_PID" -x fernhive | head -n 1)
[ -n "$program_pid" ] || fail "no fernhive process runs in the start's process group."
[ "$program_pid" != "$START_PID" ] || fail "the keyring script gave its place to the program: nothing to compare with."
"${plain[@]}" cat "/proc/$START_PID/environ" >/dev/null 2>&1 ||
  fail "a process without privileges cannot read even the keyring script's environment: the check shows nothing."
"${plain[@]}" cat "/proc/$program_pid/environ" >/dev/null 2>&1 &&
  fail "a process without privileges can read the program's environment."

kill -INT -- "-$START_PID"
while kill -0 "$START_PID" 2>/dev/null && [ "$SECONDS" -lt "$DEADLINE" ]; do sleep 0.2; done
kill -0 "$START_PID" 2>/dev/null && fail "the program did not end after Ctrl+C."
wait "$START_PID"
START_PID=""
echo "not_dumpable: passed"
