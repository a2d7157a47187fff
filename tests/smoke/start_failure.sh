#!/usr/bin/env bash
# The real program when its data folder cannot be made (a file stands where a folder of its path
# must go), started as scripts/run starts it (through scripts/with-keyring, in a session without a
# keyring): every start must end at once with exit code 1, never with a crash while its other
# threads still run, and its first line must be the reason, naming the folder and the file in its
# way. Twenty starts, because the crash came and went.
#
#   tests/smoke/start_failure.sh <build>/shell/fernhive <repository>/scripts/with-keyring
set -uo pipefail

PROGRAM=${1:?the program to start}
WITH_KEYRING=${2:?the with-keyring script}
RUNS=${FH_RUNS:-20}
[ -x "$PROGRAM" ] || {
  echo "FAILED: no program at $PROGRAM" >&2
  exit 1
}

TMP=$(mktemp -d "${TMPDIR:-/tmp}/fernhive-start-XXXXXX")
trap 'rm -rf "$TMP"' EXIT
HOME_DIR="$TMP/home"
mkdir -p "$HOME_DIR"
: >"$HOME_DIR/.local"
REASON="Fernhive cannot make its data folder $HOME_DIR/.local/share/app.fernhive.mac: $HOME_DIR/.local is a file, not a folder."

failures=0
for run in $(seq "$RUNS"); do
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$HOME_DIR" XDG_RUNTIME_DIR="$TMP" \
    timeout -k 10 120 bash "$WITH_KEYRING" "$PROGRAM" --browser >"$TMP/out" 2>"$TMP/err" </dev/null
  code=$?
  if [ "$code" != 1 ] || [ "$(head -n 1 "$TMP/err")" != "$REASON" ]; then
    echo "run $run: exit code $code, standard error:" >&2
    cat "$TMP/err" >&2
    failures=$((failures + 1))
  fi
  if grep -q 'Fernhive is running at' "$TMP/out"; then
    echo "run $run printed an address although it could not start" >&2
    failures=$((failures + 1))
  fi
done
if [ "$failures" -gt 0 ]; then
  echo "FAILED: $failures of $RUNS starts did not end cleanly with the reason." >&2
  exit 1
fi
echo "$RUNS starts ended with exit code 1 and the reason as their first line."
