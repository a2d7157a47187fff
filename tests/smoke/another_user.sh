#!/usr/bin/env bash
# The real program as two local accounts meet it: the person (the user 65534) and another user (the
# account `daemon`, alone in its group). Root stands in for both, so the test needs root and both
# accounts, and skips (exit 77), saying why, where the machine does not give them.
# - A folder above the data folder that the other user's group may write (setgid 2775, as a team's
#   shared folder is made), a home that the other user owns, and a folder above that every user may
#   write each refuse the start (exit 1) with a sentence that names the folder and what to do, and
#   nothing is made: no data folder, no private folder beside it.
# - Once the advice is followed the program starts, and the other user cannot move the private
#   folder aside to put one of their own in its place.
# - A helper program file replaced at its path after the start (as any hand that reaches it would)
#   is never run: a picture added afterwards is read by the helper the program opened at its start.
#
#   tests/smoke/another_user.sh <build>/shell/fernhive
set -uo pipefail
set -m

PROGRAM=${1:?the program to start}
DEADLINE=$((SECONDS + ${FH_DEADLINE_SECONDS:-480}))

FIRST=""
# shellcheck source=tests/smoke/started.sh
source "$(dirname "$0")/started.sh"

skip() {
  say "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "only root can act as two local accounts"
command -v setpriv >/dev/null || skip "setpriv (util-linux) is not installed"
command -v curl >/dev/null || skip "curl is not installed"
command -v convert >/dev/null || skip "ImageMagick's convert is not installed"
PERSON=65534
OTHER=$(id -u daemon 2>/dev/null) || skip "there is no account daemon to act as another user"
OTHER_GROUP=$(id -g daemon)
as_person() { setpriv --reuid="$PERSON" --regid="$PERSON" --clear-groups -- "$@"; }
as_other() { setpriv --reuid="$OTHER" --regid="$OTHER_GROUP" --clear-groups -- "$@"; }
as_person test -x "$PROGRAM" || skip "the user $PERSON cannot reach $PROGRAM (a build in a private folder)"

smoke_begin another-user FIRST
chmod 0755 "$TMP"
HOME_DIR="$TMP/home"
SHARE="$HOME_DIR/.local/share"
DATA="$SHARE/app.fernhive.mac"
PRIVATE="$DATA.private"
mkdir -p "$SHARE" "$TMP/run" "$TMP/tmp" "$TMP/marks"
chown -R "$PERSON:$PERSON" "$HOME_DIR" "$TMP/run" "$TMP/tmp" "$TMP/marks"
chmod 0700 "$TMP/run" "$TMP/tmp"
chmod 0755 "$HOME_DIR" "$HOME_DIR/.local" "$SHARE"
# The folder a team shares: the other user's group may write it, and what is made in it is the group's.
chgrp "$OTHER_GROUP" "$SHARE"
chmod 2775 "$SHARE"

ENVIRONMENT=(env -i "HOME=$HOME_DIR" "TMPDIR=$TMP/tmp" "XDG_RUNTIME_DIR=$TMP/run" LANG=C.UTF-8 PATH=/usr/bin:/bin
  NO_PROXY=127.0.0.1,localhost)

# refused NAME TEXT...: a start as the person ends with exit code 1, says each TEXT, and makes nothing.
refused() {
  local name=$1 status text
  shift
  # A start that runs instead is ended after a while (a refusal comes at once, before anything).
  as_person "${ENVIRONMENT[@]}" timeout -s INT 60 "$PROGRAM" --browser >"$TMP/$name.out" 2>"$TMP/$name.err" </dev/null
  status=$?
  [ "$status" != 124 ] || fail "$name: the start ran instead of being refused."
  [ "$status" = 1 ] || fail "$name: the start ended with $status, not 1."
  for text in "$@"; do
    grep -qF -- "$text" "$TMP/$name.err" || fail "$name: the start did not say: $text"
  done
  [ ! -e "$DATA" ] && [ ! -e "$PRIVATE" ] || fail "$name: the refused start made $DATA or $PRIVATE."
}

refused group-writable \
  "Fernhive cannot use its data folder $DATA: $SHARE may be written by the group daemon, which holds other users than you (mode 2775)" \
  "Take that permission away with: chmod g-w $SHARE, then start Fernhive again."
# The advice followed.
chmod g-w "$SHARE"

chown "$OTHER" "$HOME_DIR"
refused home-of-another "$HOME_DIR belongs to the user daemon, who could replace what Fernhive keeps and runs below it."
chown "$PERSON" "$HOME_DIR"

chmod 0777 "$HOME_DIR/.local"
refused everyone-writes "$HOME_DIR/.local may be written by every user of this computer (mode 0777)" \
  "chmod o-w $HOME_DIR/.local"
chmod 0755 "$HOME_DIR/.local"

# With nothing of another user's above it, the program starts.
as_person "${ENVIRONMENT[@]}" "$PROGRAM" --browser >"$TMP/start.out" 2>"$TMP/start.err" </dev/null &
FIRST=$!
wait_address "$FIRST" "$TMP/start.out" "the program"

# The other user cannot put a folder of their own in the place of the private folder.
if as_other mv "$PRIVATE" "$SHARE/moved-aside" 2>"$TMP/move.err"; then
  fail "the other user moved the private folder aside."
fi

# The character-recognition helper, installed and opened at the start (its warm-up).
helper=""
while [ "$SECONDS" -lt "$DEADLINE" ]; do
  for f in "$PRIVATE"/noxel-ocr-*; do
    case $f in *-new-*) ;; *) [ -f "$f" ] && helper=$f ;; esac
  done
  [ -n "$helper" ] && break
  sleep 0.2
done
[ -n "$helper" ] || fail "the helper was not installed before the deadline."
# Another program in its place, by a rename over it.
printf '#!/bin/sh\ntouch %s\necho "{\\"page\\": 1, \\"text\\": \\"planted\\"}"\n' "$TMP/marks/ran-planted" >"$PRIVATE/planted"
chown "$PERSON:$PERSON" "$PRIVATE/planted"
chmod 0700 "$PRIVATE/planted"
mv -f "$PRIVATE/planted" "$helper"

call() {
  local origin="http://127.0.0.1:$PORT"
  curl -sS --fail-with-body --noproxy '*' --max-time 240 -o "$TMP/$1.json" -X POST "$origin/ipc/$1" -H "origin: $origin" \
    -H "x-fernhive-token: $TOKEN" -H "x-fernhive-call: $(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" \
    "${@:2}" || fail "$1 could not be called: $(cat "$TMP/$1.json" 2>/dev/null)"
}
call create_project -H 'content-type: application/json' --data '{"name": "pictures", "brief": "A brief."}'
convert -size 360x90 xc:white -font DejaVu-Sans -pointsize 48 -fill black -annotate +12+62 'FERN HIVE' \
  "png:$TMP/words.png" || fail "the picture could not be drawn."
call add_source_bytes -H 'content-type: application/octet-stream' -H 'name: words.png' --data-binary "@$TMP/words.png"
[ ! -e "$TMP/marks/ran-planted" ] || fail "the program ran the file put in the helper's place."
if grep -q planted "$TMP/add_source_bytes.json"; then
  fail "the answer came from the file put in the helper's place: $(cat "$TMP/add_source_bytes.json")"
fi
grep -q 'words.png' "$TMP/add_source_bytes.json" || fail "the picture was not added: $(cat "$TMP/add_source_bytes.json")"

kill -INT -- "-$FIRST"
wait "$FIRST"
FIRST=""
say "another user: refused with its sentence, nothing made, and no program but the held helper run"
