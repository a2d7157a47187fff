#!/usr/bin/env bash
# The real program when its data folder cannot be had, started as scripts/run starts it (through
# scripts/with-keyring, in a session without a keyring or a display): every start must end at once
# with exit code 1, never with a crash while its other threads still run; its first line must be
# the reason, naming the folder at fault and saying what to do, and nothing may speak of an address
# that never comes. The starts:
# - a file stands where a folder of the data folder's path must go (twenty starts, because the crash
#   came and went);
# - HOME is a folder where none can be made (under /proc);
# - HOME is not set.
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
NO_HOME=/proc/fernhive-no-home

# name | runs | HOME for the start ("-" for none) | the reason
CASES=(
  "a file in the path|$RUNS|$HOME_DIR|Fernhive cannot make its data folder $HOME_DIR/.local/share/app.fernhive.mac: $HOME_DIR/.local is a file, not a folder. Move $HOME_DIR/.local aside, then start Fernhive again."
  "a HOME where no folder can be made|3|$NO_HOME|Fernhive cannot make its data folder $NO_HOME/.local/share/app.fernhive.mac: $NO_HOME cannot be made: No such file or directory (os error 2). Set HOME to your own home folder, then start Fernhive again."
  "no HOME|3|-|Fernhive cannot find its data folder: HOME is not set. Set HOME to your home folder (for example HOME=/home/you), then start Fernhive again."
)

failures=0
for entry in "${CASES[@]}"; do
  IFS='|' read -r name runs home reason <<<"$entry"
  if [ "$home" = - ]; then home_setting=(-u HOME); else home_setting=("HOME=$home"); fi
  for run in $(seq "$runs"); do
    env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS "${home_setting[@]}" XDG_RUNTIME_DIR="$TMP" \
      timeout -k 10 120 bash "$WITH_KEYRING" "$PROGRAM" --browser >"$TMP/out" 2>"$TMP/err" </dev/null
    code=$?
    if [ "$code" != 1 ] || [ "$(head -n 1 "$TMP/err")" != "$reason" ]; then
      echo "$name, run $run: exit code $code, standard error:" >&2
      cat "$TMP/err" >&2
      failures=$((failures + 1))
    fi
    if grep -q 'Fernhive is running at\|No display found\|address below' "$TMP/out" "$TMP/err"; then
      echo "$name, run $run spoke of an address although it could not start:" >&2
      cat "$TMP/out" "$TMP/err" >&2
      failures=$((failures + 1))
    fi
  done
done
if [ "$failures" -gt 0 ]; then
  echo "FAILED: $failures starts did not end cleanly with the reason." >&2
  exit 1
fi
echo "Every refused start ended with exit code 1 and the reason, with what to do, as its first line."
