#!/usr/bin/env bash
# The real program's start and stop in the browser mode, started as scripts/run starts it (through
# scripts/with-keyring, in a session without a keyring) in a throw-away home:
# - an existing data folder that other users could read is made private at start, with a line in
#   the application log, and so is everything in it: the keyring's lock file that an earlier version
#   of the keyring script left readable by others is tightened, and every file in the folder is the
#   person's alone (0600), every folder too (0700);
# - a second start on the same data folder while the first runs does not run beside it: it says in
#   one line that Fernhive already runs for this data folder and where (the port, never the token)
#   and ends with 1, as nothing was started, and the first one goes on serving;
# - the first one says, just before its address, that without a display it runs in the browser
#   mode; the second one, which prints no address, does not, nor does a start for another data
#   folder on the port the first one holds, which says what to do instead;
# - Ctrl+C (SIGINT to the foreground process group, as a terminal sends it) makes the first one say
#   at once that it is stopping, and it ends with 0;
# - a start whose program is killed (kill -9) ends with one sentence that says so, and nothing of
#   the keyring script's own lines;
# - a hang-up sent to the keyring script (a closed terminal, a script's stop) stops the program as
#   Ctrl+C does: it says it is stopping and ends with 0.
#
#   tests/smoke/start_stop.sh <build>/shell/fernhive <repository>/scripts/with-keyring
set -uo pipefail
# Background jobs get process groups of their own and keep SIGINT, as a terminal's foreground job.
set -m

PROGRAM=${1:?the program to start}
WITH_KEYRING=${2:?the with-keyring script}
STOPPING="Fernhive is stopping: the requests in progress are cancelled, and it ends once their work is saved."
NO_DISPLAY="No display found: Fernhive runs in the browser mode. Open the address below in a web browser on this computer."
# Everything ends within this many seconds, below CTest's limit for the test.
DEADLINE=$((SECONDS + ${FH_DEADLINE_SECONDS:-480}))

FIRST=""
# shellcheck source=tests/smoke/started.sh
source "$(dirname "$0")/started.sh"
smoke_begin start-stop FIRST
[ -x "$PROGRAM" ] || fail "no program at $PROGRAM"

HOME_DIR="$TMP/home"
DATA="$HOME_DIR/.local/share/app.fernhive.mac"
mkdir -p -m 0700 "$HOME_DIR" "$TMP/run"
mkdir -p "$DATA/keyring"
chmod 0755 "$DATA" "$DATA/keyring"
# The keyring's lock file as an earlier version of the keyring script left it.
: >"$DATA/keyring/lock"
chmod 0644 "$DATA/keyring/lock"
# A start as scripts/run makes it without a display.
START=(env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$HOME_DIR" XDG_RUNTIME_DIR="$TMP/run"
  LANG=C.UTF-8 NO_PROXY='127.0.0.1,localhost' bash "$WITH_KEYRING" "$PROGRAM" --browser)

"${START[@]}" >"$TMP/first.out" 2>"$TMP/first.err" </dev/null &
FIRST=$!
wait_address "$FIRST" "$TMP/first.out" "the first start"
grep -qxF "$NO_DISPLAY" "$TMP/first.err" || fail "the first start did not say why it runs in the browser mode."

mode=$(stat -c %a "$DATA")
[ "$mode" = 700 ] || fail "the data folder's mode is $mode after the start, not 700."
grep -q "data.folder.*mode 0755.*mode 0700" "$DATA/log/app.log" ||
  fail "the application log has no line about the folder made private: $(cat "$DATA/log/app.log")"
open=$(find "$DATA" \( -type d ! -perm 0700 \) -o \( -type f ! -perm 0600 \) -o \( ! -type d ! -type f \))
[ -z "$open" ] || fail "entries of the data folder others may read, or of another kind: $(ls -ld $open)"

timeout -k 10 $((DEADLINE - SECONDS)) "${START[@]}" >"$TMP/second.out" 2>"$TMP/second.err" </dev/null
code=$?
[ "$code" = 1 ] || fail "the second start ended with $code, not 1."
grep -q 'Fernhive is running at' "$TMP/second.out" && fail "the second start printed an address of its own."
grep -qF "$TOKEN" "$TMP/second.out" "$TMP/second.err" && fail "the second start printed the first one's token."
said=$(cat "$TMP/second.err")
expected_re="^Fernhive already runs for the data folder ${DATA//./\\.}, in the browser mode \(process [0-9]+\): open the address it printed when it started, http://127\.0\.0\.1:$PORT/#token=…, in a web browser on this computer, or stop it with Ctrl\+C where it runs before starting Fernhive again\.$"
[[ "$said" =~ $expected_re ]] || fail "the second start said \"$said\"."

# A start for another data folder on the port the first one holds: refused with what to do, and no
# word of an address.
mkdir -p -m 0700 "$TMP/other"
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$TMP/other" XDG_RUNTIME_DIR="$TMP/run" LANG=C.UTF-8 \
  timeout -k 10 $((DEADLINE - SECONDS)) bash "$WITH_KEYRING" "$PROGRAM" --browser --port "$PORT" \
  >"$TMP/taken.out" 2>"$TMP/taken.err" </dev/null
code=$?
[ "$code" = 1 ] || fail "a start on a port in use ended with $code, not 1."
said=$(cat "$TMP/taken.err")
[ "$said" = "The port $PORT on 127.0.0.1 cannot be used: Address already in use. Start Fernhive with another port after --port, or without --port to take any free port." ] ||
  fail "a start on a port in use said \"$said\"."
[ -s "$TMP/taken.out" ] && fail "a start on a port in use printed \"$(cat "$TMP/taken.out")\"."

status=$(curl -sS --noproxy '*' --max-time 120 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/")
[ "$status" = 200 ] || fail "the first one no longer serves its page (status $status)."

# Ctrl+C: the terminal's SIGINT goes to every process of the foreground group.
kill -INT -- "-$FIRST"
while kill -0 "$FIRST" 2>/dev/null && [ "$SECONDS" -lt "$DEADLINE" ]; do sleep 0.2; done
kill -0 "$FIRST" 2>/dev/null && fail "the first one did not end after Ctrl+C."
wait "$FIRST"
code=$?
FIRST=""
[ "$code" = 0 ] || fail "the first one ended with $code after Ctrl+C, not 0."
grep -qxF "$STOPPING" "$TMP/first.err" || fail "the first one did not say that it was stopping."

# kill -9 of the program: the start it belongs to ends with one sentence of its own.
"${START[@]}" >"$TMP/third.out" 2>"$TMP/third.err" </dev/null &
FIRST=$!
until grep -q 'Fernhive is running at' "$TMP/third.out"; do
  kill -0 "$FIRST" 2>/dev/null || fail "the third start ended before it printed its address."
  [ "$SECONDS" -lt "$DEADLINE" ] || fail "the third start printed no address in time."
  sleep 0.2
done
# The program's process id, from the record it keeps in the data folder's lock file.
program=$(grep -oE '"pid":[0-9]+' "$DATA/fernhive.lock" | grep -oE '[0-9]+')
[ -n "$program" ] || fail "the lock file names no process: $(cat "$DATA/fernhive.lock")"
kill -KILL "$program"
while kill -0 "$FIRST" 2>/dev/null && [ "$SECONDS" -lt "$DEADLINE" ]; do sleep 0.2; done
kill -0 "$FIRST" 2>/dev/null && fail "the start did not end after its program was killed."
wait "$FIRST"
code=$?
FIRST=""
[ "$code" = 137 ] || fail "the start ended with $code after its program was killed, not 137."
said=$(grep -vxF "$NO_DISPLAY" "$TMP/third.err")
[ "$said" = "Fernhive was ended by the signal KILL." ] || fail "after kill -9 the start said \"$said\"."
# A hang-up to the keyring script: the program stops as for Ctrl+C.
"${START[@]}" >"$TMP/fourth.out" 2>"$TMP/fourth.err" </dev/null &
FIRST=$!
until grep -q 'Fernhive is running at' "$TMP/fourth.out"; do
  kill -0 "$FIRST" 2>/dev/null || fail "the fourth start ended before it printed its address."
  [ "$SECONDS" -lt "$DEADLINE" ] || fail "the fourth start printed no address in time."
  sleep 0.2
done
kill -HUP "$FIRST"
while kill -0 "$FIRST" 2>/dev/null && [ "$SECONDS" -lt "$DEADLINE" ]; do sleep 0.2; done
kill -0 "$FIRST" 2>/dev/null && fail "the fourth start did not end after a hang-up."
wait "$FIRST"
code=$?
FIRST=""
[ "$code" = 0 ] || fail "the fourth one ended with $code after a hang-up, not 0."
grep -qxF "$STOPPING" "$TMP/fourth.err" || fail "the fourth one did not say that it was stopping."
say "Made private, a second start sent to the first (port $PORT, no token), Ctrl+C said so and ended with 0, kill -9 said so in one line, and a hang-up stopped it as Ctrl+C does."
