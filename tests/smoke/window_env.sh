# Shared by the window's smoke test and its start-time benchmark (sourced, not run): a virtual X
# screen with a session bus of its own, a throw-away home holding one project, and a look at the
# screen through a screenshot read by tesseract. Everything started here is ended by its process
# id.

# The repository's root.
FH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
FH_ADDRESS_LINE='^Fernhive is running at http://127\.0\.0\.1:([0-9]+)/#token=([0-9a-f]{32})$'

fh_say() { printf '%s\n' "$*" >&2; }
fh_fail() {
  fh_say "FAILED: $*"
  exit 1
}

# One deadline for a whole script: `fh_deadline SECONDS` sets it that many seconds from now, and
# every wait below ends by then, whatever its own limit. `fh_left` prints the seconds left (at least
# 1); without a deadline, 86400.
FH_DEADLINE=""
fh_deadline() { FH_DEADLINE=$((SECONDS + $1)); }
fh_left() {
  if [ -z "$FH_DEADLINE" ]; then
    echo 86400
  else
    local left=$((FH_DEADLINE - SECONDS))
    echo $((left > 0 ? left : 1))
  fi
}
# The smaller of `seconds` and the seconds left.
fh_within() {
  local left
  left=$(fh_left)
  echo $(($1 < left ? $1 : left))
}

# Runs the calling script again inside a virtual X screen of 1280x1024 at 24 bits and a private
# session bus (no service activation), unless it already runs there. Call it first, with "$@".
fh_enter_screen() {
  [ -n "${FH_INSIDE_SCREEN:-}" ] && return 0
  command -v xvfb-run >/dev/null || fh_fail "xvfb-run is not installed (scripts/setup installs it)."
  command -v dbus-run-session >/dev/null || fh_fail "dbus-run-session is not installed (scripts/setup installs it)."
  export FH_INSIDE_SCREEN=1 NO_AT_BRIDGE=1
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    dbus-run-session --config-file="$FH_ROOT/platform/integration/session-bus.conf" -- bash "$0" "$@"
}

# Checks that each named program is installed.
fh_need() {
  local name
  for name in "$@"; do
    command -v "$name" >/dev/null || fh_fail "$name is not installed (scripts/setup installs it)."
  done
}

# Makes the throw-away folder FH_TMP (removed at exit) with the home FH_HOME in it, and sets the
# environment the program starts with: that home, its XDG folders, no proxies. WebKit's sandbox
# cannot start for root, so only then is it switched off, for the programs started here.
fh_make_home() {
  FH_TMP=$(mktemp -d "${TMPDIR:-/tmp}/fernhive-window-XXXXXX")
  FH_HOME="$FH_TMP/home"
  mkdir -p -m 0700 "$FH_HOME" "$FH_TMP/run"
  export HOME="$FH_HOME" XDG_CONFIG_HOME="$FH_HOME/.config" XDG_DATA_HOME="$FH_HOME/.local/share" \
    XDG_CACHE_HOME="$FH_HOME/.cache" XDG_STATE_HOME="$FH_HOME/.local/state" XDG_RUNTIME_DIR="$FH_TMP/run" \
    LANG=C.UTF-8 NO_PROXY='127.0.0.1,localhost'
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
  if [ "$(id -u)" = 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
  FH_PIDS=()
  trap fh_clean_up EXIT
}

fh_clean_up() {
  local pid
  for pid in "${FH_PIDS[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null; fi
  done
  [ -n "${FH_TMP:-}" ] && rm -rf "$FH_TMP"
}

# Sends SIGTERM to `pid` (a child of this shell), waits up to `seconds` (a minute when not given;
# at most until the deadline) for it to end (then kills it) and sets FH_EXIT to its exit code (137
# when it had to be killed).
fh_stop() {
  local pid=$1 seconds waited=0
  seconds=$(fh_within "${2:-60}")
  kill -TERM "$pid" 2>/dev/null
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt $((seconds * 10)) ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null; fi
  FH_EXIT=0
  wait "$pid" || FH_EXIT=$?
}

# Starts `program --browser` in FH_HOME and waits for its address line (within five minutes, or by
# the deadline: a loaded machine may start the program slowly): sets FH_BROWSER to its process id,
# FH_PORT and FH_TOKEN to its address's port and token.
fh_start_browser() {
  local program=$1 out="$FH_TMP/browser.out" line="" until
  "$program" --browser >"$out" 2>"$FH_TMP/browser.err" &
  FH_BROWSER=$!
  FH_PIDS+=("$FH_BROWSER")
  until=$((SECONDS + $(fh_within 300)))
  while [ "$SECONDS" -lt "$until" ]; do
    line=$(head -n 1 "$out")
    [[ "$line" =~ $FH_ADDRESS_LINE ]] && break
    kill -0 "$FH_BROWSER" 2>/dev/null || break
    sleep 0.1
  done
  [[ "$line" =~ $FH_ADDRESS_LINE ]] || {
    cat "$FH_TMP/browser.err" >&2
    fh_fail "the browser mode printed no address line."
  }
  FH_PORT=${BASH_REMATCH[1]}
  FH_TOKEN=${BASH_REMATCH[2]}
}

# Makes the project `name` in FH_HOME as a person would: starts `program --browser` there, calls
# create_project through its HTTP interface (the token in its header, the page's Origin) and stops
# it; it must end with exit code 0.
fh_seed_project() {
  local program=$1 name=$2 port token status pid
  fh_start_browser "$program"
  pid=$FH_BROWSER
  port=$FH_PORT
  token=$FH_TOKEN
  status=$(curl -sS --noproxy '*' --max-time "$(fh_within 120)" -o "$FH_TMP/seed.answer" -w '%{http_code}' -X POST \
    -H "Origin: http://127.0.0.1:$port" -H "x-fernhive-token: $token" -H 'Content-Type: application/json' \
    --data "{\"name\": \"$name\", \"brief\": \"A guide to the birds of the marsh.\"}" \
    "http://127.0.0.1:$port/ipc/create_project")
  [ "$status" = 200 ] || fh_fail "create_project answered $status: $(cat "$FH_TMP/seed.answer")"
  fh_stop "$pid"
  [ "$FH_EXIT" = 0 ] || {
    cat "$FH_TMP/browser.err" >&2
    fh_fail "the browser mode ended with $FH_EXIT after SIGTERM."
  }
}

# The colour of the pixel at `x`,`y` of the image `image`, as "r g b" in 0..255.
fh_pixel() {
  local image=$1 x=$2 y=$3
  stream -map rgb -storage-type char -extract "1x1+$x+$y" "$image" - 2>/dev/null | od -An -tu1 | xargs
}

# Whether the colour "r g b" is within `tolerance` of "r g b" on every channel.
fh_colour_near() {
  local -a got=($1) want=($2)
  local tolerance=${3:-3} i d
  [ "${#got[@]}" = 3 ] || return 1
  for i in 0 1 2; do
    d=$((got[i] - want[i]))
    [ "${d#-}" -le "$tolerance" ] || return 1
  done
}

# Whether tesseract reads the word `text` in the image `image`; the text it read goes to
# `image`.txt.
fh_image_has() {
  local image=$1 text=$2
  tesseract "$image" - 2>/dev/null >"$image.txt" || return 1
  grep -qw -- "$text" "$image.txt"
}
