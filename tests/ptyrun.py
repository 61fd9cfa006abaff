#!/usr/bin/env python3
"""Runs a command in a pseudo-terminal as a person at a terminal would: types Ctrl-C once its
output shows a text (or at once), a second time when asked, and reports its exit status, its
output and the processes of its session still alive after it ended.

    ptyrun.py [--ctrl-c SECONDS] [--when-output TEXT] [--again SECONDS] [--limit SECONDS] -- CMD...
"""
import argparse
import os
import pty
import select
import signal
import sys
import time


def session_processes(sid):
    """(pid, command) of every live process of session sid."""
    left = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) == sid and fields[0] != "Z":
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
                left.append((int(pid), cmd))
        except (OSError, IndexError, ValueError):
            continue
    return left


def run(cmd, ctrl_c=None, when=None, again=None, limit=600, env=None, cwd=None):
    """(status, output, processes left); status 128 + N for a death by signal N. Ctrl-C is
    typed ctrl_c seconds after the output first shows when (after the start without one);
    again: seconds after the first for a second one."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            if cwd:
                os.chdir(cwd)
            os.execvpe(cmd[0], cmd, env if env is not None else os.environ)
        except OSError as e:
            os.write(2, ("ptyrun: %s\n" % e).encode())
        os._exit(127)
    # The child leads a session of its own: what it starts stays there unless it leaves on purpose.
    out = b""
    start = time.monotonic()
    typed, typedat, status = 0, None, None
    seen = 0.0 if when is None else None
    while status is None:
        now = time.monotonic() - start
        if seen is None and when.encode() in out:
            seen = now
        if ctrl_c is not None and typed == 0 and seen is not None and now >= seen + ctrl_c:
            os.write(fd, b"\x03")
            typed, typedat = 1, now
        elif again is not None and typed == 1 and now - typedat >= again:
            os.write(fd, b"\x03")
            typed = 2
        if now > limit:
            os.killpg(pid, signal.SIGKILL)
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                out += os.read(fd, 65536)
            except OSError:
                pass
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(st)
            if status < 0:
                status = 128 - status
    while True:
        r, _, _ = select.select([fd], [], [], 0.2)
        if not r:
            break
        try:
            data = os.read(fd, 65536)
        except OSError:
            break
        if not data:
            break
        out += data
    os.close(fd)
    # A process that is still ending gets a moment.
    left = session_processes(pid)
    for _ in range(20):
        if not left:
            break
        time.sleep(0.1)
        left = session_processes(pid)
    # The terminal's echo of Ctrl-C is no output of the command's.
    text = out.decode(errors="replace").replace("\r\n", "\n").replace("^C", "")
    return status, text, left


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ctrl-c", type=float, default=None)
    ap.add_argument("--when-output", default=None)
    ap.add_argument("--again", type=float, default=None)
    ap.add_argument("--limit", type=float, default=600)
    ap.add_argument("cmd", nargs="+")
    a = ap.parse_args()
    status, out, left = run(a.cmd, a.ctrl_c, a.when_output, a.again, a.limit)
    sys.stdout.write(out)
    print("\nptyrun: status %s, left %d" % (status, len(left)))
    for p, c in left:
        print("ptyrun: left %d %s" % (p, c))


if __name__ == "__main__":
    main()
