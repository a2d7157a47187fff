#!/usr/bin/env bash
# scripts/run's stop in the browser mode, as kill, a script, a service manager or a terminal sends
# it: a copy of the scripts with the real keyring script (which starts a private bus and GNOME
# Keyring, as on a server) and stand-ins for the installs, CMake and the program. The stand-in
# program ends with an exit status of its own for each signal (TERM 21, INT 22, HUP 23), so that
# the status scripts/run ends with shows whose it is.
# - SIGTERM, SIGINT and SIGHUP sent to scripts/run alone, and Ctrl+C (SIGINT to its whole process
#   group), each reach the program, in the browser mode and with a display: scripts/run ends once
#   it has, with its exit status, and nothing it started runs on (the program, the keyring's bus
#   and daemon, the line reader), and no line of the shell's own ("Terminated", a script line) is
#   printed;
# - the keyring script ended outright (kill -9) stops the program too; ended by SIGTERM while it
#   starts the keyring, it says that Fernhive was stopped before it started and ends its daemons,
#   and the program never starts; neither prints a line of the shell's own;
# - SIGTERM, SIGHUP or Ctrl+C while the start's steps run (an install) ends them and what they
#   started, says that Fernhive was stopped before it started, and the program never starts;
# - everything the keyring script makes in a fresh data folder is the person's alone (files 0600,
#   folders 0700), its lock file too, even under a umask that lets others read.
#
#   tests/smoke/run_stop.sh <repository>
set -uo pipefail
# scripts/run gets a process group of its own, as a terminal's foreground job does, and keeps SIGINT.
set -m
umask 022

REPO=${1:?the repository}
# Everything ends within this many seconds, below CTest's limit for the test.
DEADLINE=$((SECONDS + ${FH_DEADLINE_SECONDS:-480}))
TMP=$(mktemp -d "${TMPDIR:-/tmp}/fernhive-run-stop-XXXXXX")
STOPPED_BEFORE="Fernhive was stopped before it started."
COPY="$TMP/repo"
RUN=""
# Ends whatever still runs of the starts (all of them run in the copy), when a check failed.
clean_up() {
  local proc
  for proc in /proc/[0-9]*; do
    [ "$proc/cwd" -ef "$COPY" ] && kill -KILL "${proc#/proc/}" 2>/dev/null
  done
  rm -rf "$TMP"
}
trap clean_up EXIT
say() { printf '%s\n' "$*" >&2; }
fail() {
  say "FAILED: $*"
  for f in "$TMP"/*.out "$TMP"/*.err; do
    [ -s "$f" ] && { say "--- $f"; cat "$f" >&2; }
  done
  exit 1
}
for program in dbus-daemon dbus-send gnome-keyring-daemon setpriv python3; do
  command -v "$program" >/dev/null || fail "$program is not installed (scripts/setup installs it)."
done
REAL_DBUS_SEND=$(command -v dbus-send)

mkdir -p "$COPY/scripts" "$COPY/build/shell" "$TMP/bin" "$TMP/run"
chmod 0700 "$TMP/run"
cp "$REPO/scripts/run" "$REPO/scripts/jobs" "$REPO/scripts/ticking" "$REPO/scripts/with-keyring" "$REPO/scripts/supervise" "$REPO/scripts/keyring-bus.conf" \
  "$COPY/scripts/"
# The installs: nothing to do, or (SETUP_HOLD set) one that runs until it is stopped, as a child of
# the start's steps; it writes down its process id.
cat >"$COPY/scripts/setup" <<'EOF'
#!/bin/sh
[ -n "${SETUP_HOLD:-}" ] || exit 0
echo $$ >"$SETUP_HOLD.new" && mv "$SETUP_HOLD.new" "$SETUP_HOLD"
exec sleep 600
EOF
cat >"$TMP/bin/cmake" <<'EOF'
#!/bin/sh
[ "$1" = --build ] && exit 0
mkdir -p build && : >build/build.ninja
EOF
# dbus-send, but with KEYRING_HOLD set the keyring never answers: the keyring script goes on
# waiting for it (it notes that it asked in that file).
cat >"$TMP/bin/dbus-send" <<EOF
#!/bin/sh
if [ -n "\${KEYRING_HOLD:-}" ]; then
  echo asked >"\$KEYRING_HOLD"
  exit 1
fi
exec "$REAL_DBUS_SEND" "\$@"
EOF
# The keyring script runs its programs from where the judgement of them says they are: this one
# answers the stand-in for dbus-send, and the real judgement for the rest.
REAL_JUDGE=${FERNHIVE_JUDGE:?the judgement program, noxel-judge}
# With JUDGE_HOLD set it never answers: the keyring script goes on waiting for the judgement (it
# notes that it was asked in that file).
cat >"$TMP/bin/judge" <<EOF
#!/bin/sh
if [ -n "\${JUDGE_HOLD:-}" ]; then
  echo asked >"\$JUDGE_HOLD"
  exec sleep 600
fi
"$REAL_JUDGE" "\$@" | sed 's|^ok dbus-send .*|ok dbus-send $TMP/bin/dbus-send|'
EOF
export FERNHIVE_JUDGE="$TMP/bin/judge"
# The program: says it runs, writes down its process id, and ends on a termination signal with
# that signal's own status.
cat >"$COPY/build/shell/fernhive" <<'EOF'
#!/usr/bin/env python3
import os, signal, sys
if "--can-start" in sys.argv:
    sys.exit(0)
codes = {signal.SIGTERM: 21, signal.SIGINT: 22, signal.SIGHUP: 23}
def stop(number, frame):
    # A Ctrl+C reaches it twice (from the terminal, and passed on): it stops on the first.
    signal.pthread_sigmask(signal.SIG_BLOCK, list(codes))
    print(f"The stand-in stops on {signal.Signals(number).name}.", file=sys.stderr, flush=True)
    os._exit(codes[number])
for number in codes:
    signal.signal(number, stop)
with open(os.environ["PROGRAM_PID"] + ".new", "w") as record:
    record.write(str(os.getpid()))
os.rename(os.environ["PROGRAM_PID"] + ".new", os.environ["PROGRAM_PID"])
print("Fernhive is running at http://127.0.0.1:9/#token=0123", flush=True)
while True:
    signal.pause()
EOF
chmod 0755 "$COPY/scripts/"* "$COPY/build/shell/fernhive" "$TMP/bin/"*

HOME_DIR="$TMP/home"
DATA="$HOME_DIR/.local/share/app.fernhive.mac"
mkdir -p "$HOME_DIR" "$DATA"
chmod 0700 "$HOME_DIR" "$DATA"

# Whether process $1 has ended (an ended one awaiting its reaper counts as ended).
ended() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null)
  [ -z "$state" ] || [ "$state" = Z ] || [ "$state" = X ]
}
# Waits until every process given has ended; fails naming $1 otherwise.
wait_ended() {
  local what=$1 pid
  shift
  for pid in "$@"; do
    until ended "$pid"; do
      [ "$SECONDS" -lt "$DEADLINE" ] || fail "$what (process $pid) still runs."
      sleep 0.05
    done
  done
}
# Waits until file $2 is there and not empty; fails naming $1 otherwise.
wait_file() {
  until [ -s "$2" ]; do
    ended "$RUN" && fail "$1: scripts/run ended first."
    [ "$SECONDS" -lt "$DEADLINE" ] || fail "$1: it did not come in time."
    sleep 0.05
  done
}
# The keyring's bus and daemon that the keyring script recorded.
daemons() { awk '$1 == "bus" || $1 == "keyring" { print $2 }' "$DATA/keyring/daemons" 2>/dev/null | tr '\n' ' '; }
# Starts the copy of scripts/run in a process group of its own; RUN is its process id. $1 names the
# start's files; with DISPLAY set (to a display that the stand-in never opens), the window's start
# is meant.
start() {
  rm -f "$TMP/$1.pid"
  (cd "$COPY" && exec env -u DBUS_SESSION_BUS_ADDRESS -u WAYLAND_DISPLAY -u BUILD_DIR DISPLAY="${DISPLAY:-}" \
    HOME="$HOME_DIR" XDG_RUNTIME_DIR="$TMP/run" LANG=C.UTF-8 PATH="$TMP/bin:$PATH" PROGRAM_PID="$TMP/$1.pid" \
    SETUP_HOLD="${SETUP_HOLD:-}" KEYRING_HOLD="${KEYRING_HOLD:-}" JUDGE_HOLD="${JUDGE_HOLD:-}" scripts/run) >"$TMP/$1.out" 2>"$TMP/$1.err" </dev/null &
  RUN=$!
}
# The keyring script that the start runs: scripts/run becomes it once the start's steps are done,
# and it becomes scripts/supervise once its daemons run.
wrapper() { grep -qaE 'with-keyring|supervise' "/proc/$RUN/cmdline" 2>/dev/null && echo "$RUN"; }
# Waits for the program of the start $1 to run; PROGRAM, READER and DAEMONS are then its process
# id, that of the reader of the start's lines (none for the window, whose lines are its own), and
# those of the keyring's bus and daemon.
wait_running() {
  until [ -s "$TMP/$1.pid" ] && grep -q '^Fernhive is running at ' "$TMP/$1.out"; do
    ended "$RUN" && fail "$1: scripts/run ended before the program ran."
    [ "$SECONDS" -lt "$DEADLINE" ] || fail "$1: the program did not start in time."
    sleep 0.05
  done
  PROGRAM=$(cat "$TMP/$1.pid")
  READER=$(ps -o pid= --ppid "$RUN" | while read -r pid; do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = cat ] && echo "$pid"
  done)
  DAEMONS=$(daemons)
  [ -n "$READER" ] || [ -n "${DISPLAY:-}" ] || fail "$1: no reader of the start's lines under scripts/run."
  [ "$(wc -w <<<"$DAEMONS")" = 2 ] || fail "$1: the keyring's daemons were not recorded: \"$DAEMONS\"."
  for pid in $DAEMONS; do ended "$pid" && fail "$1: a keyring daemon (process $pid) is not running."; done
}
# Waits for the start to end; CODE is then its exit status.
wait_run() {
  wait_ended "$1: scripts/run" "$RUN"
  wait "$RUN" 2>/dev/null
  CODE=$?
  RUN=""
}
# Fails when the start $1 printed a line of the shell's own.
no_shell_lines() {
  if grep -qE 'Terminated|Killed|Hangup|Interrupt|line [0-9]+:|^\[[0-9]+\]' "$TMP/$1.err" "$TMP/$1.out"; then
    fail "$1: the shell's own lines were printed."
  fi
}

# A stop sent to scripts/run alone, or to its whole group as Ctrl+C in a terminal sends it.
unset DISPLAY
for stop in TERM:21:alone:browser INT:22:alone:browser HUP:23:alone:browser INT:22:group:browser \
  TERM:21:alone:window INT:22:group:window; do
  IFS=: read -r signal status to mode <<<"$stop"
  name="$signal-$to-$mode"
  display=""
  [ "$mode" = window ] && display=:99
  DISPLAY=$display start "$name"
  DISPLAY=$display wait_running "$name"
  if [ "$name" = TERM-alone-browser ]; then
    # The first start made the keyring in a fresh data folder: all of it is the person's alone.
    open=$(find "$DATA" \( -type d ! -perm 0700 \) -o \( -type f ! -perm 0600 \) -o \( ! -type d ! -type f \))
    # shellcheck disable=SC2086 # one word for each entry
    [ -z "$open" ] || fail "entries of the data folder others may read, or of another kind: $(ls -ld $open)"
    [ -f "$DATA/keyring/lock" ] || fail "the keyring script made no lock file."
  fi
  if [ "$to" = group ]; then kill -"$signal" -- "-$RUN"; else kill -"$signal" "$RUN"; fi
  wait_run "$name"
  [ "$CODE" = "$status" ] || fail "$name: scripts/run ended with $CODE, the program with $status."
  grep -qx "The stand-in stops on SIG$signal." "$TMP/$name.err" || fail "$name: the program did not get SIG$signal."
  wait_ended "$name: the program" "$PROGRAM"
  # shellcheck disable=SC2086 # one word for each process id
  wait_ended "$name: a keyring daemon" $DAEMONS
  [ -z "$READER" ] || wait_ended "$name: the reader of the start's lines" "$READER"
  no_shell_lines "$name"
done

# The keyring script ended outright: the program stops (as for SIGTERM) and the daemons end.
start killed
wait_running killed
wrapper=$(wrapper)
[ -n "$wrapper" ] || fail "scripts/run did not become the keyring script."
kill -KILL "$wrapper"
wait_run killed
[ "$CODE" = 137 ] || fail "after kill -9 of the keyring script, scripts/run ended with $CODE, not 137."
# The program is told to stop as the keyring script ends, and says so once it has run its handler:
# wait for it to end before reading what it said.
wait_ended "killed: the program" "$PROGRAM"
grep -qx "The stand-in stops on SIGTERM." "$TMP/killed.err" || fail "the program was not stopped with the keyring script."
# shellcheck disable=SC2086 # one word for each process id
wait_ended "killed: a keyring daemon" $DAEMONS
no_shell_lines killed

# The keyring script stopped while it waits for the keyring: it says so, and its daemons end.
KEYRING_HOLD="$TMP/keyring-asked" start keyring
wait_file "keyring: the keyring script's wait for the keyring" "$TMP/keyring-asked"
# Both daemons run, and are recorded, before the keyring script waits for the keyring.
DAEMONS=$(daemons)
[ "$(wc -w <<<"$DAEMONS")" = 2 ] || fail "keyring: the keyring's daemons were not recorded: \"$DAEMONS\"."
wrapper=$(wrapper)
[ -n "$wrapper" ] || fail "keyring: scripts/run did not become the keyring script."
kill -TERM "$wrapper"
wait_run keyring
[ "$CODE" = 143 ] || fail "keyring: a stop of the keyring script ended scripts/run with $CODE, not 143."
said=$(cat "$TMP/keyring.err")
[ "$said" = "$STOPPED_BEFORE" ] || fail "keyring: the keyring script said \"$said\", not \"$STOPPED_BEFORE\"."
# shellcheck disable=SC2086 # one word for each process id
wait_ended "keyring: a keyring daemon" $DAEMONS
[ -e "$TMP/keyring.pid" ] && fail "keyring: the program started after the keyring script was stopped."

# Ctrl+C while the keyring script judges the programs it would start, before anything else: it
# says that Fernhive was stopped before it started, as at every later step.
JUDGE_HOLD="$TMP/judge-asked" start judging
wait_file "judging: the keyring script's judgement" "$TMP/judge-asked"
kill -INT -- "-$RUN"
wait_run judging
[ "$CODE" = 130 ] || fail "judging: Ctrl+C during the judgement ended scripts/run with $CODE, not 130."
said=$(cat "$TMP/judging.err")
[ "$said" = "$STOPPED_BEFORE" ] || fail "judging: the keyring script said \"$said\", not \"$STOPPED_BEFORE\"."
[ -e "$TMP/judging.pid" ] && fail "judging: the program started after Ctrl+C."

# A stop while an install runs ends it (a process the start's steps started); the program never
# starts.
for stop in TERM:143:alone HUP:129:alone INT:130:group; do
  IFS=: read -r signal status to <<<"$stop"
  name="preparing-$signal-$to"
  rm -f "$TMP/$name.setup"
  SETUP_HOLD="$TMP/$name.setup" start "$name"
  wait_file "$name: the install" "$TMP/$name.setup"
  install=$(cat "$TMP/$name.setup")
  if [ "$to" = group ]; then kill -"$signal" -- "-$RUN"; else kill -"$signal" "$RUN"; fi
  wait_run "$name"
  [ "$CODE" = "$status" ] || fail "$name: a stop during the install ended scripts/run with $CODE, not $status."
  wait_ended "$name: the install" "$install"
  grep -qxF "$STOPPED_BEFORE" "$TMP/$name.err" || fail "$name: scripts/run did not say \"$STOPPED_BEFORE\"."
  [ -e "$TMP/$name.pid" ] && fail "$name: the program started after the start was stopped."
  no_shell_lines "$name"
done
say "SIGTERM, SIGINT, SIGHUP and Ctrl+C to scripts/run reached the program and ended everything with its status; kill -9 of the keyring script stopped it too, and a stop of it before the program ran said so; a stop during an install ended it and said so."
