#!/usr/bin/env bash
# scripts/with-keyring after a start that was killed whole (kill -9 of the script and its command
# at once, as a crash of the terminal or an out-of-memory kill does), in a session without a
# keyring, in a throw-away home:
# - the killed start's bus and keyring daemons end with it;
# - the next start ends the daemons an earlier start recorded and left running, and removes their
#   socket folder, but leaves alone a process whose id is recorded with another start time (an id
#   used again by another program); it also ends a daemon left holding the keyring folder's lock
#   (as an earlier version's daemons did);
# - and it gives its command a working keyring: a Secret Service on its bus, with the login
#   collection unlocked.
#
#   tests/smoke/keyring_leftover.sh <repository>/scripts/with-keyring
set -uo pipefail
# The first start gets a process group of its own, so that one kill ends the script and its command.
set -m

WITH_KEYRING=${1:?the with-keyring script}
TMP=$(mktemp -d "${TMPDIR:-/tmp}/fernhive-keyring-leftover-XXXXXX")
# Everything ends within this many seconds, below CTest's limit for the test.
DEADLINE=$((SECONDS + ${FH_DEADLINE_SECONDS:-240}))
STARTED=()
clean_up() {
  local pid
  for pid in "${STARTED[@]}"; do kill -KILL -- "-$pid" "$pid" 2>/dev/null; done
  rm -rf "$TMP"
}
trap clean_up EXIT
fail() {
  echo "FAILED: $*" >&2
  for f in "$TMP"/*.err "$TMP"/*.note; do
    [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

HOME_DIR="$TMP/home"
RUNTIME="$TMP/run"
FOLDER="$HOME_DIR/.local/share/app.fernhive.mac/keyring"
mkdir -p -m 0700 "$HOME_DIR" "$RUNTIME"

# The command run through the script: notes its bus, whether the Secret Service answers on it and
# whether the login collection is unlocked, then waits for $2 seconds.
PROBE="$TMP/probe"
cat >"$PROBE" <<'EOF'
#!/usr/bin/env bash
# Asked first whether its start would run, it answers as Fernhive does: it makes the data folder
# (when missing) and says yes.
case " $* " in *" --can-start "*) mkdir -p -m 0700 "$HOME/.local/share/app.fernhive.mac" && exit 0 ;; esac
ask() { timeout 60 dbus-send --session --print-reply "$@" 2>/dev/null; }
secrets=no
unlocked=no
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  ask --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets | grep -q 'boolean true' && secrets=yes
  ask --dest=org.freedesktop.secrets /org/freedesktop/secrets/collection/login org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked | grep -q 'boolean false' && unlocked=yes
fi
printf 'bus=%s secrets=%s unlocked=%s\n' "${DBUS_SESSION_BUS_ADDRESS:-none}" "$secrets" "$unlocked" >"$1.tmp"
mv "$1.tmp" "$1"
sleep "$2"
EOF
chmod 0755 "$PROBE"
START=(env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$HOME_DIR" XDG_RUNTIME_DIR="$RUNTIME"
  LANG=C.UTF-8 bash "$WITH_KEYRING" "$PROBE")
WORKING_RE='^bus=unix:.* secrets=yes unlocked=yes$'

# wait_for_note FILE: waits for the probe's note.
wait_for_note() {
  until [ -s "$1" ]; do
    [ "$SECONDS" -lt "$DEADLINE" ] || fail "the command wrote no note ($1) in time."
    sleep 0.2
  done
}
# start_time PID: the process's start time, empty when it has ended.
start_time() {
  local stat fields
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
  read -ra fields <<<"${stat##*) }"
  [ "${fields[0]}" != Z ] && printf '%s' "${fields[19]}"
}

# The live processes a start in the throw-away home made (each has its HOME; an ended process
# shows no environment), as "PID (NAME)".
started_here() {
  local entry name
  for entry in $(grep -lszxF "HOME=$HOME_DIR" /proc/[0-9]*/environ); do
    entry=${entry%/environ}
    read -r name 2>/dev/null <"$entry/comm" && printf '%s (%s) ' "${entry#/proc/}" "$name"
  done
}

# 1. A start killed whole: its daemons end with it.
"${START[@]}" "$TMP/first.note" 1000 >"$TMP/first.out" 2>"$TMP/first.err" </dev/null &
FIRST=$!
STARTED+=("$FIRST")
wait_for_note "$TMP/first.note"
[[ $(cat "$TMP/first.note") =~ $WORKING_RE ]] || fail "the first start had no working keyring: $(cat "$TMP/first.note")"
[ -n "$(started_here)" ] || fail "no process of the first start was found."
{
  kill -KILL -- "-$FIRST"
  wait "$FIRST"
} 2>/dev/null
while [ -n "$(started_here)" ]; do
  [ "$SECONDS" -lt "$DEADLINE" ] || fail "processes outlived their killed start: $(started_here)"
  sleep 0.2
done

# 2. What a start killed before its daemons could be told to end leaves behind: a daemon still
# running (a stand-in), its socket folder, and a recorded process id that another program now has
# (recorded with another start time).
sleep 1000 </dev/null >/dev/null 2>&1 &
LEFT=$!
disown "$LEFT"
STARTED+=("$LEFT")
sleep 1000 </dev/null >/dev/null 2>&1 &
OTHER=$!
disown "$OTHER"
STARTED+=("$OTHER")
# A daemon that holds the keyring folder's lock (a stand-in, named as the bus daemon is).
mkdir -p "$TMP/bin"
cp "$(command -v sleep)" "$TMP/bin/dbus-daemon"
(
  exec 9>>"$FOLDER/lock"
  flock 9 && exec "$TMP/bin/dbus-daemon" 1000
) </dev/null >/dev/null 2>&1 &
HOLDER=$!
disown "$HOLDER"
STARTED+=("$HOLDER")
until [ -n "$(start_time "$LEFT")" ] && [ -n "$(start_time "$OTHER")" ] && ! flock -n "$FOLDER/lock" true; do
  [ "$SECONDS" -lt "$DEADLINE" ] || fail "the stand-ins did not start in time."
  sleep 0.1
done
LEFT_RUNTIME="$RUNTIME/fernhive-keyring.AbC123"
mkdir -m 0700 "$LEFT_RUNTIME"
printf 'runtime %s\nbus %s %s\nkeyring %s %s\n' "$LEFT_RUNTIME" "$LEFT" "$(start_time "$LEFT")" \
  "$OTHER" "$(($(start_time "$OTHER") + 1))" >"$FOLDER/daemons"

# 3. The next start has a working keyring, and has ended only what was left of its own.
timeout -k 10 $((DEADLINE - SECONDS)) "${START[@]}" "$TMP/second.note" 0 >"$TMP/second.out" 2>"$TMP/second.err" </dev/null
code=$?
[ "$code" = 0 ] || fail "the next start ended with $code."
[[ $(cat "$TMP/second.note" 2>/dev/null) =~ $WORKING_RE ]] ||
  fail "the next start had no working keyring: $(cat "$TMP/second.note" 2>/dev/null)"
[ -s "$TMP/second.err" ] && fail "the next start said \"$(cat "$TMP/second.err")\"."
[ -n "$(start_time "$LEFT")" ] && fail "the daemon left running by the earlier start still runs."
[ -n "$(start_time "$HOLDER")" ] && fail "the daemon left holding the lock still runs."
[ -n "$(start_time "$OTHER")" ] || fail "a process recorded with another start time was ended."
[ -e "$LEFT_RUNTIME" ] && fail "the earlier start's socket folder is still there."
[ -e "$FOLDER/daemons" ] && fail "the next start left its record behind: $(cat "$FOLDER/daemons")"
echo "A start killed whole took its daemons with it; the next one ended what was left of its own, nothing else, and had a working keyring."
