#!/usr/bin/env python3
"""The real program's journal with another program beside it.

A project is made in the browser mode and opened as a person opens it (Home, then the project);
another program then opens the project's journal.db and closes it again, as `sqlite3 journal.db`,
a backup script or a database browser does (read-write, and read-only); 20 budget changes follow,
each answered as done. The program is then ended by kill -9 or by Ctrl+C and started again: every
one of the 20 changes is in the journal, and the started program shows the last one.

    tests/smoke/journal_beside.py <build>/shell/fernhive <repository>/scripts/with-keyring
"""
import json
import os
import re
import secrets
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

PROGRAM, WITH_KEYRING = sys.argv[1], sys.argv[2]
ADDRESS = re.compile(r"^Fernhive is running at http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{32})$")
# Everything ends within this many seconds, below CTest's limit for the test.
DEADLINE = time.monotonic() + float(os.environ.get("FH_DEADLINE_SECONDS", "480"))
CHANGES = 20


class Failed(Exception):
    pass


class Program:
    """One start of the program, as scripts/run starts it without a display, in `home`."""

    def __init__(self, home, tmp, name):
        self.out = open(os.path.join(tmp, name + ".out"), "w+")
        self.err = open(os.path.join(tmp, name + ".err"), "w+")
        env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=home, XDG_RUNTIME_DIR=os.path.join(tmp, "run"), LANG="C.UTF-8", NO_PROXY="127.0.0.1,localhost")
        # A process group of its own, as a terminal's foreground job: Ctrl+C goes to all of it.
        self.process = subprocess.Popen(["bash", WITH_KEYRING, PROGRAM, "--browser"], env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.out, stderr=self.err, start_new_session=True)
        while time.monotonic() < DEADLINE:
            self.out.seek(0)
            found = ADDRESS.match(self.out.readline().rstrip("\n"))
            if found:
                self.port, self.token = int(found.group(1)), found.group(2)
                return
            if self.process.poll() is not None:
                raise Failed(f"{name} ended before it printed its address: {self.said()}")
            time.sleep(0.2)
        raise Failed(f"{name} printed no address in time")

    def said(self):
        self.err.seek(0)
        return self.err.read()

    def call(self, command, payload):
        origin = f"http://127.0.0.1:{self.port}"
        request = urllib.request.Request(
            f"{origin}/ipc/{command}", data=json.dumps(payload).encode(), method="POST",
            headers={"origin": origin, "content-type": "application/json", "x-fernhive-token": self.token,
                     "x-fernhive-call": secrets.token_hex(16)})
        try:
            with urllib.request.urlopen(request, timeout=max(1.0, DEADLINE - time.monotonic())) as answer:
                return json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as refused:
            raise Failed(f"{command} was refused ({refused.code}): {refused.read().decode(errors='replace')}")

    def end(self, how):
        os.killpg(self.process.pid, signal.SIGKILL if how == "kill -9" else signal.SIGINT)
        try:
            self.process.wait(timeout=max(1.0, DEADLINE - time.monotonic()))
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            raise Failed(f"the program did not end after {how}")
        if how == "kill -9":
            # What the keyring script started ends with it; nothing of this start may stay behind.
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            # A killed program lets its files go only once the kernel has ended it, which on a busy
            # machine comes a while after its script was reaped: the next start waits for that, as a
            # person starting it again a moment later would.
            while group_alive(self.process.pid):
                if time.monotonic() >= DEADLINE:
                    raise Failed("the killed program did not end")
                time.sleep(0.05)


def group_alive(group):
    """Whether a process of the process group `group` has not ended yet (an ended one awaiting its
    reaper holds nothing)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] not in ("Z", "X"):
            return True
    return False


def visit(journal, mode):
    """Another program's look at the journal: open, read, close."""
    uri = f"file:{journal}?mode=ro" if mode == "read-only" else f"file:{journal}"
    outside = sqlite3.connect(uri, uri=True)
    outside.execute("SELECT count(*) FROM events").fetchone()
    outside.close()


def budget_events(journal):
    outside = sqlite3.connect(f"file:{journal}?mode=ro", uri=True)
    try:
        return [json.loads(p) for (p,) in outside.execute("SELECT payload FROM events WHERE kind = 'budget.set' ORDER BY id")]
    finally:
        outside.close()


def trial(mode, how):
    tmp = tempfile.mkdtemp(prefix="fernhive-journal-beside-")
    first = second = None
    try:
        home = os.path.join(tmp, "home")
        os.makedirs(home, mode=0o700)
        os.makedirs(os.path.join(tmp, "run"), mode=0o700)
        first = Program(home, tmp, "first")
        first.call("create_project", {"name": "beside", "brief": "A project whose journal another program reads."})
        first.call("projects_overview", {})
        first.call("open_project", {"name": "beside"})
        first.call("get_state", {"engine": "live"})
        journals = [os.path.join(d, "journal.db") for d, _, files in os.walk(home) if "journal.db" in files]
        if len(journals) != 1:
            raise Failed(f"expected one journal.db in the data folder, found {journals}")
        journal = journals[0]
        visit(journal, mode)
        for n in range(CHANGES):
            first.call("set_budget", {"limit": 1000 + n, "perTask": 100})
        first.end(how)
        first = None
        second = Program(home, tmp, "second")
        state = second.call("open_project", {"name": "beside"})
        state = second.call("get_state", {"engine": "live"})
        second.end("Ctrl+C")
        second = None
        kept = [e.get("limit") for e in budget_events(journal)]
        if kept != [1000 + n for n in range(CHANGES)]:
            raise Failed(f"{len(kept)} of {CHANGES} budget changes are in the journal: {kept}")
        shown = json.dumps(state)
        if "1019" not in shown:
            raise Failed("the started program does not show the last budget change")
    finally:
        for program in (first, second):
            if program:
                try:
                    os.killpg(program.process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    failures = []
    for mode in ("read-write", "read-only"):
        for how in ("kill -9", "Ctrl+C"):
            try:
                trial(mode, how)
                print(f"ok: opened {mode} by another program, ended by {how}")
            except Failed as failed:
                failures.append(f"opened {mode} by another program, ended by {how}: {failed}")
    for failure in failures:
        print("FAILED:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
