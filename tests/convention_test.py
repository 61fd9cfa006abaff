#!/usr/bin/env python3
"""The command-line convention, for every program and script: --help prints the usage on standard
output and exits 0 having done nothing; a bad option exits 1 with one line naming it and saying
what to type (and a refused report where the program writes reports); Ctrl-C in a terminal stops
the run, which says so and exits 130. Every row runs in a pseudo-terminal and checks that no
process of its session is left; in the --help and bad-option rows the tools that install, build
or start anything (apt-get, cmake, ctest, ...) are stand-ins that note each call, and none may be
called. Where a script's Ctrl-C row would build, its cmake or apt-get is a stand-in that waits.

    tests/convention_test.py BUILD_DIR
"""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import ptyrun  # noqa: E402

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(SRC, "build")
TMP = os.environ.get("TXCLASH_TEST_TMP") or tempfile.gettempdir()
# Inside a Firebird root (scripts/test --firebird 4.0) the scripts' runs, which set up and run on
# the host, are not ours to start; the programs and every --help and bad-option row still are.
INROOT = bool(os.environ.get("TXCLASH_ENGINE_CONFIG"))

# Tools whose call means that something was installed, built or started.
TOOLS = ["apt-get", "apt", "dpkg", "sudo", "cmake", "ctest", "make", "g++", "c++", "clang++",
         "debootstrap", "valgrind", "gnuplot", "isql-fb", "gfix"]


def script(name):
    return os.path.join(SRC, "scripts", name)


def prog(name):
    return os.path.join(BUILD, name)


# The verdict line of a run stopped by Ctrl-C, with what it had found by then.
INTERRUPTED = r"~ verdict: interrupted \(SIGINT(; .*)?\)"

# The programs: name, the arguments of a run that Ctrl-C stops (DB: a fresh database; None: the
# program ends in a moment and has no such run), the status and the line that run ends with.
PROGRAMS = [
    ("txclash", ["txclash3", "2", "txclash4", "2", "DB"], 130, INTERRUPTED),
    ("solotab", ["DB"], 130, INTERRUPTED),
    ("rangeshare", ["DB", "64"], 130, INTERRUPTED),
    ("anomalies", ["DB"], 130, INTERRUPTED),
    ("txhistory", ["-t", "8", "-d", "60", "DB"], 130, INTERRUPTED),
    # holddb's work is to hold the database until it is told to stop: that is its end.
    ("holddb", ["DB"], 0, "holddb: released DB"),
    ("mkdb", None, None, None),
    ("prep17or18", None, None, None),
    ("histgen", None, None, None),
    ("callcost", None, None, None),
    # The reproducers make a database per run and drop it; stopped, they leave none behind.
    ("lostupdate", ["-r", "50", "NEWDB"], 130,
     "~ lostupdate: INTERRUPTED by SIGINT after [0-9]+ of 50 runs"),
    ("keptrollback", ["-r", "50", "NEWDB"], 130,
     "~ keptrollback: INTERRUPTED by SIGINT after [0-9]+ of 50 runs"),
]
REPORTS = ("txclash", "solotab", "rangeshare", "anomalies", "txhistory")

# The scripts: name, the arguments of a run that Ctrl-C stops (None: none here), the text after
# which Ctrl-C is typed, the stand-ins that wait in that run.
SCRIPTS = [
    # A run of seconds, Ctrl-C in its middle.
    ("certify", ["--bin", BUILD, "-o", "OUT", "--families", "histories", "--levels",
                 "snapshot,consistency"], "certify: [ 1/", []),
    ("hunt", ["--bin", BUILD, "-o", "OUT", "--runs", "3", "--threads", "4", "--level",
              "consistency", "3/4"], "hunt: 3/4", []),
    ("demo", [], None, ["cmake"]),
    ("setup", [], None, ["cmake"]),
    ("test", ["-R", "NoSuchTest"], None, ["cmake"]),
    ("sanitize", [], None, ["cmake"]),
    ("soak", [], None, ["apt-get", "cmake"]),
    ("profile", [], None, ["cmake"]),
    ("bench", ["--embedded-only"], None, ["cmake"]),
    ("bench-history", None, None, []),
    ("fbserver", None, None, []),
]


class Stubs:
    """A folder of stand-ins for TOOLS, first in PATH; each notes its call in a log, and either
    fails at once or, for the names given, waits as a long build would."""

    def __init__(self, root, waiting=()):
        self.dir = os.path.join(root, "stubs")
        self.log = os.path.join(root, "stubs.log")
        os.makedirs(self.dir, exist_ok=True)
        for t in TOOLS:
            body = "exec sleep 300" if t in waiting else "exit 1"
            if t == "cmake" and "cmake" not in waiting:
                body = "exit 1"
            path = os.path.join(self.dir, t)
            with open(path, "w") as f:
                f.write("#!/bin/sh\necho \"$0 $*\" >>%s\n%s\n" % (self.log, body))
            os.chmod(path, stat.S_IRWXU)
        # dpkg-query answers as the real one: packages are read, not installed.

    def env(self, extra=None):
        e = dict(os.environ)
        e["PATH"] = self.dir + ":" + e["PATH"]
        e.pop("TXCLASH_SUPERVISED", None)
        e.update(extra or {})
        return e

    def calls(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except OSError:
            return []


class Convention(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="convention-", dir=TMP)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def fresh(self, name):
        d = os.path.join(self.work, name)
        os.makedirs(d)
        return d

    def nothing_left(self, what, left):
        self.assertEqual(left, [], "%s left processes behind" % what)

    def db(self, d):
        path = os.path.join(d, "c.fdb")
        r = subprocess.run([prog("mkdb"), path], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return path

    def check_help_and_bad(self, name, cmd, report_expected):
        d = self.fresh(name)
        stubs = Stubs(d)
        report = os.path.join(d, "report.json")
        env = stubs.env({"DBTEST_REPORT": report, "BUILD_DIR": os.path.join(d, "build")})
        run_dir = os.path.join(d, "cwd")
        os.makedirs(run_dir)
        for option in ("--help", "-h"):
            if option == "-h" and name in ("histgen",):
                continue
            status, out, left = ptyrun.run(cmd + [option], env=env, cwd=run_dir, limit=60)
            self.assertEqual(status, 0, "%s %s: %s" % (name, option, out))
            self.assertRegex(out.lstrip(), r"^(Usage|usage)", "%s %s" % (name, option))
            self.nothing_left(name + " " + option, left)
            self.assertFalse(os.path.exists(report), "%s %s wrote a report" % (name, option))
        # A bad option, alone and before what would be a database.
        status, out, left = ptyrun.run(cmd + ["--bogus"], env=env, cwd=run_dir, limit=60)
        self.assertEqual(status, 1, "%s --bogus: %s" % (name, out))
        lines = [l for l in out.splitlines() if l.strip()]
        self.assertEqual(len(lines), 1, "%s --bogus printed %r" % (name, out))
        self.assertIn("--bogus", lines[0])
        self.assertIn("--help", lines[0], "%s: the line says what to type" % name)
        self.nothing_left(name + " --bogus", left)
        if report_expected:
            with open(report) as f:
                self.assertEqual(json.load(f)["verdict"], "refused")
        else:
            self.assertFalse(os.path.exists(report))
        # Nothing made where it ran (mkdb once made a file called --bogus), nothing built,
        # installed or started.
        self.assertEqual(os.listdir(run_dir), [], "%s made files" % name)
        self.assertFalse(os.path.exists(os.path.join(d, "build")), "%s built" % name)
        self.assertEqual(stubs.calls(), [], "%s called tools" % name)
        status, out, _ = ptyrun.run(cmd + ["--version"], env=env, cwd=run_dir, limit=60)
        if name not in ("histgen", "lostupdate", "keptrollback", "bench-history", "measure"):
            self.assertEqual(status, 0, "%s --version: %s" % (name, out))
            self.assertRegex(out, r"\b\d+\.\d+\.\d+\b")

    def test_programs(self):
        for name, _, _, _ in PROGRAMS:
            with self.subTest(program=name):
                self.check_help_and_bad(name, [prog(name)], name in REPORTS)

    def test_scripts(self):
        for name, _, _, _ in SCRIPTS + [("measure", None, None, [])]:
            with self.subTest(script=name):
                path = os.path.join(SRC, "repro", "measure") if name == "measure" else script(name)
                self.check_help_and_bad(name, [path], False)

    def test_programs_ctrl_c(self):
        for name, args, status, last in PROGRAMS:
            if args is None:
                continue
            with self.subTest(program=name):
                d = self.fresh("cc-" + name)
                db = self.db(d)
                report = os.path.join(d, "report.json")
                env = dict(os.environ, DBTEST_REPORT=report)
                # Ctrl-C once the run has started (its first line is out), then a moment on.
                first = {"holddb": "holddb: holding", "anomalies": "Firebird",
                         "txhistory": "txhistory:", "rangeshare": "", "solotab": "",
                         "txclash": "Started", "lostupdate": "lostupdate:",
                         "keptrollback": "keptrollback:"}[name]
                new = os.path.join(d, "new.fdb")
                argv = [db if a == "DB" else new if a == "NEWDB" else a for a in args]
                got, out, left = ptyrun.run([prog(name)] + argv, ctrl_c=1.5 if "NEWDB" in args
                                            else 0.5, when=first or None, env=env, limit=120)
                self.assertEqual(got, status, "%s: %s" % (name, out))
                lines = [l for l in out.splitlines() if l.strip()]
                if last.startswith("~ "):
                    self.assertRegex(lines[-1], "^" + last[2:] + "$")
                else:
                    self.assertEqual(lines[-1], last.replace("DB", db), out)
                self.nothing_left(name, left)
                if "NEWDB" in args:
                    self.assertEqual(sorted(os.listdir(d)), ["c.fdb"], "%s left files" % name)
                    continue
                if status == 130:
                    self.assertIn("Interrupted by SIGINT", out)
                    self.assertNotIn("Traceback", out)
                    with open(report) as f:
                        r = json.load(f)
                    self.assertEqual((r["verdict"], r["exit_code"]), ("interrupted", 130))

    @unittest.skipIf(INROOT, "the scripts run on the host's Firebird")
    def test_certify_and_hunt_ctrl_c(self):
        for name, args, when, _ in SCRIPTS[:2]:
            with self.subTest(script=name):
                d = self.fresh("cc-" + name)
                out_dir = os.path.join(d, "out")
                got, out, left = ptyrun.run([script(name)] + [out_dir if a == "OUT" else a
                                                              for a in args],
                                            ctrl_c=1.5, when=when, limit=300)
                self.assertEqual(got, 130, out)
                self.assertRegex(out, r"(?m)^%s: INTERRUPTED by SIGINT.*exit 130$" % name)
                self.assertNotIn("CRASHED", out)
                self.assertNotIn("Traceback", out)
                self.nothing_left(name, left)
                if name == "hunt":
                    # The run it stopped said so, and is not counted.
                    with open(os.path.join(out_dir, "logs", "run-1.log")) as f:
                        self.assertIn("verdict: interrupted (SIGINT", f.read())
                    self.assertIn("(not counted)", out)
                if name == "certify":
                    with open(os.path.join(out_dir, "verdict.json")) as f:
                        v = json.load(f)
                    self.assertEqual((v["exit_code"], v["interrupted"]), (130, "SIGINT"))
                    self.assertIn("INTERRUPTED", [r["verdict"] for r in v["runs"]])
                    for r in v["runs"]:
                        if r["verdict"] == "INTERRUPTED":
                            with open(os.path.join(out_dir, r["report"])) as f:
                                self.assertEqual(json.load(f)["verdict"], "interrupted")

    @unittest.skipIf(INROOT, "the scripts run on the host's Firebird")
    def test_bench_history_ctrl_c(self):
        # Its checker's input comes from histgen, here a stand-in that waits: Ctrl-C ends the
        # script without a traceback, the stand-in with it.
        d = self.fresh("cc-bench-history")
        build = os.path.join(d, "build")
        os.makedirs(build)
        with open(os.path.join(build, "histgen"), "w") as f:
            f.write("#!/bin/sh\nexec sleep 300\n")
        os.chmod(os.path.join(build, "histgen"), stat.S_IRWXU)
        env = dict(os.environ, BUILD_DIR=build)
        got, out, left = ptyrun.run([script("bench-history"), "--out", os.path.join(d, "out")],
                                    ctrl_c=1.0, env=env, limit=60)
        self.assertEqual(got, 130, out)
        self.assertEqual(out.strip(), "bench-history: INTERRUPTED by SIGINT; exit 130")
        self.nothing_left("bench-history", left)

    @unittest.skipIf(INROOT, "the scripts run on the host's Firebird")
    def test_second_ctrl_c_stops_at_once(self):
        d = self.fresh("cc-twice")
        out_dir = os.path.join(d, "out")
        got, out, left = ptyrun.run([script("certify"), "--bin", BUILD, "-o", out_dir,
                                     "--families", "3/4", "--levels", "snapshot,consistency"],
                                    ctrl_c=1.5, when="certify: [ 1/", again=0.05, limit=300)
        self.assertEqual(got, 130, out)
        self.assertNotIn("Traceback", out)
        self.nothing_left("certify stopped twice", left)

    @unittest.skipIf(INROOT, "the scripts run on the host's Firebird")
    def test_scripts_ctrl_c_stop_what_they_started(self):
        # The building scripts, their build a stand-in that waits: Ctrl-C ends the script with
        # 130 and the stand-in with it.
        for name, args, _, waiting in SCRIPTS[2:]:
            if args is None:
                continue
            with self.subTest(script=name):
                d = self.fresh("cc-" + name)
                stubs = Stubs(d, waiting)
                env = stubs.env({"BUILD_DIR": os.path.join(d, "build"),
                                 # sanitize starts no server of its own with one given
                                 "FBTEST_SERVER": os.environ.get("FBTEST_SERVER", "127.0.0.1/1")})
                got, out, left = ptyrun.run([script(name)] + args, ctrl_c=2.0, env=env,
                                            limit=120)
                self.assertTrue(stubs.calls(), "%s called none of %s: %s" % (name, waiting, out))
                self.assertEqual(got, 130, "%s: %s" % (name, out))
                self.assertNotIn("Traceback", out)
                self.nothing_left(name, left)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
