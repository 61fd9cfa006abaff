#!/usr/bin/env python3
"""Runs a command in a pseudo-terminal as a person would: optionally types Ctrl-C after some
seconds (twice with --again), and reports its exit status, its output, and the processes of its
session still alive after it ended.

    ptyrun.py [--ctrl-c SECONDS] [--when-output TEXT] [--again SECONDS] [--limit SECONDS] -- CMD...

Prints the output, then a line "ptyrun: status N, left P" (P: processes left, their PIDs and
commands on the next lines); exits 0 unless it could not run the command.
"""
import argparse
import os
import pty
import select
import signal
import sys
import time


def session_processes(sid):
    left = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) == sid and fields[0] != "Z":
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
                left.append((int(pid), cmd))
        except (OSError, IndexError, ValueError):
            continue
    return left


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ctrl-c", type=float, default=None)
    ap.add_argument("--when-output", default=None)
    ap.add_argument("--again", type=float, default=None)
    ap.add_argument("--limit", type=float, default=600)
    ap.add_argument("cmd", nargs="+")
    a = ap.parse_args()
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvp(a.cmd[0], a.cmd)
        except OSError as e:
            print(f"ptyrun: {e}", file=sys.stderr)
        os._exit(127)
    # The child leads a session of its own: every process it starts stays in it unless it
    # leaves it on purpose.
    sid = pid
    out = b""
    start = time.monotonic()
    typed = 0
    typedat = None
    status = None
    while status is None:
        now = time.monotonic() - start
        ready = a.ctrl_c is not None and typed == 0 and now >= a.ctrl_c
        if ready and a.when_output and a.when_output.encode() not in out:
            ready = False
        if ready:
            os.write(fd, b"\x03")
            typed, typedat = 1, now
        elif (a.again is not None and typed == 1 and now - typedat >= a.again):
            os.write(fd, b"\x03")
            typed = 2
        if now > a.limit:
            os.killpg(pid, signal.SIGKILL)
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            out += data
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(st)
            if status < 0:
                status = 128 - status
    # What is still written once the leader ended.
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
    time.sleep(0.5)
    left = session_processes(sid)
    sys.stdout.write(out.decode(errors="replace").replace("\r\n", "\n"))
    print(f"\nptyrun: status {status}, left {len(left)}")
    for p, c in left:
        print(f"ptyrun: left {p} {c}")


if __name__ == "__main__":
    main()
