#!/usr/bin/env bash
# scripts/run as the first start meets it, in a copy of the scripts with stand-ins for the
# installs, CMake and the program:
# - the build is configured with the same build type and warning flags as CI's test build (.ci/run
#   and scripts/test), so the run build is as quiet as the test build, warning for warning;
# - the build's status lines become "Building Fernhive (step N of M)…" lines, at most one for each
#   twentieth of the way and one for the last step, while anything else the build prints (a
#   compiler's message) is shown as it is, and CMake's own chatter is not;
# - a step that keeps the build silent past the progress interval still gets a line that says the
#   build goes on (the interval is made 1 second in a copy, and one step is silent for 4);
# - so do the configure and the program's start in the browser mode, until its first line (the
#   address), and no such line comes after it; the program's exit status is scripts/run's;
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
for stand_in in setup check-layers check-clang; do printf '#!/bin/sh\nexit 0\n' >"$COPY/scripts/$stand_in"; done
# The program: silent for START_SILENCE seconds before its first line and again before its last.
printf '#!/bin/sh\nsleep "${START_SILENCE:-0}"\necho "started: $*"\nsleep "${START_SILENCE:-0}"\necho "ended"\nexit "${START_STATUS:-0}"\n' >"$COPY/scripts/with-keyring"
printf '#!/bin/sh\nexit 0\n' >"$TMP/bin/ctest"
# CMake: notes each configure's arguments; a build prints what Ninja prints on a first build of 53
# steps, with one compiler message among them (and SILENCE seconds of silence after step 25).
cat >"$TMP/bin/cmake" <<'EOF'
#!/bin/sh
if [ "$1" = --build ]; then
  echo "[0/2] Re-checking globbed directories..."
  echo "-- Configuring done"
  i=1
  while [ "$i" -le 53 ]; do
    echo "[$i/53] Building CXX object core/CMakeFiles/part_$i.o"
    [ "$i" = 30 ] && echo "core/part.cpp:3:1: note: a compiler's message"
    [ "$i" = 25 ] && sleep "${SILENCE:-0}"
    i=$((i + 1))
  done
  echo "ninja: no work to do."
  exit 0
fi
echo "$*" >>"$CONFIGURES"
sleep "${CONFIGURE_SILENCE:-0}"
echo "-- Configuring done"
mkdir -p build && : >build/build.ninja
EOF
chmod 0755 "$COPY/scripts/"* "$COPY/.ci/run" "$TMP/bin/"*

run_in_copy() {
  (cd "$COPY" && env -u FERNHIVE_WERROR -u BUILD_DIR -u DISPLAY -u WAYLAND_DISPLAY PATH="$TMP/bin:$PATH" \
    CONFIGURES="$TMP/$1.configure" "${@:2}")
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
STILL='^Building Fernhive \(step [0-9]+ of 53, [0-9]+ s so far\)…$'
if grep -qE "$STILL" "$TMP/run.out"; then fail "a quick build said it goes on: $(cat "$TMP/run.out")"; fi
CONFIGURING='^Preparing the build \([0-9]+ s so far\)…$'
STARTING='^Starting Fernhive \([0-9]+ s so far\)…$'
if grep -qE "$CONFIGURING|$STARTING" "$TMP/run.out"; then fail "a quick start said it goes on: $(cat "$TMP/run.out")"; fi
grep -qx 'ended' "$TMP/run.out" || fail "the program's last line was not passed on: $(cat "$TMP/run.out")"

# A long silent step, with the interval made short in the copy.
for script in run ticking; do
  sed -i 's/^progress_every=20$/progress_every=1/' "$COPY/scripts/$script"
  grep -qx 'progress_every=1' "$COPY/scripts/$script" || fail "scripts/$script has no progress_every=20 line to shorten."
done
rm -rf "$COPY/build"
run_in_copy slow env SILENCE=4 CONFIGURE_SILENCE=4 START_SILENCE=4 scripts/run >"$TMP/slow.out" 2>&1 || fail "scripts/run failed: $(cat "$TMP/slow.out")"
grep -qE "$STILL" "$TMP/slow.out" || fail "a silent step got no line that the build goes on: $(cat "$TMP/slow.out")"
grep -qx 'Building Fernhive (step 53 of 53)…' "$TMP/slow.out" || fail "the slow build did not say it reached its end."
grep -qE "$CONFIGURING" "$TMP/slow.out" || fail "a silent configure got no line that it goes on: $(cat "$TMP/slow.out")"
# The start's lines come before the program's first line, none after it (the program is silent as
# long after its first line as before it, and its last line shows that the wait is over).
before_first=$(sed -n '/^started: /q;p' "$TMP/slow.out")
after_first=$(sed -n '/^started: /,$p' "$TMP/slow.out")
grep -qE "$STARTING" <<<"$before_first" || fail "a silent start got no line that it goes on: $(cat "$TMP/slow.out")"
grep -qx 'ended' <<<"$after_first" || fail "the program's last line was not passed on: $(cat "$TMP/slow.out")"
if grep -qE "$STARTING" <<<"$after_first"; then fail "the start went on saying so after the program's first line: $(cat "$TMP/slow.out")"; fi
# Every line the silent start printed says what goes on: no line of the build's own.
if grep -qE '^\[|^-- |^ninja:' "$TMP/slow.out"; then fail "the build's own chatter was shown: $(cat "$TMP/slow.out")"; fi

rm -rf "$COPY/build"
run_in_copy status env START_STATUS=3 scripts/run >"$TMP/status.out" 2>&1
status=$?
[ "$status" = 3 ] || fail "the program ended with 3, scripts/run with $status: $(cat "$TMP/status.out")"

readme_commands=$(grep -E '^    [^ ]' "$REPO/README.md" | sed 's/^ *//' | tr '\n' ' ')
[ "$readme_commands" = "scripts/run scripts/test " ] || fail "the README's commands are \"$readme_commands\"."
grep -q 'FERNHIVE_JOBS' "$REPO/README.md" || fail "the README does not name FERNHIVE_JOBS."
echo "scripts/run configures as CI does, and its first build says how far it is: $progress progress lines, and goes on saying it through a silent step."
