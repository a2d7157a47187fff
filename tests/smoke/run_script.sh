#!/usr/bin/env bash
# scripts/run as a person meets it, in a copy of the scripts with stand-ins for the installs, CMake
# and the program:
# - the build is configured with the same build type and warning flags as CI's test build (.ci/run
#   and scripts/test), so the run build is as quiet as the test build, warning for warning;
# - it says "Starting Fernhive…" at once, before anything else;
# - the build's status lines become "Building Fernhive (step N of M)…" lines, at most one for each
#   twentieth of the way and one for the last step, while anything else the build prints (a
#   compiler's message) is shown as it is, and CMake's own chatter is not;
# - every step that may be silent gets a line that says the start goes on: the installs, the
#   configure, a step of the build, the build's check on a later start and the program's start in
#   the browser mode, until its first line (the address), and no such line comes after it (the
#   interval is made 1 second in a copy; each silent stand-in step waits for that line, so no step
#   passes by being quick);
# - silences do not add up across steps unheard: on a later start whose configure and build check
#   are each silent for most of the interval and neither for a whole one, a line still comes (the
#   interval made 2 seconds);
# - the program's exit status is scripts/run's, in the browser mode and with a display (where the
#   window starts, without --browser);
# - the README names the setting that limits the build's compilers, beside its two commands.
#
#   tests/smoke/run_script.sh <repository>
set -uo pipefail

REPO=${1:?the repository}
TMP=$(mktemp -d "${TMPDIR:-/tmp}/fernhive-run-script-XXXXXX")
trap 'rm -rf "$TMP"' EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

COPY="$TMP/repo"
mkdir -p "$COPY/scripts" "$COPY/.ci" "$TMP/bin"
cp "$REPO/scripts/run" "$REPO/scripts/test" "$REPO/scripts/jobs" "$REPO/scripts/ticking" "$COPY/scripts/"
cp "$REPO/.ci/run" "$COPY/.ci/"
for stand_in in check-layers check-clang; do printf '#!/bin/sh\nexit 0\n' >"$COPY/scripts/$stand_in"; done
# A silent step of a stand-in: `silent WHAT HOW`, where HOW is empty (not silent), a number of
# seconds, or "line": silent until scripts/run has printed one more line saying that the start goes
# on (in RUN_OUT, its output), or else, after minutes, a line saying that none came.
cat >"$TMP/bin/silent" <<'SILENT'
#!/bin/bash
goes_on() { grep -cE ' so far\)…$' "$RUN_OUT" 2>/dev/null; }
case "$2" in
  "") ;;
  line)
    before=$(goes_on)
    for ((i = 0; i < 6000; i++)); do
      [ "$(goes_on)" -gt "$before" ] && exit 0
      sleep 0.05
    done
    echo "no line came while the $1 was silent"
    ;;
  *) sleep "$2" ;;
esac
SILENT
printf '#!/bin/sh\nsilent installs "${SETUP_SILENCE:-}"\necho "installs checked"\n' >"$COPY/scripts/setup"
# The program: silent before its first line as START_SILENCE says, and for AFTER_SILENCE seconds
# before its last.
printf '#!/bin/sh\nsilent start "${START_SILENCE:-}"\necho "started: $*"\nsleep "${AFTER_SILENCE:-0}"\necho "ended"\nexit "${START_STATUS:-0}"\n' >"$COPY/scripts/with-keyring"
printf '#!/bin/sh\nexit 0\n' >"$TMP/bin/ctest"
# CMake: notes each configure's arguments (after a silence as CONFIGURE_SILENCE says); a first
# build prints what Ninja prints on a first build of 53 steps, with one compiler message among
# them (and a silence as SILENCE says after step 25); a later one prints what Ninja prints when
# nothing is to do (after a silence as CHECK_SILENCE says).
cat >"$TMP/bin/cmake" <<'CMAKE'
#!/bin/sh
if [ "$1" = --build ]; then
  if [ -f build/built ]; then
    silent "build's check" "${CHECK_SILENCE:-}"
    echo "ninja: no work to do."
    exit 0
  fi
  echo "[0/2] Re-checking globbed directories..."
  echo "-- Configuring done"
  i=1
  while [ "$i" -le 53 ]; do
    echo "[$i/53] Building CXX object core/CMakeFiles/part_$i.o"
    [ "$i" = 30 ] && echo "core/part.cpp:3:1: note: a compiler's message"
    [ "$i" = 25 ] && silent build "${SILENCE:-}"
    i=$((i + 1))
  done
  : >build/built
  echo "ninja: no work to do."
  exit 0
fi
echo "$*" >>"$CONFIGURES"
silent configure "${CONFIGURE_SILENCE:-}"
echo "-- Configuring done"
mkdir -p build && : >build/build.ninja
CMAKE
chmod 0755 "$COPY/scripts/"* "$COPY/.ci/run" "$TMP/bin/"*

# Runs a command in the copy; $1 names its files. scripts/run becomes the keyring script, which
# here is a stand-in that does not wait for the reader of the start's lines (the real one does): a
# start's output is read once that reader has passed on the program's last line.
run_in_copy() {
  local status=0 tries
  (cd "$COPY" && env -u FERNHIVE_WERROR -u BUILD_DIR -u DISPLAY -u WAYLAND_DISPLAY PATH="$TMP/bin:$PATH" \
    CONFIGURES="$TMP/$1.configure" RUN_OUT="$TMP/$1.out" "${@:2}") || status=$?
  if [ "$1" != ci ]; then
    for ((tries = 0; tries < 2400; tries++)); do
      grep -qx ended "$TMP/$1.out" 2>/dev/null && break
      sleep 0.05
    done
  fi
  return "$status"
}
run_in_copy ci .ci/run >"$TMP/ci.out" 2>&1 || fail "the CI command failed: $(cat "$TMP/ci.out")"
rm -rf "$COPY/build"
run_in_copy run scripts/run >"$TMP/run.out" 2>&1 || fail "scripts/run failed: $(cat "$TMP/run.out")"

# The options that decide how each file compiles: the build type and whether warnings are errors.
compile_options() { grep -oE -- '-D(CMAKE_BUILD_TYPE|FERNHIVE_WERROR)=[^ ]*' "$1" | sort | tr '\n' ' '; }
ci=$(compile_options "$TMP/ci.configure")
run=$(compile_options "$TMP/run.configure")
[ -n "$ci" ] && [ "$run" = "$ci" ] || fail "scripts/run configures \"$run\", CI's test build \"$ci\"."
case "$ci" in *-DFERNHIVE_WERROR=ON*) ;; *) fail "CI's build does not make warnings errors: \"$ci\"." ;; esac

[ "$(head -n 1 "$TMP/run.out")" = "Starting Fernhive…" ] || fail "the start did not say at once that it starts: $(cat "$TMP/run.out")"
grep -qx 'installs checked' "$TMP/run.out" || fail "the installs' line was not shown: $(cat "$TMP/run.out")"
grep -q 'this first start builds Fernhive' "$TMP/run.out" || fail "the first start does not say that it builds Fernhive."
progress=$(grep -c '^Building Fernhive (step [0-9]* of 53)…$' "$TMP/run.out")
[ "$progress" -ge 2 ] && [ "$progress" -le 21 ] || fail "$progress progress lines for 53 steps."
grep -qx 'Building Fernhive (step 1 of 53)…' "$TMP/run.out" || fail "no progress line at the first step."
grep -qx 'Building Fernhive (step 53 of 53)…' "$TMP/run.out" || fail "no progress line at the last step."
grep -qx "core/part.cpp:3:1: note: a compiler's message" "$TMP/run.out" || fail "the compiler's message was not shown."
if grep -qE '^\[|^-- |^ninja:' "$TMP/run.out"; then fail "the build's own chatter was shown: $(cat "$TMP/run.out")"; fi
grep -qx 'started: build/shell/fernhive --browser' "$TMP/run.out" || fail "the program was not started: $(cat "$TMP/run.out")"
# The program says why the browser mode starts, just before its address: a start it refuses prints none.
if grep -q 'No display found' "$TMP/run.out"; then fail "scripts/run spoke of an address before the program printed one."; fi
if grep -qE ' so far\)…$' "$TMP/run.out"; then fail "a quick start said it goes on: $(cat "$TMP/run.out")"; fi
grep -qx 'ended' "$TMP/run.out" || fail "the program's last line was not passed on: $(cat "$TMP/run.out")"

# Every silent step, with the interval made short in the copy: each waits for a line saying that
# the start goes on.
for script in run ticking; do
  sed -i 's/^progress_every=20$/progress_every=1/' "$COPY/scripts/$script"
  grep -qx 'progress_every=1' "$COPY/scripts/$script" || fail "scripts/$script has no progress_every=20 line to shorten."
done
STILL='^Building Fernhive \(step [0-9]+ of 53, [0-9]+ s so far\)…$'
STARTING='^Starting Fernhive \([0-9]+ s so far\)…$'
rm -rf "$COPY/build"
run_in_copy slow env SETUP_SILENCE=line CONFIGURE_SILENCE=line SILENCE=line START_SILENCE=line AFTER_SILENCE=3 \
  scripts/run >"$TMP/slow.out" 2>&1 || fail "scripts/run failed: $(cat "$TMP/slow.out")"
if grep -q '^no line came' "$TMP/slow.out"; then fail "a silent step got no line that the start goes on: $(cat "$TMP/slow.out")"; fi
grep -qE "$STILL" "$TMP/slow.out" || fail "a silent build step got no line that the build goes on: $(cat "$TMP/slow.out")"
grep -qx 'Building Fernhive (step 53 of 53)…' "$TMP/slow.out" || fail "the slow build did not say it reached its end."
# The start's lines come before the program's first line, none after it (the program is silent
# for several intervals after its first line, and its last line shows that the wait is over).
before_first=$(sed -n '/^started: /q;p' "$TMP/slow.out")
after_first=$(sed -n '/^started: /,$p' "$TMP/slow.out")
grep -qE "$STARTING" <<<"$before_first" || fail "a silent start got no line that it goes on: $(cat "$TMP/slow.out")"
grep -qx 'ended' <<<"$after_first" || fail "the program's last line was not passed on: $(cat "$TMP/slow.out")"
if grep -qE "$STARTING" <<<"$after_first"; then fail "the start went on saying so after the program's first line: $(cat "$TMP/slow.out")"; fi
# Every line the silent start printed says what goes on: no line of the build's own.
if grep -qE '^\[|^-- |^ninja:' "$TMP/slow.out"; then fail "the build's own chatter was shown: $(cat "$TMP/slow.out")"; fi

# A later start: the installs, the configure and the build's check are silent in turn.
run_in_copy later env SETUP_SILENCE=line CONFIGURE_SILENCE=line CHECK_SILENCE=line \
  scripts/run >"$TMP/later.out" 2>&1 || fail "scripts/run failed: $(cat "$TMP/later.out")"
if grep -q '^no line came' "$TMP/later.out"; then fail "a silent step of a later start got no line: $(cat "$TMP/later.out")"; fi
if grep -qE '^Preparing the build|^Building Fernhive' "$TMP/later.out"; then
  fail "a later start that builds nothing spoke of a build: $(cat "$TMP/later.out")"
fi

# Silences do not add up from one step to the next: the configure and the build's check of a later
# start are each silent for most of the interval and neither for a whole one, but together for well
# over one, which gets a line however fast the computer is (a slow one only makes them longer).
sed -i 's/^progress_every=1$/progress_every=2/' "$COPY/scripts/run"
run_in_copy adding env SETUP_SILENCE=1.8 CONFIGURE_SILENCE=1.8 CHECK_SILENCE=1.8 \
  scripts/run >"$TMP/adding.out" 2>&1 || fail "scripts/run failed: $(cat "$TMP/adding.out")"
before_first=$(sed -n '/^started: /q;p' "$TMP/adding.out")
grep -qE "$STARTING" <<<"$before_first" ||
  fail "steps each silent for most of the interval got no line that the start goes on: $(cat "$TMP/adding.out")"

rm -rf "$COPY/build"
run_in_copy status env START_STATUS=3 scripts/run >"$TMP/status.out" 2>&1
status=$?
[ "$status" = 3 ] || fail "the program ended with 3, scripts/run with $status: $(cat "$TMP/status.out")"
# With a display, the window starts (no --browser), and its exit status is scripts/run's too.
run_in_copy window env DISPLAY=:99 START_STATUS=4 scripts/run >"$TMP/window.out" 2>&1
status=$?
[ "$status" = 4 ] || fail "the window ended with 4, scripts/run with $status: $(cat "$TMP/window.out")"
grep -qx 'started: build/shell/fernhive' "$TMP/window.out" || fail "the window was not started: $(cat "$TMP/window.out")"

readme_commands=$(grep -E '^    [^ ]' "$REPO/README.md" | sed 's/^ *//' | tr '\n' ' ')
[ "$readme_commands" = "scripts/run scripts/test " ] || fail "the README's commands are \"$readme_commands\"."
grep -q 'FERNHIVE_JOBS' "$REPO/README.md" || fail "the README does not name FERNHIVE_JOBS."
echo "scripts/run says at once that it starts, configures as CI does, says how far its first build is ($progress progress lines), and goes on saying that it starts through every silent step."
