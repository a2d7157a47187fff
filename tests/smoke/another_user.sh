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
# - Who may write is what the kernel allows: an entry of an access control list that lets the other
#   user write a folder above the data folder refuses the start (and `--can-start` says no); every
#   doubtful folder is named in one refusal. At the start's look for the command-line tools, a
#   program the other user may write through an access control list (on the file or on its folder),
#   one whose "#!" interpreter lies in a folder of the other user's group, and one whose `env` line
#   finds a program every user may write are never run.
# - The keyring script never runs its tools from the person's PATH: a flock and a python3 of mode
#   0777 there (that any user could rewrite) are never run.
#
#   tests/smoke/another_user.sh <build>/shell/fernhive <repository>/scripts/with-keyring
set -uo pipefail
set -m

PROGRAM=${1:?the program to start}
WITH_KEYRING=${2:?the keyring script}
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
as_person test -r "$WITH_KEYRING" || skip "the user $PERSON cannot read $WITH_KEYRING (a clone in a private folder)"
command -v setfacl >/dev/null || skip "setfacl (acl) is not installed"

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
# The advice followed. The folder's group is then one that holds nobody else, as a person's private
# group does (the person's own, nogroup, holds another account on Debian).
chmod g-w "$SHARE"
ALONE_GROUP=""
for gid in $(seq 64990 64999); do
  getent group "$gid" >/dev/null || getent passwd | cut -d: -f4 | grep -qx "$gid" || { ALONE_GROUP=$gid && break; }
done
[ -n "$ALONE_GROUP" ] || skip "no group id is free to stand for the person's private group"
chgrp "$ALONE_GROUP" "$SHARE"

chown "$OTHER" "$HOME_DIR"
refused home-of-another "$HOME_DIR belongs to the user daemon, who could replace what Fernhive keeps and runs below it."
chown "$PERSON" "$HOME_DIR"

chmod 0777 "$HOME_DIR/.local"
refused everyone-writes "$HOME_DIR/.local may be written by every user of this computer (mode 0777)" \
  "chmod o-w $HOME_DIR/.local"
chmod 0755 "$HOME_DIR/.local"

# An entry of an access control list lets the other user write a folder above the data folder,
# though its mode (0775, the person's own group) looks like the person's alone.
ACLS=yes
if ! setfacl -m u:daemon:rwx "$SHARE" 2>"$TMP/setfacl.err"; then
  ACLS=""
  say "This file system keeps no access control lists ($(cat "$TMP/setfacl.err")): their cases are left out."
fi
if [ -n "$ACLS" ]; then
  as_other mkdir "$SHARE/by-the-other-user" || fail "the access control list did not let the other user write $SHARE."
  rmdir "$SHARE/by-the-other-user"
  if as_person "${ENVIRONMENT[@]}" "$PROGRAM" --can-start >/dev/null 2>&1 </dev/null; then
    fail "--can-start said yes below a folder the other user may write."
  fi
  refused acl-above \
    "Fernhive cannot use its data folder $DATA: $SHARE may be written by the user daemon, whom its access control list lets write it (user:daemon:rwx)" \
    "Take that permission away with: setfacl -x u:daemon $SHARE, then start Fernhive again."
  # Every doubtful folder at once, in one refusal.
  chmod 0777 "$HOME_DIR/.local"
  chgrp "$OTHER_GROUP" "$HOME_DIR"
  chmod 0775 "$HOME_DIR"
  refused all-at-once "chmod g-w $HOME_DIR. " "chmod o-w $HOME_DIR/.local. " "setfacl -x u:daemon $SHARE, then start"
  chgrp "$PERSON" "$HOME_DIR"
  chmod 0755 "$HOME_DIR" "$HOME_DIR/.local"
  # The advice followed.
  setfacl -x u:daemon "$SHARE"
fi

# Command-line tools the start looks for (claude, then codex), each a script that marks that it ran.
# Every claude is one the other user could change; the codex is the person's alone, and its mark
# says that the look for claude is over.
TEAM="$TMP/team"
mkdir -p "$HOME_DIR/.local/bin" "$HOME_DIR/.claude/local" "$HOME_DIR/.npm-global/bin" "$HOME_DIR/.bun/bin" "$TEAM"
tool() {
  printf '#!%s\ntouch %s\necho "%s 1.0.0"\n' "$3" "$TMP/marks/ran-$2" "$2" >"$1"
}
tool "$HOME_DIR/.claude/local/claude" claude-interpreted "$TEAM/node"
printf '#!/bin/sh\ntouch %s\nexec /bin/sh "$@"\n' "$TMP/marks/ran-team-node" >"$TEAM/node"
tool "$HOME_DIR/.bun/bin/claude" claude-by-env "/usr/bin/env fh-node"
printf '#!/bin/sh\ntouch %s\nexec /bin/sh "$@"\n' "$TMP/marks/ran-fh-node" >"$HOME_DIR/.bun/bin/fh-node"
tool "$HOME_DIR/.local/bin/codex" codex /bin/sh
chown -R "$PERSON:$ALONE_GROUP" "$HOME_DIR"
chmod 0755 "$HOME_DIR/.claude/local/claude" "$HOME_DIR/.bun/bin/claude" "$HOME_DIR/.local/bin/codex" "$TEAM/node"
# The interpreter lies in the other user's team folder; the env line finds a program every user may write.
chgrp "$OTHER_GROUP" "$TEAM"
chmod 2775 "$TEAM"
chmod 0777 "$HOME_DIR/.bun/bin/fh-node"
if [ -n "$ACLS" ]; then
  tool "$HOME_DIR/.local/bin/claude" claude-listed /bin/sh
  tool "$HOME_DIR/.npm-global/bin/claude" claude-in-listed-folder /bin/sh
  chown "$PERSON:$ALONE_GROUP" "$HOME_DIR/.local/bin/claude" "$HOME_DIR/.npm-global/bin/claude"
  chmod 0755 "$HOME_DIR/.local/bin/claude" "$HOME_DIR/.npm-global/bin/claude"
  setfacl -m u:daemon:rwx "$HOME_DIR/.local/bin/claude" "$HOME_DIR/.npm-global/bin"
  as_other sh -c ": >>'$HOME_DIR/.local/bin/claude'" || fail "the access control list did not let the other user write the tool."
fi

# With nothing of another user's above it, the program starts.
as_person "${ENVIRONMENT[@]}" "$PROGRAM" --browser >"$TMP/start.out" 2>"$TMP/start.err" </dev/null &
FIRST=$!
wait_address "$FIRST" "$TMP/start.out" "the program"

# The look for tools ran codex, and none of the claude programs another hand could change.
while [ ! -e "$TMP/marks/ran-codex" ]; do
  [ "$SECONDS" -lt "$DEADLINE" ] || fail "the start did not look for the command-line tools in time."
  kill -0 "$FIRST" 2>/dev/null || fail "the program ended before it looked for the command-line tools."
  sleep 0.2
done
for mark in claude-listed claude-in-listed-folder claude-interpreted team-node claude-by-env fh-node; do
  [ ! -e "$TMP/marks/ran-$mark" ] || fail "the start ran a program another user could change ($mark)."
done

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

# The keyring script, started with a PATH whose first folder holds a flock and a python3 that every
# user may write (the person's own files, mode 0777): neither runs, and the keyring starts.
for name in flock python3; do
  printf '#!/bin/sh\ntouch %s\nexec /usr/bin/%s "$@"\n' "$TMP/marks/ran-$name" "$name" >"$HOME_DIR/.local/bin/$name"
  chown "$PERSON:$ALONE_GROUP" "$HOME_DIR/.local/bin/$name"
  chmod 0777 "$HOME_DIR/.local/bin/$name"
done
as_person env -i "HOME=$HOME_DIR" "TMPDIR=$TMP/tmp" "XDG_RUNTIME_DIR=$TMP/run" LANG=C.UTF-8 \
  "PATH=$HOME_DIR/.local/bin:/usr/bin:/bin" NO_PROXY=127.0.0.1,localhost \
  /bin/bash "$WITH_KEYRING" "$PROGRAM" --browser >"$TMP/keyring.out" 2>"$TMP/keyring.err" </dev/null &
FIRST=$!
wait_address "$FIRST" "$TMP/keyring.out" "the program started by the keyring script"
[ -s "$DATA/keyring/daemons" ] || fail "the keyring script started no keyring: $(cat "$TMP/keyring.err")"
for name in flock python3; do
  [ ! -e "$TMP/marks/ran-$name" ] || fail "the keyring script ran the $name that every user may write."
done
kill -INT -- "-$FIRST"
wait "$FIRST"
FIRST=""
say "another user: refused with its sentence, nothing made, and no program but the held helper run"
