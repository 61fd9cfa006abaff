#!/usr/bin/env python3
"""The scripts' data work on the programs' run reports: the verdict each run ended with, certify's
grid, its Markdown, JSON, chart data and JUnit XML and its comparison of versions, hunt's kinds of
finding, and bench's statistics. The programs compute every verdict; this only reads them, and says
"crashed" for a run that left no report it could read.

  summarise.py classify REPORT [--exit RC]      one kind a line: the verdict, then each finding
  summarise.py cell REPORT --exit RC [--timedout] [--sent SIGNAL] [--stopped-by SIGNAL]
                                                certify's cell word and its detail, tab-separated
  summarise.py junit VERDICT_JSON OUT_XML       certify's verdict.json as JUnit XML
  summarise.py families LIST_JSON               the families of txclash --list --json, one a line
  summarise.py peaks PEAKS                      soak: the programs whose peak memory grew by more
                                                than a quarter: PROGRAM FIRST HIGHEST
  summarise.py configuration KIND [CONF]        certify's configuration record (JSON)
  summarise.py evidence KIND REPORT             hunt: one line of what showed KIND first
  summarise.py interval FOUND RUNS              repro/measure: "k/n: p % (lo-hi %)", Wilson's 95 %
  summarise.py rate FOUND RUNS                  hunt: a finding's 95 % interval (percent) and the
                                                runs that see it once with 95 % confidence
  summarise.py record REPORT RUNS_JSONL --exit RC --started T --ended T --family F --level L
               --program P --arguments A --database D --id ID [--detail TEXT] [--timedout]
               [--stopped-by SIGNAL]            certify: appends a run's row, prints its progress
  summarise.py anomalies REPORT OUT_JSON --exit RC --database D
  summarise.py summary RUNS_JSONL OUT_JSON ...  certify's verdict.json; prints the exit status and
                                                the judged runs that broke a promise
  summarise.py grid OUT                         the grid on standard output; verdict.md, chart.dat
                                                and chart.gp into certify's folder OUT
  summarise.py versions OUT --exit RC DIR...    the side-by-side verdict of several versions
  summarise.py benchrun REPORT                  bench: one run's elapsed seconds and the rows or
                                                transactions it did, from its report
  summarise.py bench RUNS_CSV TABLE_CSV PLOTDIR bench's medians, table, memory fit, plot series
  summarise.py bench-api TABLE_CSV DAT          bench --api's client paths side by side
  summarise.py receives TRACE PID               bench --roundtrips: the socket receives and sends
                                                of a strace -f -yy trace's threads other than PID
                                                (the workers), tab-separated
  summarise.py callcost TRACE                   what callcost's calls send and wait for, per mark
  summarise.py roundtrips CSV                   the round-trip table, before beside after
  summarise.py delayed CSV                      the delayed link's throughput beside the peer's
"""

import argparse
import csv
import json
import math
import os
import re
import signal
import sys
import xml.etree.ElementTree as ET

VERDICTS = ("pass", "broken", "untested", "interrupted", "refused", "fatal", "server_fault")


def readreport(path):
    """The report as a dict, or None when there is none, it is empty or it is not an object."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return None
    if not text.strip():
        return None
    try:
        report = json.loads(text)
    except ValueError:
        return None
    return report if isinstance(report, dict) else None


def signame(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def verdictof(report, rc=None, sent=None):
    """The run's verdict: the report's own, or "crashed" when the run left no readable report,
    a report without a verdict, or died by a signal nobody sent it (sent: the signal that was)."""
    if report is None or report.get("verdict") not in VERDICTS:
        return "crashed"
    verdict = report["verdict"]
    if rc is not None and rc >= 128:
        # An interrupted run's exit status names the signal it was stopped by.
        if verdict != "interrupted" or report.get("exit_code") != rc:
            return "crashed"
        if sent is not None and rc != 128 + sent:
            return "crashed"
    elif rc is not None and report.get("exit_code") is not None and report["exit_code"] != rc:
        # The report was written by another end than the one the process had.
        return "crashed"
    return verdict


def findingsof(report):
    """(kind, count, promised) of every finding of the report."""
    if report is None:
        return []
    return [(f["kind"], f["count"], f["promised"]) for f in report.get("findings", [])]


def classify(report, rc=None):
    verdict = verdictof(report, rc)
    kinds = [verdict]
    for kind, _, promised in findingsof(report):
        kinds.append(kind if promised else kind + " (allowed)")
    return kinds


def benchcount(report):
    """bench's figures of one run: (elapsed seconds, work done) from its report, None for what
    it lacks; the work: committed transactions of txclash, rows fetched (and inserted) of the
    one-table programs."""
    if report is None or report.get("verdict") not in VERDICTS:
        return None, None
    elapsed = report.get("elapsed_seconds")
    totals = report.get("totals") or {}
    if report.get("program") == "txclash":
        count = totals.get("committed")
    elif report.get("program") in ("solotab", "rangeshare"):
        count = totals.get("rows")
        if count is not None and report.get("rows_inserted") is not None:
            count += report["rows_inserted"]
    else:
        count = None
    return elapsed, count


def transactions(report):
    """The transactions a run ended, from its report, as the round-trip counts divide by them:
    txhistory's iterations (committed, aborted or unknown), the committed and rolled-back ones of
    the others; None when the report lacks them."""
    if report is None:
        return None
    totals = report.get("totals") or {}
    if report.get("program") == "txhistory":
        return totals.get("iterations")
    if totals.get("committed") is None or totals.get("rolled_back") is None:
        return None
    return totals["committed"] + totals["rolled_back"]


def peakgrowth(rows):
    """soak's flat-memory check over (program, peak KiB) rows in run order: (program, first
    peak, highest peak) of each program whose highest peak is more than a quarter above its
    first run's."""
    first, highest, order = {}, {}, []
    for prog, kib in rows:
        if prog not in first:
            first[prog] = kib
            order.append(prog)
        highest[prog] = max(highest.get(prog, kib), kib)
    return [(p, first[p], highest[p]) for p in order if highest[p] > first[p] + first[p] // 4]


def configuration(kind, conf=None):
    """certify's record of the engine's configuration: its kind and, for a private one, the
    lines of its firebird.conf."""
    lines = None
    if conf is not None:
        with open(conf, encoding="utf-8") as f:
            lines = [line for line in f.read().split("\n") if line != ""]
    return {"kind": kind, "firebird_conf": lines}


def evidence(kind, report):
    """hunt's line of evidence for a kind in a report: what failed first, or None."""
    if report is None:
        return None
    if kind == "broken":
        found = ["%s %s" % (f["kind"], f["count"]) for f in report.get("findings", [])
                 if f.get("promised")]
        return "broken promises: " + ", ".join(found)
    if kind == "rows_affected":
        failures = report.get("rows_affected_failures") or []
        if failures:
            f = failures[0]
            return "%s thread %s: %s changed %s, not %s" % (
                f["case"], f["thread"], f["statement"], f["changed"], f["expected"])
    if kind in ("audit", "end_state"):
        failed = [a for a in report.get("audits") or [] if a.get("ok") is False]
        if failed:
            a = failed[0]
            return "cases %s: %s = %s, expected %s" % (a["family"], a["what"], a["found"],
                                                        a["expected"])
    if kind in ("fatal", "server_fault"):
        fatal = report.get("fatal")
        if isinstance(fatal, dict):
            fatal = fatal.get("label")
        if fatal is not None:
            return "fatal: %s" % fatal
    return None


CELLS = {
    "pass": "PASS",
    "broken": "ANOMALIES",
    "untested": "UNTESTED",
    "interrupted": "INTERRUPTED",
    "refused": "ERROR",
    "fatal": "FATAL",
    "server_fault": "SERVER FAULT",
    "crashed": "CRASHED",
}


def cell(report, rc, timedout=False, sent=None, stoppedby=None):
    """certify's cell word and its detail (empty when there is nothing to add); stoppedby: the
    signal that stopped certify, which passed it on to the run as sent."""
    if timedout:
        return "TIMEOUT", "no end within the time limit"
    verdict = verdictof(report, rc, sent)
    word = CELLS[verdict]
    if verdict == "crashed" and report is None and stoppedby is not None and \
            rc == 128 + stoppedby:
        # A second signal ends a program at once, without its report.
        return "INTERRUPTED", "stopped at once by a second %s to certify, no report" % \
            signame(stoppedby)
    if verdict == "crashed":
        if report is None:
            why = "no readable run report"
        elif "verdict" not in report:
            why = "a report without a verdict"
        else:
            why = "a report of another end"
        died = ", killed by %s" % signame(rc - 128) if rc >= 128 else ""
        return word, "%s (exit code %d%s)" % (why, rc, died)
    if verdict == "interrupted":
        if stoppedby is not None:
            return word, "interrupted by %s to certify" % signame(stoppedby)
        return word, "interrupted by %s" % signame(rc - 128)
    if verdict == "refused":
        return word, "refused: %s" % report.get("refused")
    if verdict in ("fatal", "server_fault"):
        return word, (report.get("fatal") or {}).get("label", "fatal end")
    if verdict == "untested":
        parts = []
        for u in report.get("unprovoked_refusals", []):
            codes = ", ".join(sorted(u.get("codes", {})))
            parts.append("cases %s: %d of %d iterations failed with GDS %s" %
                         (u["family"], u["untested"], u["iterations"], codes))
        why = (report.get("history") or {}).get("untested")
        return word, "; ".join(parts) or why or "no iteration ran"
    details = []
    for kind, count, promised in findingsof(report):
        details.append("%d %s%s" % (count, kind, "" if promised else " (allowed)"))
    return word, ", ".join(details)


def junit(verdict, out):
    """One test case per run and per cell of the anomaly table: a failure for a broken promise,
    an error for a fatal end, a crash or a time-out, skipped for an untested or unjudged run."""
    suite = ET.Element("testsuite", name="txclash certify")
    counts = {"tests": 0, "failures": 0, "errors": 0, "skipped": 0}

    def add(classname, name, outcome, message, seconds=None):
        case = ET.SubElement(suite, "testcase", classname=classname, name=name)
        if seconds is not None:
            case.set("time", "%.3f" % seconds)
        counts["tests"] += 1
        if outcome:
            ET.SubElement(case, outcome, message=message or outcome)
            counts[{"failure": "failures", "error": "errors", "skipped": "skipped"}[outcome]] += 1

    for run in verdict.get("runs", []):
        word = run.get("verdict", "ERROR")
        outcome = {"PASS": None, "ANOMALIES": "failure", "SERVER FAULT": "failure",
                   "UNTESTED": "skipped", "INTERRUPTED": "skipped"}.get(word, "error")
        judged = run.get("judged", True)
        if outcome == "failure" and not judged:
            outcome = "skipped"
        add("certify." + run.get("family", "?"), run.get("level", ""), outcome,
            "%s%s" % (word, ": " + run["detail"] if run.get("detail") else ""),
            run.get("wall_seconds"))
    anomalies = (verdict.get("anomalies") or {}).get("report") or {}
    for result in anomalies.get("results", []):
        expected, seen = result.get("expected"), result.get("result")
        if expected is None:
            outcome = "skipped"
        elif seen in ("anomaly", "prevented"):
            outcome = None if seen == expected else "failure"
        else:
            outcome = "error"
        add("certify.anomalies." + str(result.get("test", "?")), str(result.get("level", "")),
            outcome, "%s, expected %s" % (seen, expected))
    for key, value in counts.items():
        suite.set(key, str(value))
    ET.ElementTree(suite).write(out, encoding="utf-8", xml_declaration=True)



# certify's grid: the record of each run, the verdict over them, the table on the terminal, the
# Markdown page, the chart's data and its gnuplot script, and the comparison of several versions.
# Numbers and JSON come out as jq wrote them before: integral values without ".0", jq's rounding.

def plain(value):
    """value with every integral float made an int, as jq prints numbers."""
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e17:
        return int(value)
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def num(value):
    """A number as jq's string interpolation writes it."""
    value = plain(value)
    if value is None:
        return "null"
    return repr(value) if isinstance(value, float) else str(value)


def dumps(value, compact=False):
    if compact:
        return json.dumps(plain(value), ensure_ascii=False, separators=(",", ":"))
    return json.dumps(plain(value), ensure_ascii=False, indent=2)


def tenths(value):
    """value rounded to one decimal, halves away from zero (jq's round)."""
    scaled = math.floor(abs(value) * 10 + 0.5)
    return math.copysign(scaled, value) / 10


def present(value):
    """jq's truth: everything but null and false."""
    return value is not None and value is not False


# Refusal kinds as the grid shows them: report key, abbreviation, words.
REFUSALS = [
    ("update_conflict_or_deadlock", "dl", "update conflict/deadlock"),
    ("lock_conflict", "lc", "lock conflict"),
    ("lock_timeout", "lt", "lock time-out"),
    ("unique_key", "uk", "unique key"),
    ("reservation", "rs", "reservation refused"),
    ("cancelled", "cx", "cancelled by a stop"),
    ("other", "ot", "other"),
]
# The programs run at each of certify's levels; the others run their own block, once.
PERLEVEL = ("txclash", "txhistory")
# The programs whose totals count no broken expectation: their prohibited findings are the count.
BROKENBYFINDINGS = ("txhistory",)
LEGEND = ("dl update conflict or deadlock, lc lock conflict, lt lock time-out, uk unique key,"
          " rs reservation refused, cx cancelled by a stop, ot other; ANOMALIES:n = n broken"
          " expectations, +nb = n broken before a fatal end")


def record(report, rc, wall, family, level, program, arguments, database, runid, detail="",
           timedout=False, stoppedby=None):
    """certify's record of one run (rc -1: the run could not start, detail says why)."""
    if rc >= 0:
        word, celldetail = cell(report, rc, timedout, stoppedby=stoppedby, sent=None)
    else:
        word, celldetail = "ERROR", ""
    r = report or {}
    t = r.get("totals") or {}
    if detail:
        shown = detail
    elif word == "CRASHED":
        shown = "%s, logs/%s.out" % (celldetail, runid)
    else:
        shown = celldetail or None
    failed = ["%s = %s, expected %s" % (a.get("what"), num(a.get("found")), num(a.get("expected")))
              for a in (r.get("audits") or []) if a.get("ok") is False]
    return {
        "family": family, "program": program, "level": level,
        "own_block": program not in PERLEVEL, "arguments": arguments, "database": database,
        "exit_code": None if rc < 0 else rc,
        "verdict": word,
        "detail": shown,
        "audits_failed": failed,
        "rows_affected_failed": (t.get("rows_affected") or {}).get("failed") or 0,
        "broken": brokencount(r, program), "iterations": t.get("iterations") or 0,
        "committed": t.get("committed") or 0, "rolled_back": t.get("rolled_back") or 0,
        "refusals": t.get("refusals") or {},
        "elapsed_seconds": r.get("elapsed_seconds"), "wall_seconds": wall,
        "report": None if report is None else "reports/%s.json" % runid,
        "log": "logs/%s.out" % runid,
    }


def brokencount(report, program):
    """The broken expectations the grid shows: the totals' count, or the prohibited findings'."""
    if program in BROKENBYFINDINGS:
        return sum(count for _, count, promised in findingsof(report) if promised)
    return (report.get("totals") or {}).get("broken") or 0


def refused(run):
    return sum(v for k, v in (run.get("refusals") or {}).items() if k != "other_codes" and v > 0)


def progressend(run):
    """The end of certify's progress line for a run."""
    line = run["verdict"] + (": " + run["detail"] if present(run["detail"]) else "")
    if run["broken"] > 0:
        line += ", %s broken" % num(run["broken"])
    return line + ", %s committed, %s refused, %s s" % (
        num(run["committed"]), num(refused(run)), num(run["wall_seconds"]))


def judgedrun(run, level):
    return run["program"] not in PERLEVEL or run["level"] == level


def exitcode(runs, level):
    """certify's exit status from the judged runs' cells."""
    judged = [r for r in runs if judgedrun(r, level)]
    if any(r["verdict"] in ("ANOMALIES", "SERVER FAULT") for r in judged):
        return 2
    if any(r["verdict"] not in ("PASS", "UNTESTED") for r in judged) or \
            any(r["verdict"] in ("ERROR", "CRASHED") for r in runs):
        return 1
    if any(r["verdict"] == "UNTESTED" for r in judged):
        return 3
    return 0


def summary(runs, judged, deadlock, database, configuration, planned, anomalies, stamp, seconds,
            levels, engine, firebird, selected, stoppedby=None):
    """certify's verdict.json; stoppedby: the signal that stopped certify, whose status it is."""
    verdict = {
        "generated": stamp, "database": database, "configuration": configuration,
        "deadlock_timeout": deadlock, "runs_planned": planned, "levels": levels.split(","),
        "judged_level": judged, "total_seconds": seconds,
        "firebird": {"selected": selected, "engine_version": engine, "description": firebird},
        "exit_code": exitcode(runs, judged) if stoppedby is None else 128 + stoppedby,
        "runs": [dict(r, judged=judgedrun(r, judged)) for r in runs],
    }
    if stoppedby is not None:
        verdict["interrupted"] = signame(stoppedby)
    if anomalies is not None:
        verdict["anomalies"] = anomalies
    return verdict


def anomaliesrecord(report, rc, database):
    """certify's record of the anomaly table's run (rc -1: it could not start)."""
    if rc == 0:
        word = "AS EXPECTED"
    elif rc == 2 and report is not None:
        word = "DIFFERS FROM THE EXPECTATIONS"
    elif rc == 3 and report is not None:
        word = "UNRELIABLE CELLS"
    else:
        word = "ERROR"
    return {"database": database, "exit_code": None if rc < 0 else rc, "verdict": word,
            "log": "logs/anomalies.out", "report": report}


def wilson(found, runs):
    """The 95 % Wilson interval of found in runs, as fractions within 0 and 1."""
    p = found / runs
    z = 1.96
    d = 1 + z * z / runs
    c = (p + z * z / (2 * runs)) / d
    h = z * math.sqrt(p * (1 - p) / runs + z * z / (4 * runs * runs)) / d
    return max(0.0, c - h), min(1.0, c + h)


def rate(found, runs):
    """A finding seen in found of runs: its 95 % Wilson interval in whole percent, and how many
    runs see it at least once with 95 % confidence at the rate measured."""
    lo, hi = wilson(found, runs)
    p = found / runs
    need = 1 if p >= 1 else math.ceil(math.log(0.05) / math.log(1 - p))
    return round(100 * lo), round(100 * hi), need


def interval(found, runs):
    """repro/measure's cell: "k/n: p % (lo-hi %)"."""
    lo, hi = wilson(found, runs)
    return "%d/%d: %.0f %% (%.0f-%.0f %%)" % (found, runs, 100 * found / runs, 100 * lo, 100 * hi)


def brokenruns(verdict):
    """The judged runs that broke a promise, named for certify's last line."""
    names = []
    for r in verdict["runs"]:
        if judgedrun(r, verdict["judged_level"]) and r["verdict"] in ("ANOMALIES", "SERVER FAULT"):
            name = "%s at %s" % (r["family"], r["level"]) if r["program"] in PERLEVEL \
                else r["family"]
            names.append(name + (" (server fault)" if r["verdict"] == "SERVER FAULT"
                                 else " (%s broken)" % num(r["broken"])))
    return ", ".join(names)


def unique(items):
    seen = []
    for item in items:
        if item not in seen:
            seen.append(item)
    return seen


def columns(verdict):
    return unique(list(verdict["levels"]) + [r["level"] for r in verdict["runs"]])


def kinds(run):
    return [k for k in REFUSALS if (run["refusals"].get(k[0]) or 0) > 0]


def textcell(run):
    word = run["verdict"]
    if word == "ANOMALIES":
        word += ":%s" % num(run["broken"])
    elif run["broken"] > 0:
        word += "+%sb" % num(run["broken"])
    parts = [word] + ["%s%s" % (k[1], num(run["refusals"][k[0]])) for k in kinds(run)]
    return " ".join(parts + ["%ss" % num(tenths(run["wall_seconds"]))])


def markdowncell(run):
    text = "**%s**" % run["verdict"]
    if present(run["detail"]):
        text += ": `%s`" % run["detail"]
    if run["broken"] > 0:
        text += "<br>%s broken" % num(run["broken"])
    found = kinds(run)
    if found:
        parts = []
        for key, _, words in found:
            part = "%s %s" % (num(run["refusals"][key]), words)
            codes = run["refusals"].get("other_codes") or {}
            if key == "other" and codes:
                part += " (%s)" % ", ".join("%s×%s" % (c, num(n)) for c, n in codes.items())
            parts.append(part)
        text += "<br>" + ", ".join(parts)
    else:
        text += "<br>no refusal"
    return text + "<br>%s committed, %s s" % (num(run["committed"]),
                                              num(tenths(run["wall_seconds"])))


def rows(verdict):
    return unique([r["family"] for r in verdict["runs"]])


def arguments(run):
    return run["program"] + (" " + run["arguments"] if run["arguments"] != "" else "")


def textgrid(verdict):
    """The grid on the terminal: a row per target, a column per level, then the legend and the
    detail of every cell that has one."""
    cols = columns(verdict)
    cells = {(r["family"], r["level"]): textcell(r) for r in verdict["runs"]}
    families = rows(verdict)
    w0 = max([6] + [len(f) for f in families])
    widths = [max([len(c)] + [len(cells.get((f, c), "")) for f in families]) for c in cols]
    lines = ["family".ljust(w0) + "".join("  " + c.ljust(w) for c, w in zip(cols, widths))]
    for f in families:
        lines.append(f.ljust(w0) + "".join("  " + (cells.get((f, c)) or "-").ljust(w)
                                           for c, w in zip(cols, widths)))
    lines.append("(%s)" % LEGEND)
    for r in verdict["runs"]:
        if present(r["detail"]):
            lines.append("  %s at %s: %s: %s" % (r["family"], r["level"], r["verdict"],
                                                 r["detail"]))
    return "\n".join(lines) + "\n"


def versionsgrid(verdicts):
    """One grid on the terminal for several versions: a row per target and version (named by
    the engine's own version string), a column per level."""
    cols = unique([c for v in verdicts for c in columns(v)])
    names = [(v.get("firebird") or {}).get("engine_version") or
             (v.get("firebird") or {}).get("selected") or "?" for v in verdicts]
    families = unique([f for v in verdicts for f in rows(v)])
    grid = []
    for f in families:
        for v, name in zip(verdicts, names):
            cells = {r["level"]: textcell(r) for r in v["runs"] if r["family"] == f}
            if cells:
                grid.append((f if not grid or grid[-1][1] != f else "", f, name, cells))
    w0 = max([6] + [len(f) for f in families])
    w1 = max([7] + [len(n) for n in names])
    widths = [max([len(c)] + [len(g[3].get(c, "")) for g in grid]) for c in cols]
    lines = ["family".ljust(w0) + "  " + "version".ljust(w1) +
             "".join("  " + c.ljust(w) for c, w in zip(cols, widths))]
    for shown, _, name, cells in grid:
        lines.append(shown.ljust(w0) + "  " + name.ljust(w1) +
                     "".join("  " + (cells.get(c) or "-").ljust(w) for c, w in zip(cols, widths)))
    lines.append("(%s)" % LEGEND)
    return "\n".join(lines) + "\n"


def markdowngrid(verdict):
    cols = columns(verdict)
    cells, args, cargs = {}, {}, {}
    for r in verdict["runs"]:
        f = r["family"]
        cells[f, r["level"]] = markdowncell(r)
        if f not in args or r["level"] != "consistency":
            args[f] = arguments(r)
        if r["level"] == "consistency":
            cargs[f] = arguments(r)
    lines = ["| family |" + "".join(" %s |" % c for c in cols), "|---|" + "---|" * len(cols)]
    for f in rows(verdict):
        a = "`%s`" % args[f]
        if f in cargs and cargs[f] != args[f]:
            a += "<br>consistency: `%s`" % cargs[f]
        lines.append("| %s<br>%s |" % (f, a) +
                     "".join(" %s |" % (cells.get((f, c)) or "–") for c in cols))
    return lines


GRIDNOTE = [
    "solotab and rangeshare always run their own read-committed block; they run once, under",
    "read_committed. Refusals are counted by the client library's GDS codes; \"other\" lists",
    "its codes. Seconds are wall-clock time of the program run, table preparation included."]


def markdown(verdict, anomalieslog):
    """certify's verdict.md; anomalieslog: the text the anomaly table's run printed."""
    lines = ["# Certification", "",
             "Generated %s; %s; databases %s; deadlock timeout: %s. Judged level: %s; exit status"
             " %s; %s s in all." % (verdict["generated"], verdict["firebird"]["description"],
                                    verdict["database"], verdict["deadlock_timeout"],
                                    verdict["judged_level"], verdict["exit_code"],
                                    num(verdict["total_seconds"])), ""]
    lines += markdowngrid(verdict)
    lines += [""] + GRIDNOTE
    anomalies = verdict.get("anomalies")
    if anomalies is not None:
        code = anomalies["exit_code"]
        lines += ["", "## Isolation anomalies", "",
                  "The table of `anomalies` (which anomaly each isolation level prevents, and"
                  " how),", "compared with the expectations of the engine's version:",
                  "%s, exit status %s." % (anomalies["verdict"], "none" if code is None else code),
                  ""]
        for line in anomalieslog.split("\n")[:-1] if anomalieslog.endswith("\n") \
                else anomalieslog.split("\n"):
            if line.startswith("Differs: "):
                line = "- " + line
            elif re.match(r"[0-9]* of [0-9]* cells differ", line):
                line = "\n" + line
            lines.append(line)
    return "\n".join(lines) + "\n"


def throughput(run):
    elapsed = run.get("elapsed_seconds")
    if not present(elapsed):
        elapsed = run["wall_seconds"]
    return tenths(run["committed"] / max(elapsed, 0.001))


def logscale(table, first, count):
    """Whether a panel (columns first+1 .. first+count after the name) spans more than two
    orders of magnitude, and so gets a log scale."""
    figures = [row[first + 1 + j] for row in table for j in range(count)]
    figures = [v for v in figures if v != "NaN"]
    positive = [v for v in figures if v > 0]
    return bool(positive) and max(figures + [0]) / min(positive) > 100


def tsv(table):
    return "".join("\t".join(v if isinstance(v, str) else num(v) for v in row) + "\n"
                   for row in table)


def gnuplot(out, dat, title, size, font, xtics, labels, panels, count, table):
    """The gnuplot script of a chart of two panels of clustered bars."""
    lines = ["set terminal pngcairo size %s font '%s'" % (size, font),
             "set output '%s'" % out,
             "set datafile separator tab",
             "set datafile missing 'NaN'",
             "set style data histograms",
             "set style histogram clustered gap 1",
             "set style fill solid 0.85 border -1",
             "set grid ytics",
             "set key outside right top",
             "set xtics %s" % xtics,
             "set xrange [-0.5:%d - 0.5]" % len(table),
             "set multiplot layout 2,1 title '%s'" % title]
    for first, (ylabel, ptitle) in zip((0, count), panels):
        if logscale(table, first, count):
            lines += ["set logscale y", "set yrange [0.5:*]", "LOG = 1"]
            ylabel += ", log scale"
        else:
            lines += ["unset logscale y", "set yrange [0:*]", "LOG = 0"]
        lines += ["set ylabel '%s'" % ylabel, "set title '%s'" % ptitle]
        lines.append("plot " + ", ".join(
            "'%s' using (LOG && column(%d) <= 0 ? NaN : column(%d)):xtic(1) title '%s'" %
            (dat, first + j + 2, first + j + 2, label) for j, label in enumerate(labels)))
    lines.append("unset multiplot")
    return "\n".join(lines) + "\n"


def charttable(verdict):
    """chart.dat: per target its refusals, then its committed per second, at each level."""
    cols = columns(verdict)
    table = []
    for f in rows(verdict):
        found = [next((r for r in verdict["runs"] if r["family"] == f and r["level"] == c), None)
                 for c in cols]
        table.append([f] + ["NaN" if r is None else refused_all(r) for r in found] +
                     ["NaN" if r is None else throughput(r) for r in found])
    return table


def refused_all(run):
    return sum(v for k, v in run["refusals"].items() if k != "other_codes")


def chart(verdict, out, stamp):
    """(chart.dat's text, chart.gp's text) for the chart written to OUT/chart.png."""
    cols = columns(verdict)
    table = charttable(verdict)
    script = gnuplot(
        out + "/chart.png", out + "/chart.dat",
        "txclash certification (%s): refusals and throughput by family and isolation level" %
        stamp, "1400,900", "DejaVu Sans,10", "rotate by -30", [c.replace("_", " ") for c in cols],
        [("refusals", "Refusals (conflicts, deadlocks, lock errors, unique keys, refused"
                      " reservations)"),
         ("committed per second", "Throughput (committed transactions per second of the run)")],
        len(cols), table)
    return tsv(table), script


VERSIONKINDS = ["update_conflict_or_deadlock", "lock_conflict", "lock_timeout", "unique_key",
                "reservation", "other"]


def mix(run):
    return [k for k in VERSIONKINDS if (run["refusals"].get(k) or 0) > 0]


def firstrun(verdict, family, level):
    return next((r for r in verdict["runs"] if r["family"] == family and r["level"] == level),
                None)


def versions(status, verdicts):
    """The side-by-side verdict of several versions' verdict.json: each version's grid, and the
    cells whose verdict or refusal mix differs, in grid order."""
    out = {"exit_code": status, "versions": []}
    for v in verdicts:
        results = (v.get("anomalies") or {}).get("report") or {}
        results = results.get("results") if isinstance(results, dict) else None
        out["versions"].append({
            "firebird": v.get("firebird"), "exit_code": v.get("exit_code"),
            "judged_level": v.get("judged_level"), "deadlock_timeout": v.get("deadlock_timeout"),
            "total_seconds": v.get("total_seconds"), "runs": v.get("runs"),
            "anomalies": None if results is None else
            [{k: a.get(k) for k in ("test", "level", "result", "how")} for a in results]})
    differences = []
    for family, level in unique([(r["family"], r["level"]) for v in verdicts for r in v["runs"]]):
        cells = []
        for v in verdicts:
            r = firstrun(v, family, level)
            cells.append(None if r is None else {
                "verdict": r["verdict"], "mix": mix(r), "refusals": r["refusals"],
                "committed": r["committed"], "wall_seconds": r["wall_seconds"]})
        if len(unique(["absent" if c is None else (c["verdict"], c["mix"]) for c in cells])) > 1:
            differences.append({"family": family, "level": level, "cells": cells})
    out["differences"] = differences
    return out


def versionsmarkdown(combined, grids):
    """The side-by-side verdict.md; grids: (description, that version's verdict.md text)."""
    lines = ["# Certification on %d Firebird versions" % len(combined["versions"]), ""]
    for v in combined["versions"]:
        lines.append("- **%s**: %s; deadlock timeout: %s; exit status %s" % (
            v["firebird"]["selected"], v["firebird"]["description"], v["deadlock_timeout"],
            v["exit_code"]))
    lines += ["", "Exit status %s." % combined["exit_code"]]
    text = "\n".join(lines) + "\n"
    for description, grid in grids:
        text += "\n## %s\n" % description + grid.split("\n", 1)[1] if "\n" in grid else ""
    lines = ["", "## Cells whose verdict or refusal mix differs", ""]
    if not combined["differences"]:
        lines.append("None: every cell has the same verdict and the same kinds of refusal on"
                     " every version.")
    else:
        lines.append("| family | level | " + " | ".join(
            "%s (%s)" % (v["firebird"]["selected"], v["firebird"]["engine_version"])
            for v in combined["versions"]) + " |")
        lines.append("|---|---|" + "---|" * len(combined["versions"]))
        for d in combined["differences"]:
            shown = []
            for c in d["cells"]:
                if c is None:
                    shown.append("–")
                    continue
                refusals = ", ".join("%s %s" % (num(c["refusals"][k]), k.replace("_", " "))
                                     for k in c["mix"]) or "no refusal"
                shown.append("**%s**<br>%s<br>%s committed, %s s" % (
                    c["verdict"], refusals, num(c["committed"]), num(tenths(c["wall_seconds"]))))
            lines.append("| %s | %s | %s |" % (d["family"], d["level"], " | ".join(shown)))
    lines += ["", "## Isolation anomalies that differ between the versions", ""]
    tables = [v["anomalies"] or [] for v in combined["versions"]]
    found = []
    for test, level in unique([(a["test"], a["level"]) for t in tables for a in t]):
        seen = []
        for t in tables:
            a = next((a for a in t if a["test"] == test and a["level"] == level), None)
            seen.append("–" if a is None else
                        a["result"] + (" (%s)" % a["how"] if (a.get("how") or "") != "" else ""))
        if len(unique([s.split(" ")[0] for s in seen])) > 1:
            found.append("| %s | %s | %s |" % (test, level, " | ".join(seen)))
    if not any(tables):
        lines.append("No version gave an anomaly table.")
    elif not found:
        lines.append("None: every test has the same result at every level on every version.")
    else:
        lines.append("| test | level | " + " | ".join(v["firebird"]["selected"]
                                                    for v in combined["versions"]) + " |")
        lines.append("|---|---|" + "---|" * len(combined["versions"]))
        lines += found
    return text + "\n".join(lines) + "\n"


def shortlevel(level):
    return level.replace("read_committed_no_rec_version", "rc no rec", 1) \
        .replace("read_committed", "rc", 1)


def versionschart(combined, out):
    """(versions.dat's text, versions.gp's text): a cluster per family and level, a bar per
    version."""
    verdicts = combined["versions"]
    table = []
    for family, level in unique([(r["family"], r["level"]) for v in verdicts for r in v["runs"]]):
        found = [firstrun(v, family, level) for v in verdicts]
        table.append(["%s %s" % (family, shortlevel(level))] +
                     ["NaN" if r is None else refused_all(r) for r in found] +
                     ["NaN" if r is None else throughput(r) for r in found])
    labels = ["Firebird %s (%s)" % (v["firebird"]["selected"], v["firebird"]["engine_version"])
              for v in verdicts]
    script = gnuplot(
        out + "/chart.png", out + "/versions.dat",
        "txclash certification by Firebird version: refusals and throughput by family and"
        " isolation level", "1800,1000", "DejaVu Sans,9", "rotate by -45 font ',8'", labels,
        [("refusals", "Refusals"), ("committed per second", "Throughput")], len(verdicts), table)
    return tsv(table), script


# bench's statistics: the medians and spreads of every point, the table as printed, the memory
# fit per thread, the plot's series, and the comparison of the client paths.

BENCHHEADER = ("program,family,mode,threads,runs,elapsed_s,elapsed_min_s,elapsed_max_s,"
               "throughput,unit,user_s,sys_s,server_cpu_s,peak_rss_kib")


def readcsv(path):
    """The rows of a CSV file of bench's (no quoting), header dropped."""
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split(",") for line in f][1:]


def figure(text):
    """A CSV field as a number; an empty one counts as 0, as the table always counted it."""
    try:
        return float(text)
    except ValueError:
        return 0.0


def median(values):
    v = sorted(values)
    m = len(v)
    return v[m // 2] if m % 2 else (v[m // 2 - 1] + v[m // 2]) / 2


def benchtable(runs):
    """bench.csv's rows: per point (program, family, mode, threads), in the order the points
    first ran, the number of runs and the medians, with the spread of the elapsed time. Runs
    without an elapsed time are left out."""
    points = {}
    for row in runs:
        if len(row) < 13 or row[6] == "":
            continue
        points.setdefault(tuple(row[:4]), []).append(row)
    table = [BENCHHEADER]
    for key, rows in points.items():
        def med(i):
            return median([figure(r[i]) for r in rows])
        elapsed = [figure(r[6]) for r in rows]
        throughput = "%.0f" % med(7) if any(r[7] != "" for r in rows) else ""
        servercpu = "" if key[2] == "embedded" else "%.2f" % med(11)
        table.append("%s,%d,%.3f,%.3f,%.3f,%s,%s,%.2f,%.2f,%s,%.0f" % (
            ",".join(key), len(rows), median(elapsed), min(elapsed), max(elapsed), throughput,
            rows[-1][8], med(9), med(10), servercpu, med(12)))
    return table


def aligned(lines):
    """A CSV table in columns: the point's four fields left-aligned, the figures right-aligned."""
    cells = [line.split(",") for line in lines]
    n = len(cells[-1]) if cells else 0
    widths = [max(len(row[i]) for row in cells if i < len(row)) for i in range(n)]
    out = []
    for row in cells:
        row = row + [""] * (n - len(row))
        text = "".join((row[i].ljust(widths[i]) if i < 4 else row[i].rjust(widths[i])) + "  "
                       for i in range(n))
        out.append(text.rstrip(" "))
    return out


def memoryfit(table):
    """Per txclash family and mode: the least-squares slope of the peak resident memory over
    the thread counts, with the figures at the fewest and the most threads."""
    points = {}
    for row in table:
        if row[0] == "txclash":
            points.setdefault("%s %s" % (row[1], row[2]), []).append(
                (figure(row[3]), figure(row[13])))
    lines = []
    for key, xy in points.items():
        lo, hi = min(xy, key=lambda p: p[0]), max(xy, key=lambda p: p[0])
        n = len(xy)
        if n < 2 or hi[0] <= lo[0]:
            continue
        sx, sy = sum(x for x, _ in xy), sum(y for _, y in xy)
        sxx, sxy = sum(x * x for x, _ in xy), sum(x * y for x, y in xy)
        slope = (n * sxy - sx * sy) / (n * sxx - sx * sx)
        lines.append("bench: txclash %-18s peak memory per thread %6.0f KiB (fit over %d counts),"
                     " %d threads %.0f MiB, %d thread(s) %.0f MiB" % (
                         key, slope, n, hi[0], hi[1] / 1024, lo[0], lo[1] / 1024))
    return sorted(lines)


def awknum(value):
    """A computed number as awk prints it: integral values whole, others with 6 digits."""
    if value.is_integer() and abs(value) < 1e16:
        return str(int(value))
    return "%.6g" % value


def benchseries(table, folder):
    """The plot's data: one file per program, family and mode (threads, elapsed median, min,
    max, throughput or "-", peak MiB) and the index of them, written into folder."""
    series, files = [], {}
    for row in table:
        name = os.path.join(folder, "%s_%s_%s.dat" % (row[0], row[1].replace("/", "-"), row[2]))
        if name not in files:
            files[name] = []
            series.append("%s\t%s%s %s\t%s\t%s\n" % (
                name, row[0], "" if row[1] == "-" else row[1], row[2], row[0], row[1]))
        files[name].append("%s %s %s %s %s %s\n" % (row[3], row[5], row[6], row[7],
                                                    row[8] or "-", awknum(figure(row[13]) / 1024)))
    write(os.path.join(folder, "series"), "".join(series))
    for name, lines in files.items():
        write(name, "".join(lines))


def apicompare(table):
    """The client paths side by side: (the printed lines, the plot's data lines) from bench.csv,
    where the family column names the path (isc, oo, or isql for the peer processes)."""
    elapsed, order = {}, []
    for row in table:
        point = (row[0], row[2], row[3])
        elapsed[point + (row[1],)] = row[5]
        if point not in order:
            order.append(point)

    def ratio(a, b):
        return "%.2f" % (float(a) / float(b)) if a != "" and b != "" and float(b) > 0 else "-"

    form = "%-31s %8s %8s %10s %7s %8s %8s"
    lines = [form % ("point (median elapsed s)", "isc", "oo", "isql peer", "oo/isc", "oo/peer",
                     "isc/peer")]
    data = []
    for program, mode, threads in order:
        peer = elapsed.get(("solotab", "server", "16", "isql"), "") if program == "solotab" else ""
        isc = elapsed.get((program, mode, threads, "isc"), "")
        oo = elapsed.get((program, mode, threads, "oo"), "")
        lines.append(form % ("%s %s threads %s" % (program, threads, mode), isc or "-", oo or "-",
                             peer or "-", ratio(oo, isc), ratio(oo, peer), ratio(isc, peer)))
        data.append('"%s %s\\n%s" %s %s %s' % (program, threads, mode, isc or "-", oo or "-",
                                               peer or "-"))
    return lines, data


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # A usage error is 1, never the 2 of a crash.
        sys.stderr.write("summarise: %s\n" % message)
        sys.exit(1)


def readjson(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def readjsonl(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def readtext(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


# A traced socket call: "TID name(FD<TCP:[...]>, ..." (strace -f -yy).
TRACED = re.compile(r"^(\d+)\s+(\w+)\((\d+)<(\w+)")
RECEIVES = ("recvfrom", "recvmsg", "read")
SENDS = ("sendto", "sendmsg", "write")


def socketcalls(lines, skip=None):
    """The socket receives and sends of the trace's threads other than skip."""
    received = sent = 0
    for line in lines:
        m = TRACED.match(line)
        if not m or m.group(1) == skip or not m.group(4).startswith(("TCP", "UNIX")):
            continue
        if m.group(2) in RECEIVES:
            received += 1
        elif m.group(2) in SENDS:
            sent += 1
    return received, sent


CALLMARK = re.compile(r'^\d+\s+write\(\d+</dev/null[^,]*, "callcost: ([^"]*)"')


def callcost(lines):
    """The socket calls after each of callcost's marks up to the next: per mark its times, and
    the receives and sends of one time."""
    costs, current, order = {}, None, []
    for line in lines:
        m = CALLMARK.match(line)
        if m:
            current = m.group(1)
            if current not in costs:
                costs[current] = [0, 0, 0]
                order.append(current)
            costs[current][0] += 1
            continue
        if current is None:
            continue
        r, w = socketcalls([line])
        costs[current][1] += r
        costs[current][2] += w
    return [(mark, costs[mark][0], costs[mark][1] / costs[mark][0],
             costs[mark][2] / costs[mark][0]) for mark in order if mark != "end"]


def readrows(path):
    """The rows of a CSV file with a header, as dictionaries."""
    with open(path, encoding="utf-8") as f:
        return list(csv.DictReader(f))


def quotient(a, b):
    return "%.2f" % (a / b) if b else ""


def roundtrips(rows):
    """rows: program, point, build (before or after), transactions, receives, sends."""
    points, seen = {}, []
    for r in rows:
        key = (r["program"], r["point"])
        if key not in points:
            points[key] = {}
            seen.append(key)
        points[key][r["build"]] = r
    table = ["program,point,transactions,,receives before,receives after,"
             "per transaction before,per transaction after,after/before"]
    for key in seen:
        b, a = points[key].get("before"), points[key].get("after")
        per = [int(r["receives"]) / int(r["transactions"])
               if r and int(r["transactions"]) else None for r in (b, a)]
        cells = [key[0], key[1], (a or b)["transactions"], ""]
        cells += [r["receives"] if r else "" for r in (b, a)]
        cells += ["%.2f" % v if v is not None else "" for v in per]
        cells.append(quotient(per[1], per[0]) if None not in per else "")
        table.append(",".join(str(c) for c in cells))
    return table


def delayed(rows):
    """rows: point, client (suite or peer), run, transactions, seconds; the medians of
    transactions per second side by side."""
    rates, seen = {}, []
    for r in rows:
        if r["point"] not in rates:
            rates[r["point"]] = {}
            seen.append(r["point"])
        if float(r["seconds"]) > 0:
            rates[r["point"]].setdefault(r["client"], []).append(
                int(r["transactions"]) / float(r["seconds"]))
    table = ["point,,,,suite tx/s,isql-fb peer tx/s,suite/peer"]
    for point in seen:
        suite = median(rates[point].get("suite", [])) if rates[point].get("suite") else None
        peer = median(rates[point].get("peer", [])) if rates[point].get("peer") else None
        table.append(",".join([point, "", "", "", "%.1f" % suite if suite else "",
                               "%.1f" % peer if peer else "",
                               quotient(suite, peer) if suite and peer else ""]))
    return table


def parser():
    top = Parser(prog="summarise.py", description=__doc__,
                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = top.add_subparsers(dest="command", parser_class=Parser)
    p = sub.add_parser("classify")
    p.add_argument("report")
    p.add_argument("--exit", type=int)
    p = sub.add_parser("cell")
    p.add_argument("report")
    p.add_argument("--exit", type=int, required=True)
    p.add_argument("--timedout", action="store_true")
    p.add_argument("--sent", type=int)
    p.add_argument("--stopped-by", type=int)
    p = sub.add_parser("junit")
    p.add_argument("verdict")
    p.add_argument("out")
    p = sub.add_parser("families")
    p.add_argument("list")
    p = sub.add_parser("versions-grid")
    p.add_argument("dirs", nargs="+")
    p = sub.add_parser("benchrun")
    p.add_argument("report")
    p = sub.add_parser("peaks")
    p.add_argument("peaks", help="soak's lines PROGRAM PEAK_KIB, in run order")
    p = sub.add_parser("configuration")
    p.add_argument("kind", choices=("private", "stock", "server"))
    p.add_argument("conf", nargs="?")
    p = sub.add_parser("evidence")
    p.add_argument("kind")
    p.add_argument("report")
    p = sub.add_parser("interval")
    p.add_argument("found", type=int)
    p.add_argument("runs", type=int)
    p = sub.add_parser("rate")
    p.add_argument("found", type=int)
    p.add_argument("runs", type=int)
    p = sub.add_parser("record")
    p.add_argument("report")
    p.add_argument("runs", help="runs.jsonl, the record is appended")
    p.add_argument("--exit", type=int, required=True)
    p.add_argument("--started", type=float, required=True, help="clock seconds")
    p.add_argument("--ended", type=float, required=True)
    for name in ("family", "level", "program", "arguments", "database", "id"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--detail", default="")
    p.add_argument("--timedout", action="store_true")
    p.add_argument("--stopped-by", type=int)
    p = sub.add_parser("anomalies")
    p.add_argument("report")
    p.add_argument("out")
    p.add_argument("--exit", type=int, required=True)
    p.add_argument("--database", required=True)
    p = sub.add_parser("summary")
    p.add_argument("runs")
    p.add_argument("out")
    for name in ("judged", "deadlock", "database", "configuration", "anomalies", "stamp",
                 "levels", "engine", "firebird", "selected"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--planned", type=int, required=True)
    p.add_argument("--seconds", type=int, required=True)
    p.add_argument("--stopped-by", type=int)
    p = sub.add_parser("grid")
    p.add_argument("out", help="certify's output folder")
    p = sub.add_parser("bench")
    p.add_argument("runs", help="bench-runs.csv, every run")
    p.add_argument("table", help="bench.csv, written")
    p.add_argument("plots", help="folder for the plot's series")
    p = sub.add_parser("bench-api")
    p.add_argument("table")
    p.add_argument("dat", help="the plot's data, written")
    p = sub.add_parser("transactions")
    p.add_argument("report")
    p = sub.add_parser("receives")
    p.add_argument("trace")
    p.add_argument("pid")
    p = sub.add_parser("callcost")
    p.add_argument("trace")
    p = sub.add_parser("roundtrips")
    p.add_argument("csv")
    p = sub.add_parser("delayed")
    p.add_argument("csv")
    p = sub.add_parser("versions")
    p.add_argument("out")
    p.add_argument("--exit", type=int, required=True)
    p.add_argument("dirs", nargs="+")
    return top


def main(argv):
    # The work is short; a script that runs it takes Ctrl-C itself and lets it finish.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    args = parser().parse_args(argv[1:])
    if args.command == "classify":
        kinds = classify(readreport(args.report), args.exit)
        print("\n".join(kinds))
        return 2 if kinds[0] == "crashed" else 0
    if args.command == "cell":
        word, detail = cell(readreport(args.report), args.exit, args.timedout, args.sent,
                            args.stopped_by)
        print("%s\t%s" % (word, detail))
        return 0
    if args.command == "junit":
        junit(readjson(args.verdict), args.out)
        return 0
    if args.command == "families":
        for family in readjson(args.list)["families"]:
            print("%s\t%s" % (family["family"], " ".join(family["cases"])))
        return 0
    if args.command == "benchrun":
        elapsed, count = benchcount(readreport(args.report))
        tput = "%.0f" % (count / elapsed) if elapsed and count is not None else ""
        print("%s,%s" % ("" if elapsed is None else elapsed, tput))
        return 0
    if args.command == "transactions":
        n = transactions(readreport(args.report))
        print("" if n is None else n)
        return 0
    if args.command == "peaks":
        with open(args.peaks, encoding="utf-8") as f:
            rows = [(w[0], int(w[1])) for w in (line.split() for line in f) if len(w) == 2]
        for prog, first, highest in peakgrowth(rows):
            print("%s %d %d" % (prog, first, highest))
        return 0
    if args.command == "configuration":
        print(dumps(configuration(args.kind, args.conf), compact=True))
        return 0
    if args.command == "evidence":
        line = evidence(args.kind, readreport(args.report))
        if line:
            print(line)
        return 0
    if args.command == "interval":
        if args.runs < 1 or not 0 <= args.found <= args.runs:
            sys.stderr.write("summarise.py: interval needs 0 <= FOUND <= RUNS, RUNS > 0\n")
            return 1
        print(interval(args.found, args.runs))
        return 0
    if args.command == "rate":
        if args.runs < 1 or not 0 < args.found <= args.runs:
            sys.stderr.write("summarise.py: rate needs 0 < FOUND <= RUNS\n")
            return 1
        print("%d %d %d" % rate(args.found, args.runs))
        return 0
    if args.command == "record":
        wall = float("%.3f" % (args.ended - args.started))
        run = record(readreport(args.report), args.exit, wall, args.family, args.level,
                     args.program, args.arguments, args.database, args.id, args.detail,
                     args.timedout, args.stopped_by)
        with open(args.runs, "a", encoding="utf-8") as f:
            f.write(dumps(run, compact=True) + "\n")
        print(progressend(run))
        return 0
    if args.command == "anomalies":
        rec = anomaliesrecord(readreport(args.report), args.exit, args.database)
        write(args.out, dumps(rec) + "\n")
        code = rec["exit_code"]
        print(rec["verdict"] + (" (logs/anomalies.out)" if code is None or code == 1 else ""))
        return 0
    if args.command == "summary":
        anomalies = readreport(args.anomalies)
        verdict = summary(readjsonl(args.runs), args.judged, args.deadlock, args.database,
                          json.loads(args.configuration), args.planned, anomalies, args.stamp,
                          args.seconds, args.levels, args.engine, args.firebird, args.selected,
                          args.stopped_by)
        write(args.out, dumps(verdict) + "\n")
        print(verdict["exit_code"])
        print(brokenruns(verdict))
        return 0
    if args.command == "grid":
        # The terminal's grid on standard output; verdict.md, chart.dat and chart.gp written.
        verdict = readjson(os.path.join(args.out, "verdict.json"))
        sys.stdout.write(textgrid(verdict))
        write(os.path.join(args.out, "verdict.md"),
              markdown(verdict, readtext(os.path.join(args.out, "logs", "anomalies.out"))))
        dat, script = chart(verdict, args.out, verdict["generated"])
        write(os.path.join(args.out, "chart.dat"), dat)
        write(os.path.join(args.out, "chart.gp"), script)
        return 0
    if args.command == "bench":
        # The table as printed between blank lines, then the memory fit; files written.
        table = benchtable(readcsv(args.runs))
        write(args.table, "".join(line + "\n" for line in table))
        print()
        print("\n".join(aligned(table)))
        print()
        rows = [line.split(",") for line in table[1:]]
        for line in memoryfit(rows):
            print(line)
        os.makedirs(args.plots, exist_ok=True)
        benchseries(rows, args.plots)
        return 0
    if args.command == "bench-api":
        lines, data = apicompare(readcsv(args.table))
        print("\n".join(lines))
        write(args.dat, "".join(line + "\n" for line in data))
        return 0
    if args.command == "receives":
        with open(args.trace, errors="replace") as f:
            print("%d\t%d" % socketcalls(f, args.pid))
        return 0
    if args.command == "callcost":
        with open(args.trace, errors="replace") as f:
            table = ["call,,,,times,receives,sends"] + [
                "%s,,,,%d,%g,%g" % c for c in callcost(f)]
        print("\n".join(aligned(table)))
        return 0
    if args.command == "roundtrips":
        print("\n".join(aligned(roundtrips(readrows(args.csv)))))
        return 0
    if args.command == "delayed":
        print("\n".join(aligned(delayed(readrows(args.csv)))))
        return 0
    if args.command == "versions-grid":
        verdicts = [readjson(os.path.join(d, "verdict.json")) for d in args.dirs
                    if os.path.exists(os.path.join(d, "verdict.json"))]
        if not verdicts:
            sys.stderr.write("summarise: no version gave a verdict\n")
            return 1
        sys.stdout.write(versionsgrid(verdicts))
        return 0
    if args.command == "versions":
        grids, verdicts = [], []
        for d in args.dirs:
            path = os.path.join(d, "verdict.json")
            if os.path.getsize(path) if os.path.exists(path) else 0:
                verdicts.append(readjson(path))
                md = readtext(os.path.join(d, "verdict.md"))
                if md:
                    grids.append((verdicts[-1]["firebird"]["description"], md))
        if not verdicts:
            sys.stderr.write("summarise: no version gave a verdict\n")
            return 1
        combined = versions(args.exit, verdicts)
        write(os.path.join(args.out, "verdict.json"), dumps(combined) + "\n")
        write(os.path.join(args.out, "verdict.md"), versionsmarkdown(combined, grids))
        dat, script = versionschart(combined, args.out)
        write(os.path.join(args.out, "versions.dat"), dat)
        write(os.path.join(args.out, "versions.gp"), script)
        print(len(combined["differences"]))
        return 0
    parser().print_help(sys.stderr)
    return 1


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, ValueError) as e:
        # What a script gave us could not be read: one line, not a traceback.
        sys.stderr.write("summarise.py: %s\n" % e)
        sys.exit(1)
