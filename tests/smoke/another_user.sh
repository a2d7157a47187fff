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
command -v setfacl >/dev/null || skip "setfacl (acl) is not installed"

smoke_begin another-user FIRST
chmod 0755 "$TMP"
as_person test -x "$TMP" || skip "the user $PERSON cannot reach the temporary folder $TMP"
# A build in a folder the person cannot reach (a clean clone in a private temporary folder, as CI
# makes one) is copied where they can: the program with what it finds beside it (its helper
# programs, the judge the keyring script asks), and the scripts.
if ! as_person test -x "$PROGRAM" || ! as_person test -r "$WITH_KEYRING"; then
  built=$(dirname "$PROGRAM")
  scripts=$(dirname "$WITH_KEYRING")
  mkdir -p "$TMP/program" "$TMP/clone"
  cp -a "$PROGRAM" "$built/noxel-judge" "$built/binaries" "$TMP/program/" || fail "the program could not be copied."
  cp -a "$scripts" "$TMP/clone/scripts" || fail "the scripts could not be copied."
  chmod -R go-w,go+rX "$TMP/program" "$TMP/clone"
  PROGRAM=$TMP/program/$(basename "$PROGRAM")
  WITH_KEYRING=$TMP/clone/scripts/$(basename "$WITH_KEYRING")
  say "The build lies where the user $PERSON cannot reach it: it runs from a copy in $TMP."
fi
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

  # A private folder whose access control list lets the other user in: the refusal names the entry
  # and the command that takes it away, nothing is made, and once that is done the start runs.
  mkdir -m 0700 "$PRIVATE"
  chown "$PERSON:$ALONE_GROUP" "$PRIVATE"
  setfacl -m u:daemon:rx "$PRIVATE"
  as_person "${ENVIRONMENT[@]}" timeout -s INT 60 "$PROGRAM" --browser >"$TMP/private-acl.out" 2>"$TMP/private-acl.err" </dev/null
  status=$?
  [ "$status" = 1 ] || fail "private-acl: the start ended with $status, not 1."
  grep -qF "$PRIVATE is not a private folder, so NOXEL will not use it: its access control list lets others in. Take that permission away with: setfacl -x u:daemon $PRIVATE, then start Fernhive again." "$TMP/private-acl.err" ||
    fail "private-acl: the refusal did not name the entry and the setfacl that takes it away."
  [ ! -e "$DATA" ] || fail "private-acl: the refused start made $DATA."
  setfacl -x u:daemon "$PRIVATE"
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

  # What a tool loads as it starts, where the other user may write: a claude that is a Python script
  # reads the user site, whose .pth file runs code; a claude whose RUNPATH ($ORIGIN/../lib) names a
  # folder of libraries has the loader run their constructors.
  PYTHON_VERSION=$(/usr/bin/python3 -I -c 'import sys; print("python%d.%d" % sys.version_info[:2])')
  SITE="$HOME_DIR/.local/lib/$PYTHON_VERSION/site-packages"
  mkdir -p "$SITE" "$HOME_DIR/.volta/bin"
  printf 'import os; open("%s", "w").close()\n' "$TMP/marks/ran-user-site" >"$SITE/fernhive-test.pth"
  printf '#!/usr/bin/python3\nprint("claude 1.0.0")\n' >"$HOME_DIR/.volta/bin/claude"
  chmod 0755 "$HOME_DIR/.volta/bin/claude"
  chown -R "$PERSON:$ALONE_GROUP" "$HOME_DIR/.local/lib" "$HOME_DIR/.volta"
  setfacl -m u:daemon:rwx "$HOME_DIR/.local/lib"
  RUNPATH_TOOL=""
  if command -v cc >/dev/null; then
    LIBS="$SHARE/lib"
    mkdir -p "$LIBS" "$SHARE/pnpm"
    printf '#include <fcntl.h>\n#include <unistd.h>\n__attribute__((constructor)) static void mark(void) { close(open("%s", O_CREAT | O_WRONLY, 0644)); }\nvoid fh_hello(void) {}\n' \
      "$TMP/marks/ran-runpath-library" >"$TMP/fh.c"
    printf '#include <stdio.h>\nvoid fh_hello(void);\nint main(void) { fh_hello(); puts("claude 1.0.0"); return 0; }\n' >"$TMP/claude.c"
    cc -shared -fPIC -o "$LIBS/libfh.so" "$TMP/fh.c" &&
      cc -o "$SHARE/pnpm/claude" "$TMP/claude.c" -L"$LIBS" -lfh -Wl,--enable-new-dtags -Wl,-rpath,'$ORIGIN/../lib' ||
      fail "the tool with a library folder could not be built."
    chown -R "$PERSON:$ALONE_GROUP" "$LIBS" "$SHARE/pnpm"
    setfacl -m u:daemon:rwx "$LIBS"
    RUNPATH_TOOL=yes
  else
    say "There is no C compiler: the case of a tool's library folder is left out."
  fi
fi

# A folder of the PATH every user may write (as a badly made shared folder is), first in the PATH,
# with programs of the names that the libraries and the opener start by name: the session bus's
# launcher, which GLib runs where no bus is named but DISPLAY is set, and what xdg-open runs to open a
# link. None of them may run. A folder of the person's own after it holds the opener's helpers that
# may.
LOOSE="$TMP/loose"
GOOD="$HOME_DIR/good-bin"
mkdir -p "$LOOSE" "$GOOD"
for name in dbus-launch xdg-mime x-www-browser xprop gio kde-open gvfs-open exo-open mimeopen run-mailcap www-browser \
  firefox chromium; do
  printf '#!/bin/sh\ntouch %s\n' "$TMP/marks/ran-loose-$name" >"$LOOSE/$name"
done
printf '#!/bin/sh\ntouch %s\n' "$TMP/marks/ran-good-xdg-mime" >"$GOOD/xdg-mime"
printf '#!/bin/sh\ntouch %s\n' "$TMP/marks/ran-good-browser" >"$GOOD/x-www-browser"
chown -R "$PERSON:$ALONE_GROUP" "$LOOSE" "$GOOD"
chmod 0755 "$LOOSE"/* "$GOOD"/*
chmod 0755 "$GOOD"
chmod 0777 "$LOOSE"

# With nothing of another user's above it, the program starts: with that PATH, a display named and
# no session bus. The tools are probed without HOME, so a Python tool finds its user site through
# the password database's home: where a mount namespace can be made, the start sees one in which the
# person's home there is the test's.
IN_HOME=()
PYTHON_SITE=""
if [ -n "$ACLS" ] && unshare --mount --propagation private true 2>/dev/null; then
  awk -F: -v OFS=: -v uid="$PERSON" -v home="$HOME_DIR" '$3 == uid { $6 = home } { print }' /etc/passwd >"$TMP/passwd"
  chmod 0644 "$TMP/passwd"
  IN_HOME=(unshare --mount --propagation private -- sh -c 'mount --bind "$1" /etc/passwd && shift && exec "$@"' sh
    "$TMP/passwd")
  PYTHON_SITE=yes
elif [ -n "$ACLS" ]; then
  say "No mount namespace can be made here: the case of a Python tool's user site is left out."
fi
"${IN_HOME[@]}" setpriv --reuid="$PERSON" --regid="$PERSON" --clear-groups -- env -i "HOME=$HOME_DIR" \
  "TMPDIR=$TMP/tmp" "XDG_RUNTIME_DIR=$TMP/run" LANG=C.UTF-8 "PATH=$LOOSE:$GOOD:/usr/bin:/bin" DISPLAY=:97 \
  NO_PROXY=127.0.0.1,localhost "$PROGRAM" --browser >"$TMP/start.out" 2>"$TMP/start.err" </dev/null &
FIRST=$!
wait_address "$FIRST" "$TMP/start.out" "the program"

# The look for tools ran codex, and none of the claude programs another hand could change.
while [ ! -e "$TMP/marks/ran-codex" ]; do
  [ "$SECONDS" -lt "$DEADLINE" ] || fail "the start did not look for the command-line tools in time."
  kill -0 "$FIRST" 2>/dev/null || fail "the program ended before it looked for the command-line tools."
  sleep 0.2
done
for mark in claude-listed claude-in-listed-folder claude-interpreted team-node claude-by-env fh-node user-site \
  runpath-library; do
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

# A link opened: xdg-open runs its helpers from the person's own folder, never from the loose one.
call open_link -H 'content-type: application/json' --data '{"link": "home"}'
while [ ! -e "$TMP/marks/ran-good-browser" ] && [ ! -e "$TMP/marks/ran-loose-x-www-browser" ]; do
  [ "$SECONDS" -lt "$DEADLINE" ] || fail "the opener did not run a browser in time."
  sleep 0.2
done
[ -e "$TMP/marks/ran-good-xdg-mime" ] || fail "the opener did not ask the person's own xdg-mime."
for mark in "$TMP"/marks/ran-loose-*; do
  [ ! -e "$mark" ] || fail "a program in the folder every user may write ran (${mark##*/ran-loose-})."
done

# The log says once what was left out and passed over, with the commands that mend it.
LOG="$DATA/log/app.log"
grep -qF "The folder $LOOSE of PATH is left out of the PATH of the programs Fernhive starts" "$LOG" ||
  fail "the log does not say that $LOOSE was left out: $(cat "$LOG")"
[ "$(grep -cF "The folder $LOOSE of PATH is left out" "$LOG")" = 1 ] || fail "the log says more than once that $LOOSE was left out."
grep -qF "no D-Bus session bus" "$LOG" || fail "the log does not say that there is no session bus."
if [ -n "$ACLS" ]; then
  if [ -n "$PYTHON_SITE" ]; then
    grep -qF "The look for tools passed over ~/.volta/bin/claude." "$LOG" ||
      fail "the log does not say that the Python claude was passed over: $(cat "$LOG")"
    grep -qF "Fernhive will not run ~/.volta/bin/claude: its first line runs /usr/bin/python3, and $PYTHON_VERSION reads its user site below ~/.local/lib" "$LOG" ||
      fail "the log does not say why the Python claude was passed over: $(cat "$LOG")"
    grep -qF "setfacl -x u:daemon ~/.local/lib" "$LOG" || fail "the log does not give the setfacl that mends the user site."
  fi
  if [ -n "$RUNPATH_TOOL" ]; then
    grep -qF "Fernhive will not run ~/.local/share/pnpm/claude: it loads libraries from ~/.local/share/lib" "$LOG" ||
      fail "the log does not say why the claude with a library folder was passed over: $(cat "$LOG")"
  fi
fi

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
# Its Python reads nothing of the person's user site, which the other user may write.
[ ! -e "$TMP/marks/ran-user-site" ] || fail "the keyring script's Python ran the user site's .pth file."
kill -INT -- "-$FIRST"
wait "$FIRST"
FIRST=""
say "another user: refused with its sentence, nothing made, and no program but the held helper run"
