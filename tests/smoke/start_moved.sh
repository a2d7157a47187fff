#!/usr/bin/env bash
# The real program in the browser mode when its data folder is moved away while it runs, started as
# scripts/run starts it (through scripts/with-keyring, in a session without a keyring) and as the
# program alone, in a throw-away home with its own TMPDIR and XDG_RUNTIME_DIR:
# - a second start beside the moved folder is refused with exit code 1 and makes nothing at its
#   path: no data folder, no keyring (a folder made there would take the moved one inside it when
#   it is put back), whether or not another user has taken the name a shared temporary folder
#   would give the program's private folder (for root, a folder of the user 65534 planted there);
# - the helper programs the application carries are kept in the private folder beside the data
#   folder;
# - a data folder moved back into a folder that a refused start of an earlier version left at its
#   path (an empty keyring) is not started over: the start says so, and the commands it gives put
#   the person's folder back, after which the person's folder starts;
# - (root) a private folder beside the data folder that another user made first is refused with
#   that user's name, and no data folder is made.
#
#   tests/smoke/start_moved.sh <build>/shell/fernhive <repository>/scripts/with-keyring
set -uo pipefail
# Background jobs get process groups of their own and keep SIGINT, as a terminal's foreground job.
set -m

PROGRAM=${1:?the program to start}
WITH_KEYRING=${2:?the with-keyring script}
# Everything ends within this many seconds, below CTest's limit for the test.
DEADLINE=$((SECONDS + ${FH_DEADLINE_SECONDS:-480}))

FIRST=""
# shellcheck source=tests/smoke/started.sh
source "$(dirname "$0")/started.sh"
smoke_begin start-moved FIRST
[ -x "$PROGRAM" ] || fail "no program at $PROGRAM"
ROOT=""
[ "$(id -u)" = 0 ] && ROOT=1

HOME_DIR="$TMP/home"
DATA="$HOME_DIR/.local/share/app.fernhive.mac"
PRIVATE="$DATA.private"
mkdir -p -m 0700 "$HOME_DIR" "$TMP/run" "$TMP/tmp"
# The name a shared temporary folder would give the program's private folder, taken by another user.
if [ -n "$ROOT" ]; then
  mkdir -m 0700 "$TMP/tmp/noxel-tools-$(id -u)"
  chown 65534:65534 "$TMP/tmp/noxel-tools-$(id -u)"
fi
# environment HOME: a start's environment, as scripts/run makes it without a display.
environment() {
  printf '%s\n' -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY "HOME=$1" "TMPDIR=$TMP/tmp" \
    "XDG_RUNTIME_DIR=$TMP/run" LANG=C.UTF-8 NO_PROXY=127.0.0.1,localhost
}
mapfile -t ENVIRONMENT < <(environment "$HOME_DIR")
THROUGH_KEYRING=(env "${ENVIRONMENT[@]}" bash "$WITH_KEYRING" "$PROGRAM" --browser)
ALONE=(env "${ENVIRONMENT[@]}" "$PROGRAM" --browser)

# start NAME: starts Fernhive through the keyring script in the background and waits for its address.
start() {
  "${THROUGH_KEYRING[@]}" >"$TMP/$1.out" 2>"$TMP/$1.err" </dev/null &
  FIRST=$!
  local line=""
  while [ "$SECONDS" -lt "$DEADLINE" ]; do
    line=$(head -n 1 "$TMP/$1.out")
    [[ "$line" =~ $ADDRESS_LINE ]] && return 0
    kill -0 "$FIRST" 2>/dev/null || fail "$1 ended before it printed its address."
    sleep 0.2
  done
  fail "$1 printed no address in time."
}
# stop: Ctrl+C to the running start, which must end with 0.
stop() {
  kill -INT -- "-$FIRST"
  while kill -0 "$FIRST" 2>/dev/null && [ "$SECONDS" -lt "$DEADLINE" ]; do sleep 0.2; done
  kill -0 "$FIRST" 2>/dev/null && fail "the start did not end after Ctrl+C."
  wait "$FIRST"
  local code=$?
  FIRST=""
  [ "$code" = 0 ] || fail "the start ended with $code after Ctrl+C, not 0."
}
# refused NAME COMMAND...: runs a start that must be refused (exit code 1); its sentence is in NAME.err.
refused() {
  local name=$1
  shift
  timeout -k 10 300 "$@" >"$TMP/$name.out" 2>"$TMP/$name.err" </dev/null
  local code=$?
  [ "$code" = 1 ] || fail "$name ended with $code, not 1."
  grep -q 'Fernhive is running at' "$TMP/$name.out" && fail "$name printed an address."
  return 0
}

start first
# The recognition helper is written into the private folder beside the data folder at start.
until compgen -G "$PRIVATE/noxel-ocr-*" >/dev/null; do
  [ "$SECONDS" -lt "$DEADLINE" ] || fail "no recognition helper was written into $PRIVATE: $(ls -la "$PRIVATE")"
  sleep 0.2
done
[ "$(stat -c '%a %u' "$PRIVATE")" = "700 $(id -u)" ] || fail "the private folder is $(stat -c '%a %u' "$PRIVATE")."

MOVED="$TMP/moved"
mv "$DATA" "$MOVED"
expected_re="^Fernhive already runs \(process [0-9]+\) for the data folder ${DATA//./\\.}, which was moved or removed while it ran\. Quit that Fernhive first, then put the folder back where it was, or start Fernhive again to begin with an empty one\.$"
for how in through-keyring alone; do
  if [ "$how" = alone ]; then refused "beside-$how" "${ALONE[@]}"; else refused "beside-$how" "${THROUGH_KEYRING[@]}"; fi
  said=$(cat "$TMP/beside-$how.err")
  [[ "$said" =~ $expected_re ]] || fail "a start beside the moved folder ($how) said \"$said\"."
  [ -e "$DATA" ] && fail "a refused start ($how) made $DATA: $(find "$DATA")"
done
stop

# What a refused start of an earlier version left at the path (an empty keyring), and the person's
# folder moved back over it: it lands inside.
mkdir -p -m 0700 "$DATA/keyring/keyrings"
mv "$MOVED" "$DATA"
refused nested "${ALONE[@]}"
said=$(cat "$TMP/nested.err")
lead="Fernhive's data folder $DATA holds another Fernhive data folder, $DATA/moved: a data folder moved back to its place while a folder stood there went inside that folder. Put it back in its place with: "
[[ "$said" == "$lead"* ]] || fail "the start over the folder moved inside said \"$said\"."
commands=${said#"$lead"}
commands=${commands%% (the folder that stood there is then kept at *}
[ "$commands" = "mv $DATA $DATA.aside && mv $DATA.aside/moved $DATA" ] || fail "the commands given were \"$commands\"."
[ -e "$DATA/fernhive.lock" ] && fail "the refused start wrote its lock file into the folder that stood there."
(cd "$TMP" && sh -c "$commands") || fail "the commands given did not run: $commands"
start after
grep -c 'app.start' "$DATA/log/app.log" | grep -qx 2 || fail "the person's folder did not start: $(cat "$DATA/log/app.log")"
stop

# Another user made the private folder beside the data folder first.
if [ -n "$ROOT" ]; then
  OTHER_HOME="$TMP/other"
  mkdir -p -m 0700 "$OTHER_HOME/.local/share/app.fernhive.mac.private"
  chown 65534:65534 "$OTHER_HOME/.local/share/app.fernhive.mac.private"
  mapfile -t ENVIRONMENT < <(environment "$OTHER_HOME")
  refused taken env "${ENVIRONMENT[@]}" bash "$WITH_KEYRING" "$PROGRAM" --browser
  owner=$(getent passwd 65534 | cut -d: -f1)
  owner=${owner:+the user $owner}
  owner=${owner:-the user with id 65534}
  private="$OTHER_HOME/.local/share/app.fernhive.mac.private"
  expected="Fernhive cannot use its data folder $OTHER_HOME/.local/share/app.fernhive.mac: $private belongs to $owner, not to you, so Fernhive will not use it. Move $private aside, then start Fernhive again."
  [ "$(cat "$TMP/taken.err")" = "$expected" ] || fail "a start beside another user's private folder said \"$(cat "$TMP/taken.err")\"."
  [ -e "$OTHER_HOME/.local/share/app.fernhive.mac" ] && fail "a start beside another user's private folder made the data folder."
fi
say "A start beside a moved data folder made nothing, the helper lives in the private folder beside it, a folder moved inside was put back with the commands given${ROOT:+, and a private folder of another user was refused by name}."
