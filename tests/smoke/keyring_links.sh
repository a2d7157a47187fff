#!/usr/bin/env bash
# scripts/with-keyring in a session without a keyring, with something planted under the keyring
# folder of a throw-away home: a symbolic link in place of the folder itself, its keyrings folder,
# the password file, the lock file or the record of its daemons (and, for root, a password file of
# another user). Each must be
# refused with a first line that names the planted path, nothing may be read or written through
# it, no keyring may start, and the command must still run, without keys.
#
#   tests/smoke/keyring_links.sh <repository>/scripts/with-keyring
set -uo pipefail

WITH_KEYRING=${1:?the with-keyring script}
TMP=$(mktemp -d "${TMPDIR:-/tmp}/fernhive-keyring-links-XXXXXX")
trap 'rm -rf "$TMP"' EXIT

# The command run through the script: it notes its argument and the session bus it was given. Asked
# first whether its start would run (--can-start), it answers as Fernhive does: it makes the data
# folder (when missing) and says yes.
PROBE="$TMP/probe"
cat >"$PROBE" <<'EOF'
#!/bin/sh
case " $* " in *" --can-start "*) mkdir -p -m 0700 "$HOME/.local/share/app.fernhive.mac" && exit 0 ;; esac
printf 'ran %s bus=%s\n' "$1" "${DBUS_SESSION_BUS_ADDRESS:-none}" >"$PROBE_NOTE"
EOF
chmod 0755 "$PROBE"

KNOWN_TEXT="a password someone else knows"
failures=0
fail() {
  echo "FAILED ($case_name): $*" >&2
  failures=$((failures + 1))
}

# plant CASE: sets up the home for CASE and sets `planted` to the path the refusal must name and
# `what` to the words it must use.
plant() {
  local data=$HOME_DIR/.local/share/app.fernhive.mac
  local folder=$data/keyring
  mkdir -p -m 0700 "$data"
  mkdir -p "$OUTSIDE"
  printf '%s' "$KNOWN_TEXT" >"$OUTSIDE/known"
  what="is a symbolic link, which Fernhive does not follow"
  case "$1" in
    folder)
      ln -s "$OUTSIDE" "$folder"
      planted=$folder
      ;;
    keyrings)
      mkdir -m 0700 "$folder"
      ln -s "$OUTSIDE" "$folder/keyrings"
      planted=$folder/keyrings
      ;;
    password)
      mkdir -m 0700 "$folder" "$folder/keyrings"
      ln -s "$OUTSIDE/known" "$folder/password"
      planted=$folder/password
      ;;
    lock)
      mkdir -m 0700 "$folder" "$folder/keyrings"
      ln -s "$OUTSIDE/lock" "$folder/lock"
      planted=$folder/lock
      ;;
    daemons)
      mkdir -m 0700 "$folder" "$folder/keyrings"
      ln -s "$OUTSIDE/known" "$folder/daemons"
      planted=$folder/daemons
      ;;
    password-of-another-user)
      mkdir -m 0700 "$folder" "$folder/keyrings"
      printf '%s' "$KNOWN_TEXT" >"$folder/password"
      chown 65534:65534 "$folder/password"
      planted=$folder/password
      what="belongs to another user"
      ;;
  esac
}

cases=(folder keyrings password lock daemons)
[ "$(id -u)" = 0 ] && cases+=(password-of-another-user)
for case_name in "${cases[@]}"; do
  HOME_DIR="$TMP/$case_name/home"
  OUTSIDE="$TMP/$case_name/outside"
  RUNTIME="$TMP/$case_name/run"
  mkdir -p -m 0700 "$HOME_DIR" "$RUNTIME"
  plant "$case_name"
  before=$(ls -A "$OUTSIDE")
  env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$HOME_DIR" XDG_RUNTIME_DIR="$RUNTIME" \
    PROBE_NOTE="$TMP/$case_name/note" timeout -k 10 300 bash "$WITH_KEYRING" "$PROBE" here \
    >"$TMP/$case_name/out" 2>"$TMP/$case_name/err" </dev/null
  code=$?
  [ "$code" = 0 ] || fail "the script ended with $code"
  expected="Fernhive cannot save API keys in this session: $planted $what."
  first=$(head -n 1 "$TMP/$case_name/err")
  [ "$first" = "$expected" ] || fail "its first line was \"$first\", not \"$expected\""
  note=$(cat "$TMP/$case_name/note" 2>/dev/null)
  [ "$note" = "ran here bus=none" ] || fail "the command did not run without a keyring (it noted \"$note\")"
  [ "$(ls -A "$OUTSIDE")" = "$before" ] || fail "something was written through the link: $(ls -A "$OUTSIDE")"
  [ "$(cat "$OUTSIDE/known")" = "$KNOWN_TEXT" ] || fail "the linked file was changed"
  if find "$HOME_DIR" "$OUTSIDE" -name '*.keyring' | grep -q .; then fail "a keyring was made"; fi
done
# A folder of PATH that every user may write, ahead of the system's, holding programs of the names the
# script runs: none of them is run (the script takes its own programs from the system's folders
# alone, each judged first), and the command still gets the PATH it was given.
case_name=shared-path
SHARED="$TMP/$case_name/shared"
HOME_DIR="$TMP/$case_name/home"
RUNTIME="$TMP/$case_name/run"
mkdir -p -m 0700 "$HOME_DIR" "$RUNTIME"
mkdir -p "$SHARED"
chmod 0777 "$SHARED"
for program in dbus-daemon dbus-send gnome-keyring-daemon setsid setpriv flock python3 timeout mktemp; do
  printf '#!/bin/sh\necho %s >>%s\nexit 1\n' "$program" "$TMP/$case_name/planted-ran" >"$SHARED/$program"
  chmod 0755 "$SHARED/$program"
done
PATH_PROBE="$TMP/$case_name/probe"
printf '#!/bin/sh\ncase " $* " in *" --can-start "*) mkdir -p -m 0700 "$HOME/.local/share/app.fernhive.mac" && exit 0 ;; esac\nprintf "ran %%s path=%%s\\n" "$1" "$PATH" >"$PROBE_NOTE"\n' \
  >"$PATH_PROBE"
chmod 0755 "$PATH_PROBE"
given_path="$SHARED:$PATH"
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$HOME_DIR" XDG_RUNTIME_DIR="$RUNTIME" \
  PROBE_NOTE="$TMP/$case_name/note" PATH="$given_path" "$(command -v timeout)" -k 10 300 "$BASH" "$WITH_KEYRING" \
  "$PATH_PROBE" here \
  >"$TMP/$case_name/out" 2>"$TMP/$case_name/err" </dev/null
code=$?
[ "$code" = 0 ] || fail "the script ended with $code"
[ ! -e "$TMP/$case_name/planted-ran" ] || fail "it ran $(tr '\n' ' ' <"$TMP/$case_name/planted-ran")from $SHARED"
note=$(cat "$TMP/$case_name/note" 2>/dev/null)
[ "$note" = "ran here path=$given_path" ] || fail "the command did not run with the PATH it was given (it noted \"$note\")"

if [ "$failures" -gt 0 ]; then
  cat "$TMP"/*/err >&2
  echo "FAILED: $failures checks." >&2
  exit 1
fi
echo "Every planted path (${cases[*]}) was refused by name, and the command ran without a keyring; no program of a shared PATH folder ran."
