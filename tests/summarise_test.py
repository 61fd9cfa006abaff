#!/usr/bin/env python3
"""scripts/summarise.py on stored reports: the verdicts it reads, the crashes it names, certify's
cells and its JUnit XML read back with a real XML parser, certify's grid, Markdown, JSON and chart
data and its comparison of versions against what certify wrote for the same runs (fixtures/certify:
runs with every kind of cell, a refusal mix per kind, halves to round, a missing elapsed time)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "scripts", "summarise.py")
FIXTURES = os.path.join(HERE, "fixtures", "reports")
CERTIFY = os.path.join(HERE, "fixtures", "certify")
BENCH = os.path.join(HERE, "fixtures", "bench")
sys.path.insert(0, os.path.dirname(SCRIPT))
sys.dont_write_bytecode = True
import summarise  # noqa: E402


def fixture(name):
    return os.path.join(FIXTURES, name)


def run(*args):
    p = subprocess.run([sys.executable, SCRIPT] + list(args), capture_output=True, text=True)
    return p.returncode, p.stdout


class Classify(unittest.TestCase):
    def test_table(self):
        rows = [
            ("sixeleven-pass.json", 0, ["pass"], 0),
            ("rc-phantoms-allowed.json", 0, ["pass", "phantom (allowed)"], 0),
            ("snapshot-phantom-broken.json", 2, ["broken", "phantom"], 0),
            ("check-untested.json", 3, ["untested"], 0),
            ("interrupted-sigint.json", 130, ["interrupted"], 0),
            ("fatal-connect.json", 1, ["fatal"], 0),
            ("refused.json", 1, ["refused"], 0),
            # An emptied report and a death by SIGSEGV: crashed.
            ("empty.json", 139, ["crashed"], 2),
            ("missing.json", 0, ["crashed"], 2),
            # A report of a pass from a process that then died of a signal.
            ("sixeleven-pass.json", 139, ["crashed"], 2),
            # An interrupted report whose signal is not the one the process died of.
            ("interrupted-sigint.json", 143, ["crashed"], 2),
        ]
        for name, rc, kinds, status in rows:
            with self.subTest(name=name, rc=rc):
                got_status, out = run("classify", fixture(name), "--exit", str(rc))
                self.assertEqual(out.split("\n")[:-1], kinds)
                self.assertEqual(got_status, status)

    def test_unparsable_and_not_an_object(self):
        with tempfile.TemporaryDirectory() as d:
            for text in ("{\"verdict\": \"pa", "[1, 2]", "\"pass\"", "{}"):
                path = os.path.join(d, "r.json")
                with open(path, "w") as f:
                    f.write(text)
                self.assertEqual(summarise.classify(summarise.readreport(path), 0), ["crashed"],
                                 text)


class Cells(unittest.TestCase):
    def test_words_and_details(self):
        rows = [
            ("sixeleven-pass.json", 0, False, ("PASS", "")),
            ("rc-phantoms-allowed.json", 0, False, ("PASS", "94 phantom (allowed)")),
            ("snapshot-phantom-broken.json", 2, False, ("ANOMALIES", "2700 phantom")),
            ("check-untested.json", 3, False,
             ("UNTESTED", "cases 1/2: 100 of 100 iterations failed with GDS 335544558")),
            ("interrupted-sigint.json", 130, False, ("INTERRUPTED", "interrupted by SIGINT")),
            ("empty.json", 139, False,
             ("CRASHED", "no readable run report (exit code 139, killed by SIGSEGV)")),
            ("empty.json", 124, True, ("TIMEOUT", "no end within the time limit")),
            ("fatal-connect.json", 1, False, ("FATAL", "connect")),
            ("history-g1a-broken.json", 2, False, ("ANOMALIES", "3 G1a")),
            ("history-untested.json", 3, False,
             ("UNTESTED", "fewer than two transactions committed")),
        ]
        for name, rc, timedout, want in rows:
            with self.subTest(name=name):
                report = summarise.readreport(fixture(name))
                self.assertEqual(summarise.cell(report, rc, timedout), want)


class JUnit(unittest.TestCase):
    def test_one_case_per_cell_read_back(self):
        verdict = {
            "runs": [
                {"family": "1/2", "level": "snapshot", "verdict": "PASS", "wall_seconds": 1.5},
                {"family": "5/6", "level": "snapshot", "verdict": "ANOMALIES",
                 "detail": "2700 phantom"},
                {"family": "1/2", "level": "read_committed", "verdict": "UNTESTED"},
                {"family": "3/4", "level": "snapshot", "verdict": "CRASHED", "detail": "x < & y"},
                {"family": "9", "level": "snapshot", "verdict": "TIMEOUT"},
            ],
            "anomalies": {"report": {"results": [
                {"test": "G0", "level": "snapshot", "result": "prevented", "expected": "prevented"},
                {"test": "PMP", "level": "snapshot", "result": "anomaly", "expected": "prevented"},
            ]}},
        }
        with tempfile.TemporaryDirectory() as d:
            vpath, xpath = os.path.join(d, "verdict.json"), os.path.join(d, "out.xml")
            with open(vpath, "w") as f:
                json.dump(verdict, f)
            self.assertEqual(run("junit", vpath, xpath)[0], 0)
            suite = ET.parse(xpath).getroot()
        self.assertEqual(suite.tag, "testsuite")
        self.assertEqual({k: suite.get(k) for k in ("tests", "failures", "errors", "skipped")},
                         {"tests": "7", "failures": "2", "errors": "2", "skipped": "1"})
        cases = suite.findall("testcase")
        outcome = [(c.get("classname"), c.get("name"),
                    c[0].tag if len(c) else None) for c in cases]
        self.assertEqual(outcome, [
            ("certify.1/2", "snapshot", None),
            ("certify.5/6", "snapshot", "failure"),
            ("certify.1/2", "read_committed", "skipped"),
            ("certify.3/4", "snapshot", "error"),
            ("certify.9", "snapshot", "error"),
            ("certify.anomalies.G0", "snapshot", None),
            ("certify.anomalies.PMP", "snapshot", "failure"),
        ])
        self.assertEqual(cases[3][0].get("message"), "CRASHED: x < & y")
        self.assertEqual(cases[0].get("time"), "1.500")


def expected(*path):
    with open(os.path.join(CERTIFY, *path), encoding="utf-8") as f:
        return f.read()


class Grid(unittest.TestCase):
    def test_summary_grid_markdown_and_chart_as_certify_wrote_them(self):
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "logs"))
            shutil.copy(os.path.join(CERTIFY, "logs", "anomalies.out"), os.path.join(d, "logs"))
            status, out = run(
                "summary", os.path.join(CERTIFY, "runs.jsonl"), os.path.join(d, "verdict.json"),
                "--judged", "snapshot", "--deadlock", "1 s (private)",
                "--database", "databases/cert-RUN.fdb",
                "--configuration", '{"kind": "stock", "firebird_conf": null}', "--planned", "10",
                "--anomalies", os.path.join(CERTIFY, "anomalies.json"),
                "--stamp", "20261224-120000", "--seconds", "77",
                "--levels", "snapshot,consistency", "--engine", "3.0.11",
                "--firebird", "Firebird 3.0.11 (host: package x)", "--selected", "host")
            # The exit status, then the judged runs that broke a promise.
            self.assertEqual((status, out), (0, "2\n5/6 at snapshot (2700 broken)\n"))
            status, grid = run("grid", d)
            self.assertEqual(status, 0)
            self.assertEqual("\n" + grid, expected("expected", "grid.txt"))
            for name in ("verdict.json", "verdict.md", "chart.dat"):
                with self.subTest(name=name), open(os.path.join(d, name)) as f:
                    self.assertEqual(f.read(), expected("expected", name))
            with open(os.path.join(d, "chart.gp")) as f:
                script = f.read()
        # Refusals span more than two orders of magnitude: a log scale; throughput too.
        self.assertEqual(script.count("set logscale y"), 2)
        self.assertIn("plot '%s/chart.dat' using (LOG && column(2) <= 0 ? NaN : column(2)):xtic(1)"
                      " title 'snapshot', " % d, script)
        self.assertIn("title 'read committed'\n", script)

    def test_exit_status_of_the_judged_runs(self):
        def cell(verdict, level="snapshot", program="txclash"):
            return {"verdict": verdict, "level": level, "program": program}
        rows = [
            ([cell("PASS"), cell("ANOMALIES", "read_committed")], 0),
            ([cell("PASS"), cell("UNTESTED")], 3),
            ([cell("UNTESTED"), cell("FATAL")], 1),
            ([cell("UNTESTED"), cell("SERVER FAULT")], 2),
            # solotab is judged under its own level; an ERROR anywhere is no certification.
            ([cell("PASS"), cell("ANOMALIES", "read_committed", "solotab")], 2),
            ([cell("PASS"), cell("ERROR", "read_committed")], 1),
            ([cell("PASS"), cell("CRASHED", "read_committed")], 1),
            ([cell("PASS"), cell("TIMEOUT", "read_committed")], 0),
            # txhistory runs at each level, as txclash does: only the judged level's run counts.
            ([cell("PASS"), cell("ANOMALIES", "read_committed", "txhistory")], 0),
            ([cell("PASS"), cell("ANOMALIES", "snapshot", "txhistory")], 2),
        ]
        for runs, status in rows:
            with self.subTest(runs=runs):
                self.assertEqual(summarise.exitcode(runs, "snapshot"), status)

    def test_record_of_a_crash_and_of_a_run_that_never_started(self):
        crash = summarise.record(None, 139, 1.5, "9", "snapshot", "txclash", "txclash9 4",
                                 "databases/cert-9-snapshot.fdb", "9-snapshot")
        self.assertEqual((crash["verdict"], crash["detail"], crash["report"], crash["exit_code"]),
                         ("CRASHED", "no readable run report (exit code 139, killed by SIGSEGV),"
                          " logs/9-snapshot.out", None, 139))
        self.assertEqual(summarise.progressend(crash), "CRASHED: " + crash["detail"] +
                         ", 0 committed, 0 refused, 1.5 s")
        never = summarise.record(None, -1, 0.0, "9", "snapshot", "txclash", "txclash9 4", "db",
                                 "9-snapshot", "mkdb could not create the database")
        self.assertEqual((never["verdict"], never["exit_code"], never["wall_seconds"]),
                         ("ERROR", None, 0.0))
        report = summarise.readreport(fixture("snapshot-phantom-broken.json"))
        broken = summarise.record(report, 2, 2.0, "5/6", "snapshot", "txclash", "", "db", "5-6")
        self.assertEqual((broken["verdict"], broken["detail"], broken["broken"]),
                         ("ANOMALIES", "2700 phantom", report["totals"]["broken"]))
        self.assertEqual(summarise.dumps(broken, compact=True).count('"wall_seconds":2,'), 1)
        # txhistory counts nothing broken in its totals: its prohibited findings are the count.
        report = summarise.readreport(fixture("history-g1a-broken.json"))
        history = summarise.record(report, 2, 1.0, "histories", "read_committed", "txhistory",
                                   "-t 8 --level read_committed", "db", "histories-rc")
        self.assertEqual((history["verdict"], history["broken"], history["own_block"]),
                         ("ANOMALIES", 3, False))
        self.assertEqual(summarise.brokenruns({"judged_level": "read_committed",
                                               "runs": [history]}),
                         "histories at read_committed (3 broken)")

    def test_tenths_round_halves_away_from_zero(self):
        for value, want in ((2.25, "2.3"), (0.04, "0"), (12.349, "12.3"), (0.35, "0.4"),
                            (30.15, "30.2"), (7, "7")):
            self.assertEqual(summarise.num(summarise.tenths(value)), want, value)


class AnomaliesRecord(unittest.TestCase):
    def test_word_per_exit_status(self):
        report = {"verdict": "pass"}
        rows = [(0, report, "AS EXPECTED"), (2, report, "DIFFERS FROM THE EXPECTATIONS"),
                (3, report, "UNRELIABLE CELLS"), (2, None, "ERROR"), (3, None, "ERROR"),
                (1, report, "ERROR"), (-1, None, "ERROR")]
        for rc, rep, word in rows:
            with self.subTest(rc=rc, report=rep is not None):
                r = summarise.anomaliesrecord(rep, rc, "db")
                self.assertEqual(r["verdict"], word)
                self.assertEqual(r["exit_code"], None if rc < 0 else rc)


class Evidence(unittest.TestCase):
    def test_first_failure_per_kind(self):
        audit = {"audits": [{"family": "3/4", "what": "AA", "expected": "26001", "found": "25998",
                             "ok": False}]}
        rows = {"rows_affected_failures": [{"case": "txclash3", "thread": 2,
                                            "statement": "UPDATE aa SET anum = anum + 3;",
                                            "changed": 0, "expected": 1}]}
        cases = [
            ("broken", summarise.readreport(fixture("snapshot-phantom-broken.json")),
             "broken promises: phantom 2700"),
            ("fatal", summarise.readreport(fixture("fatal-connect.json")), "fatal: connect"),
            ("end_state", audit, "cases 3/4: AA = 25998, expected 26001"),
            ("rows_affected", rows,
             "txclash3 thread 2: UPDATE aa SET anum = anum + 3; changed 0, not 1"),
            # Nothing to show: no line.
            ("end_state", {"audits": [dict(audit["audits"][0], ok=True)]}, None),
            ("rows_affected", {}, None),
            ("fatal", None, None),
        ]
        for kind, report, want in cases:
            with self.subTest(kind=kind, want=want):
                self.assertEqual(summarise.evidence(kind, report), want)
        self.assertEqual(run("evidence", "fatal", fixture("fatal-connect.json")),
                         (0, "fatal: connect\n"))
        self.assertEqual(run("evidence", "broken", fixture("missing.json")), (0, ""))


class SoakAndBench(unittest.TestCase):
    def test_peak_growth_against_the_first_run(self):
        rows = [("txclash", 1000), ("solotab", 400), ("txclash", 1250), ("solotab", 501),
                ("txclash", 900)]
        # 1250 is a quarter above 1000, not more; 501 is more than 400 + 100.
        self.assertEqual(summarise.peakgrowth(rows), [("solotab", 400, 501)])
        self.assertEqual(summarise.peakgrowth(rows[:1] + [("txclash", 1251)]),
                         [("txclash", 1000, 1251)])

    def test_bench_figures_from_the_reports(self):
        tx = {"program": "txclash", "verdict": "pass", "elapsed_seconds": 2.0,
              "totals": {"committed": 500, "rows": 7}}
        solo = {"program": "solotab", "verdict": "pass", "elapsed_seconds": 4.0,
                "totals": {"committed": 1600, "rows": 1600000}}
        rs = {"program": "rangeshare", "verdict": "pass", "elapsed_seconds": 1.0,
              "totals": {"rows": 2000}, "rows_inserted": 4000}
        self.assertEqual(summarise.benchcount(tx), (2.0, 500))
        self.assertEqual(summarise.benchcount(solo), (4.0, 1600000))
        self.assertEqual(summarise.benchcount(rs), (1.0, 6000))
        # A run that left no report, or one of an interrupted run without its timing line.
        self.assertEqual(summarise.benchcount(None), (None, None))
        self.assertEqual(summarise.benchcount(dict(tx, elapsed_seconds=None))[0], None)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "r.json")
            with open(path, "w") as f:
                json.dump(rs, f)
            self.assertEqual(run("benchrun", path), (0, "1.0,6000\n"))
            self.assertEqual(run("benchrun", os.path.join(d, "none.json")), (0, ",\n"))


class Stopped(unittest.TestCase):
    def test_a_stopped_certify_says_so(self):
        # A second signal ends a program without its report: interrupted, not a crash, when
        # certify passed that signal on; the same without certify's stop is a crash.
        self.assertEqual(summarise.cell(None, 130, stoppedby=2)[0], "INTERRUPTED")
        self.assertEqual(summarise.cell(None, 130)[0], "CRASHED")
        self.assertEqual(summarise.cell(None, 143, stoppedby=2)[0], "CRASHED")
        run1 = summarise.record(summarise.readreport(fixture("sixeleven-pass.json")), 0, 1.0,
                                "1/2", "snapshot", "txclash", "", "d.fdb", "1-2-snapshot")
        args = ("snapshot", "1 s", "d", {}, 3, None, "s", 1, "snapshot", "3.0", "fb", "3.0")
        self.assertEqual(summarise.summary([run1], *args)["exit_code"], 0)
        stopped = summarise.summary([run1], *args, stoppedby=15)
        self.assertEqual((stopped["exit_code"], stopped["interrupted"]), (143, "SIGTERM"))


class Rate(unittest.TestCase):
    def test_interval_and_runs_to_see_it(self):
        # Wilson's interval, and the n with 1 - (1 - p)^n >= 0.95.
        rows = [(1, 10, (2, 40, 29)), (5, 10, (24, 76, 5)), (10, 10, (72, 100, 1)),
                (1, 50, (0, 10, 149)), (3, 20, (5, 36, 19))]
        for found, runs, want in rows:
            with self.subTest(found=found, runs=runs):
                self.assertEqual(summarise.rate(found, runs), want)
        self.assertEqual(run("rate", "5", "10"), (0, "24 76 5\n"))
        self.assertEqual(run("rate", "0", "10")[0], 1)
        # repro/measure's cells: none seen still has an interval; the bounds stay within 0-100.
        self.assertEqual(summarise.interval(0, 20), "0/20: 0 % (0-16 %)")
        self.assertEqual(summarise.interval(20, 20), "20/20: 100 % (84-100 %)")
        self.assertEqual(summarise.interval(3, 20), "3/20: 15 % (5-36 %)")
        self.assertEqual(run("interval", "1", "0")[0], 1)


class Versions(unittest.TestCase):
    def test_side_by_side_as_certify_wrote_it(self):
        with tempfile.TemporaryDirectory() as d:
            dirs = [os.path.join(CERTIFY, "versions", v) for v in ("a", "b")]
            # A version that gave no verdict is left out.
            missing = os.path.join(d, "missing")
            status, out = run("versions", d, "--exit", "2", dirs[0], missing, dirs[1])
            self.assertEqual((status, out), (0, "2\n"))
            for name in ("verdict.json", "verdict.md", "versions.dat"):
                with self.subTest(name=name), open(os.path.join(d, name)) as f:
                    self.assertEqual(f.read(), expected("versions", "expected", name))
            with open(os.path.join(d, "versions.gp")) as f:
                script = f.read()
            self.assertIn("title 'Firebird host (3.0.11)', '%s/versions.dat'" % d, script)
            self.assertEqual(run("versions", d, "--exit", "1", missing)[0], 1)

    def test_one_grid_names_each_version_by_its_engine(self):
        dirs = [os.path.join(CERTIFY, "versions", v) for v in ("a", "b")]
        status, out = run("versions-grid", *dirs)
        self.assertEqual(status, 0)
        lines = out.splitlines()
        self.assertEqual(lines[0].split(), ["family", "version", "snapshot", "consistency",
                                             "read_committed"])
        self.assertEqual(lines[1].split()[:4], ["1/2", "3.0.11", "PASS", "dl37"])
        self.assertEqual(lines[2].split()[:3], ["4.0.5", "PASS", "dl37"])
        # A target only one version ran has that version's row alone.
        self.assertEqual([l.split()[:2] for l in lines if l.startswith("13/14")],
                         [["13/14", "3.0.11"]])
        self.assertEqual(run("versions-grid", os.path.join(CERTIFY, "nosuch"))[0], 1)


def benchfile(*path):
    with open(os.path.join(BENCH, *path), encoding="utf-8") as f:
        return f.read()


class Bench(unittest.TestCase):
    # bench-runs.csv: 3 or 4 runs per point, one without an elapsed time, points without a
    # throughput, embedded points without server CPU; expected/: what bench's awk wrote for it.
    def test_medians_spreads_fit_and_series_as_bench_wrote_them(self):
        with tempfile.TemporaryDirectory() as d:
            table, plots = os.path.join(d, "bench.csv"), os.path.join(d, "plot")
            status, out = run("bench", os.path.join(BENCH, "bench-runs.csv"), table, plots)
            self.assertEqual(status, 0)
            self.assertEqual(out, benchfile("expected", "stdout"))
            with open(table) as f:
                self.assertEqual(f.read(), benchfile("expected", "bench.csv"))
            names = sorted(os.listdir(plots))
            self.assertEqual(names, sorted(os.listdir(os.path.join(BENCH, "expected", "plot"))))
            for name in names:
                with self.subTest(name=name), open(os.path.join(plots, name)) as f:
                    text = f.read()
                    if name == "series":
                        text = text.replace(plots + "/", "")
                    self.assertEqual(text, benchfile("expected", "plot", name))

    def test_client_paths_side_by_side(self):
        with tempfile.TemporaryDirectory() as d:
            dat = os.path.join(d, "api.dat")
            status, out = run("bench-api", os.path.join(BENCH, "api", "bench.csv"), dat)
            self.assertEqual((status, out), (0, benchfile("api", "stdout")))
            with open(dat) as f:
                self.assertEqual(f.read(), benchfile("api", "api.dat"))

    def test_median_and_fit_on_small_inputs(self):
        self.assertEqual(summarise.median([3.0, 1.0, 2.0]), 2.0)
        self.assertEqual(summarise.median([4.0, 1.0, 3.0, 2.0]), 2.5)
        rows = [["txclash", "1/2", "embedded", str(t), "", "", "", "", "", "", "", "", "",
                 str(8192 + 300 * t)] for t in (1, 10, 100)]
        self.assertEqual(summarise.memoryfit(rows), [
            "bench: txclash 1/2 embedded       peak memory per thread    300 KiB (fit over 3"
            " counts), 100 threads 37 MiB, 1 thread(s) 8 MiB"])
        # One thread count tells no slope.
        self.assertEqual(summarise.memoryfit(rows[:1] * 3), [])


class RoundTrips(unittest.TestCase):
    # A hand-made strace -f -yy trace: the main thread (100) and a worker (101); socket calls,
    # a file read and a mark of callcost's on /dev/null.
    TRACE = [
        '100 recvfrom(4<TCP:[127.0.0.1:1->127.0.0.1:2]>, "x", 8192, 0, NULL, NULL) = 32\n',
        '101 write(3</dev/null<char 1:3>>, "callcost: fbprepare", 19) = 19\n',
        '101 sendto(5<TCP:[127.0.0.1:3->127.0.0.1:2]>, "x", 96, MSG_NOSIGNAL, NULL, 0) = 96\n',
        '101 recvfrom(5<TCP:[127.0.0.1:3->127.0.0.1:2]>, "x", 8192, 0, NULL, NULL) = 96\n',
        '101 read(6</etc/hosts>, "127.0.0.1", 4096) = 9\n',
        '101 write(3</dev/null<char 1:3>>, "callcost: fbfreestmt (drop)", 27) = 27\n',
        '101 sendto(5<TCP:[127.0.0.1:3->127.0.0.1:2]>, "x", 16, MSG_NOSIGNAL, NULL, 0) = 16\n',
        '101 write(3</dev/null<char 1:3>>, "callcost: fbprepare", 19) = 19\n',
        '101 sendto(5<TCP:[127.0.0.1:3->127.0.0.1:2]>, "x", 96, MSG_NOSIGNAL, NULL, 0) = 96\n',
        '101 recvfrom(5<TCP:[127.0.0.1:3->127.0.0.1:2]>, "x", 8192, 0, NULL, NULL) = 96\n',
        '101 write(3</dev/null<char 1:3>>, "callcost: end", 13) = 13\n',
    ]

    def test_worker_receives_leave_out_the_main_thread_and_files(self):
        self.assertEqual(summarise.socketcalls(self.TRACE, "100"), (2, 3))
        self.assertEqual(summarise.socketcalls(self.TRACE), (3, 3))

    def test_call_costs_per_time_of_each_mark(self):
        self.assertEqual(summarise.callcost(self.TRACE),
                         [("fbprepare", 2, 1.0, 1.0), ("fbfreestmt (drop)", 1, 0.0, 1.0)])

    def test_before_beside_after(self):
        rows = [{"program": "txclash", "point": "txclash1 1", "build": b, "transactions": "100",
                 "receives": r, "sends": r} for b, r in (("before", "806"), ("after", "408"))]
        table = summarise.roundtrips(rows)
        self.assertEqual(table[1], "txclash,txclash1 1,100,,806,408,8.06,4.08,0.51")

    def test_transactions_each_program_divides_by(self):
        hist = {"program": "txhistory", "totals": {"iterations": 2000, "committed": 1900}}
        clash = {"program": "txclash", "totals": {"committed": 90, "rolled_back": 10,
                                                  "iterations": 100}}
        self.assertEqual(summarise.transactions(hist), 2000)
        self.assertEqual(summarise.transactions(clash), 100)
        self.assertIsNone(summarise.transactions({"program": "txclash", "totals": {}}))
        self.assertIsNone(summarise.transactions(None))

    def test_delayed_medians_side_by_side(self):
        rows = [{"point": "txhistory", "client": c, "run": "1", "transactions": n, "seconds": "10"}
                for c, n in (("suite", "80"), ("suite", "100"), ("suite", "90"), ("peer", "40"))]
        self.assertEqual(summarise.delayed(rows)[1], "txhistory,,,,9.0,4.0,2.25")


if __name__ == "__main__":
    unittest.main()
