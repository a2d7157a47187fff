#!/usr/bin/env bash
# The keyring that scripts/run started stops while Fernhive runs (its daemon is ended), and the
# person then opens the keys in the page (Anthropic and their own AI service set up) and removes a
# key: the real program in the browser mode, started as scripts/run starts it (through
# scripts/with-keyring, in a session without a keyring) in a throw-away home. What the page is
# answered says what happened in the person's words (the keyring that scripts/run started has
# stopped) and what works (quit Fernhive and start it again with scripts/run), names the provider as
# the person knows it, and holds no name of Fernhive's own (a route id, a key's account name) nor
# the advice to start Fernhive with scripts/run, which the person did.
#
#   tests/smoke/keyring_stopped.sh <build>/shell/fernhive <repository>/scripts/with-keyring
set -uo pipefail
# The start gets a process group of its own, as a terminal's foreground job does.
set -m

PROGRAM=${1:?the program to start}
WITH_KEYRING=${2:?the with-keyring script}
STOPPED="the keyring that scripts/run started for Fernhive has stopped. Quit Fernhive (Ctrl+C in the terminal where it runs) and start it again with scripts/run: the keys saved in it are kept."
# Everything ends within this many seconds, below CTest's limit for the test.
DEADLINE=$((SECONDS + ${FH_DEADLINE_SECONDS:-480}))

START_PID=""
# shellcheck source=tests/smoke/started.sh
source "$(dirname "$0")/started.sh"
smoke_begin keyring-stopped START_PID "*.json"
[ -x "$PROGRAM" ] || fail "no program at $PROGRAM"
command -v curl >/dev/null || fail "curl is not installed."

HOME_DIR="$TMP/home"
DATA="$HOME_DIR/.local/share/app.fernhive.mac"
mkdir -p -m 0700 "$HOME_DIR" "$TMP/run"
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$HOME_DIR" XDG_RUNTIME_DIR="$TMP/run" \
  LANG=C.UTF-8 NO_PROXY='127.0.0.1,localhost' bash "$WITH_KEYRING" "$PROGRAM" --browser \
  >"$TMP/start.out" 2>"$TMP/start.err" </dev/null &
START_PID=$!
line=""
until [[ "$line" =~ $ADDRESS_LINE ]]; do
  kill -0 "$START_PID" 2>/dev/null || fail "the start ended before it printed its address."
  [ "$SECONDS" -lt "$DEADLINE" ] || fail "the start printed no address in time."
  sleep 0.2
  line=$(head -n 1 "$TMP/start.out")
done
PORT=${BASH_REMATCH[1]}
TOKEN=${BASH_REMATCH[2]}

# A call as the page makes it; its answer in $TMP/$1.json.
call() {
  local origin="http://127.0.0.1:$PORT"
  curl -sS --noproxy '*' --max-time 120 -o "$TMP/$1.json" -X POST "$origin/ipc/$1" -H "origin: $origin" \
    -H 'content-type: application/json' -H "x-fernhive-token: $TOKEN" \
    -H "x-fernhive-call: $(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" --data "$2" ||
    fail "$1 could not be called."
}

# Anthropic and the person's own AI service are set up, so the keys' list asks the keyring for both.
printf '%s' '{"R3": {"max_input_tokens": 100000, "max_output_tokens": 4000}, "R13": {"max_input_tokens": 100000, "max_output_tokens": 4000, "base_url": "http://127.0.0.1:9/v1"}}' \
  >"$DATA/api-routes.json"

# The keyring's daemon ends (the private bus stays).
keyring=$(awk '$1 == "keyring" { print $2 }' "$DATA/keyring/daemons")
[ -n "$keyring" ] || fail "no keyring daemon was recorded: $(cat "$DATA/keyring/daemons")"
kill -TERM "$keyring"
while [ -e "/proc/$keyring" ] && [ "$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$keyring/status" 2>/dev/null)" != Z ]; do
  [ "$SECONDS" -lt "$DEADLINE" ] || fail "the keyring daemon did not end."
  sleep 0.05
done

call api_routes '{}'
for provider in Anthropic "your own AI service"; do
  expected="The keyring cannot be read, so a key saved for $provider cannot be used: $STOPPED"
  grep -qF "\"key_error\":\"$expected\"" "$TMP/api_routes.json" || fail "the keys' list did not say \"$expected\"."
done
call remove_key '{"route":"R3"}'
grep -qF "cannot reach the keyring: $STOPPED" "$TMP/remove_key.json" ||
  fail "removing a key did not say \"cannot reach the keyring: $STOPPED\"."
for answer in "$TMP/api_routes.json" "$TMP/remove_key.json"; do
  if grep -qE -- '-api\b|route R[0-9]|Start Fernhive with' "$answer"; then
    fail "an answer names Fernhive's own names or says to start it as it was started: $(cat "$answer")"
  fi
done

kill -INT -- "-$START_PID"
while kill -0 "$START_PID" 2>/dev/null && [ "$SECONDS" -lt "$DEADLINE" ]; do sleep 0.2; done
kill -0 "$START_PID" 2>/dev/null && fail "the start did not end after Ctrl+C."
wait "$START_PID"
START_PID=""
say "With the keyring that scripts/run started stopped, the page was told so in the person's words, with what works."
