# shellcheck shell=bash
# What the smoke tests that start the program share; sourced by them after `set -uo pipefail`.
#
#   smoke_begin NAME GROUP [PATTERN...]
# makes the folder $TMP for the test's files, removed when the test ends, after the process group
# whose leader's id is in the variable named GROUP (when it is set) has been ended. `fail` says why
# the test failed and shows the test's *.out and *.err files in $TMP (and those PATTERN names).

# The line the browser mode prints once it runs: its port, then its token.
# shellcheck disable=SC2034 # used by the tests that source this
ADDRESS_LINE='^Fernhive is running at http://127\.0\.0\.1:([0-9]+)/#token=([0-9a-f]{32})$'

say() { printf '%s\n' "$*" >&2; }

# wait_address PID FILE WHO: waits, until $DEADLINE, for the address line that the start whose
# process id is PID prints first into FILE; PORT and TOKEN are then its port and token. Fails
# naming WHO when the start ends first, or when the deadline passes.
wait_address() {
  local line=""
  while [ "$SECONDS" -lt "$DEADLINE" ]; do
    line=$(head -n 1 "$2")
    [[ "$line" =~ $ADDRESS_LINE ]] && break
    kill -0 "$1" 2>/dev/null || fail "$3 ended before it printed its address."
    sleep 0.2
  done
  [[ "$line" =~ $ADDRESS_LINE ]] || fail "$3 printed no address in time."
  PORT=${BASH_REMATCH[1]}
  TOKEN=${BASH_REMATCH[2]}
}

smoke_begin() {
  TMP=$(mktemp -d "${TMPDIR:-/tmp}/fernhive-$1-XXXXXX")
  SMOKE_GROUP=$2
  SMOKE_SHOWN=("*.out" "*.err" "${@:3}")
  trap smoke_end EXIT
}

smoke_end() {
  local leader=${!SMOKE_GROUP:-}
  [ -n "$leader" ] && kill -KILL -- "-$leader" 2>/dev/null
  rm -rf "$TMP"
}

fail() {
  local pattern f
  say "FAILED: $*"
  for pattern in "${SMOKE_SHOWN[@]}"; do
    for f in "$TMP"/$pattern; do
      [ -s "$f" ] && { say "--- $f"; cat "$f" >&2; }
    done
  done
  exit 1
}
