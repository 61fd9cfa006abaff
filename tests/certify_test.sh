#!/usr/bin/env bash
# Reduced certifications on embedded databases: the verdict table on standard output, verdict.md
# and verdict.json agreeing with the run reports and the databases, the chart, and each exit
# status.   tests/certify_test.sh BUILD_DIR
# The jq programs are in single quotes: their $ names are jq's.
# shellcheck disable=SC2016
set -uo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh" certify_test "$1"
certify() { # certify OUT ARGS...: runs the script, output in OUT.log, exit code in $rc
    local o=$1
    shift
    run_to "$o.log" "$o.log" "$src/scripts/certify" --bin "$bin" -o "$o" "$@"
}
jqv() { jq -r "$1" "$2"; }
# The major version of the Firebird these tests run against (the host's, or a root's when the
# tests run inside one), from its package: what the verdict must report, and how many isolation
# levels the anomaly table has (read consistency is a fifth one from 4.0 on).
# shellcheck disable=SC1091
# A wheel's runtime (TXCLASH_FIREBIRD, set by scripts/test) has no package: its series says.
major=$(. "$src/scripts/lib/firebird.sh" && fb_select "${TXCLASH_FIREBIRD:-host}" &&
    if [ -n "$fb_series" ]; then echo "${fb_series%%.*}"; else fb_packaged_version | sed -E 's/^([0-9]+:)?([0-9]+)\..*/\2/'; fi)
anomalylevels="| snapshot | read_committed | read_committed_no_rec_version | consistency |"
[ "${major:-0}" -ge 4 ] && anomalylevels="$anomalylevels read_committed_read_consistency |"
anomalytests=$("$bin/anomalies" --help | sed -n 's/^Tests: //p' | tr ',' '\n' | grep -c .)
anomalyresults=$((anomalytests * ($(grep -o '|' <<<"$anomalylevels" | wc -l) - 1)))

# 1. The judged level passes: three targets at two levels, solotab left out for time.
o=$work/pass
certify "$o" --families 5/6,17/18,rangeshare --levels snapshot,read_committed
check "exit 0 expected, got $rc" [ "$rc" = 0 ]
check "summary line" grep -qx 'certify: PASS: no broken expectation in the judged runs (snapshot, rangeshare); exit 0' "$o.log"
check "no failure line without the anomaly table" bash -c "! grep -q 'nothing certified' '$o.log'"
check "grid header" grep -Eq '^family +snapshot +read_committed *$' "$o.log"
for f in 5/6 17/18; do
    check "grid row $f passes at snapshot" grep -Eq "^${f//\//\\/} +PASS " "$o.log"
done
check "rangeshare only under its own level" grep -Eq '^rangeshare +- +PASS ' "$o.log"
check "five progress lines" [ "$(grep -c '^certify: \[ *[0-9]/5\]' "$o.log")" = 5 ]
jqwant "$o/verdict.json" '
    want("verdict.json exit code"; .exit_code == 0),
    want("five runs"; .runs | length == 5),
    want("snapshot runs pass"; [.runs[] | select(.level == "snapshot") | .verdict] | unique == ["PASS"]),
    want("rangeshare under read_committed, own block";
         [.runs[] | select(.family == "rangeshare") | [.level, .own_block]] == [["read_committed", true]]),
    want("databases relative to the output folder"; [.runs[].database | startswith("databases/")] | all),
    want("the engine version"; .firebird.engine_version | split(".")[0] == $major),
    want("the private configuration";
         .configuration == {"kind": "private", "firebird_conf": ["DeadlockTimeout = 1"]})' \
    --arg major "$major"
# Every run's figures are its report's, and every run had a database of its own.
while IFS=$'\t' read -r id figures; do
    r=$o/reports/$id.json
    check "report $id exists" [ -s "$r" ]
    check "committed, broken and refusals of $id" \
        [ "$(jq -c '[.totals.committed, .totals.broken, .totals.refusals]' "$r")" = "$figures" ]
done < <(jq -r '.runs[] | [(.report | ltrimstr("reports/") | rtrimstr(".json")),
                         ([.committed, .broken, .refusals] | tojson)] | @tsv' "$o/verdict.json")
check "one database per run" [ "$(ls "$o/databases" | wc -l)" = 5 ]
# Cases 17 and 18 add one row per iteration to the prepared table's four.
rows=$("$bin/fbquery" "$o/databases/cert-17-18-snapshot.fdb" 'select count(*) from fsk_alert')
check "fsk_alert holds 604 rows, not '$rows'" [ "$rows" = 604 ]
check "the deadlock timeout of the private configuration" \
    grep -qx 'DeadlockTimeout = 1' "$o/fbroot/firebird.conf"
check "markdown grid header" grep -qx '| family | snapshot | read_committed |' "$o/verdict.md"
check "markdown rows" [ "$(grep -c '^| [0-9a-z/]*<br>`' "$o/verdict.md")" = 3 ]
check "markdown 17/18 row" grep -q '^| 17/18<br>`txclash txclash17 3 txclash18 3` | \*\*PASS\*\*<br>no refusal<br>600 committed' "$o/verdict.md"
check "no path of this machine in verdict.json" bash -c "! grep -q '$o' '$o/verdict.json' '$o/verdict.md'"
check "chart is a PNG" is_png "$o/chart.png"
check "chart has a body" [ "$(stat -c %s "$o/chart.png")" -gt 10000 ]

# 2. Judged at read committed, the phantoms cases 5 and 6 may see are allowed there: the cell
# passes and names them, with --junit a passed test case for it, read back as XML.
o=$work/phantom
certify "$o" --families 5/6 --levels read_committed --junit "$work/phantom.xml"
check "exit 0 at read committed, got $rc" [ "$rc" = 0 ]
check "the cell passes" [ "$(jqv '.runs[0].verdict' "$o/verdict.json")" = PASS ]
check "no broken expectation counted" [ "$(jqv '.runs[0].broken' "$o/verdict.json")" = 0 ]
allowed=$(jqv '[.findings[] | select(.promised == false) | .count] | add // 0' "$o/reports/5-6-read_committed.json")
if [ "$allowed" -gt 0 ]; then
    check "the detail names the allowed phantoms" \
        [ "$(jqv '.runs[0].detail' "$o/verdict.json")" = "$allowed phantom (allowed)" ]
fi
check "JUnit XML with one passed case" python3 - "$work/phantom.xml" <<'EOF'
import sys
import xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot()
cases = suite.findall("testcase")
assert suite.tag == "testsuite" and suite.get("tests") == "1" and suite.get("failures") == "0", suite.attrib
assert [(c.get("classname"), c.get("name"), len(c)) for c in cases] == [("certify.5/6", "read_committed", 0)]
EOF

# 2a. histories: a txhistory run per level, each judged by its own level; the exit status is the
# judged (first) level's. The engine may keep a rolled-back append here (G1a), so the cells are
# checked against the reports, not against a pass.
o=$work/histories
certify "$o" --families histories --levels snapshot,read_committed --threads 4
want=0
[ "$(jqv .verdict "$o/reports/histories-snapshot.json")" = broken ] && want=2
check "histories: exit $want as the snapshot report says, got $rc" [ "$rc" = "$want" ]
check "histories: grid row" grep -Eq '^histories +(PASS|ANOMALIES:[0-9]+) .* +(PASS|ANOMALIES:[0-9]+) ' "$o.log"
for l in snapshot read_committed; do
    r=$o/reports/histories-$l.json
    jqwant "$o/verdict.json" '
        (.runs[] | select(.level == $l)) as $run | $r[0] as $rep |
        want("histories at \($l): one run of txhistory, judged only at snapshot";
             [$run.program, $run.judged, $run.own_block] == ["txhistory", ($l == "snapshot"), false]),
        want("histories at \($l): threads and level given"; $run.arguments == "-t 4 -n 2000 --nowait --level \($l)"),
        want("histories at \($l): the level judged"; $rep.settings.isolation == $l),
        want("histories at \($l): a history was checked"; $rep.history.committed > 0),
        want("histories at \($l): cell \($run.verdict) for verdict \($rep.verdict)";
             $run.verdict == ({"pass": "PASS", "broken": "ANOMALIES"}[$rep.verdict] // "?")),
        want("histories at \($l): broken counts the prohibited findings";
             $run.broken == ([$rep.findings[] | select(.promised) | .count] | add // 0)),
        want("histories at \($l): the detail names every finding";
             ($run.detail // "") == ([$rep.findings[] | "\(.count) \(.kind)\(if .promised then "" else " (allowed)" end)"] | join(", ")))' \
        --arg l "$l" --slurpfile r "$r"
done

# 2b. SIGTERM to certify during its first run: the program is stopped and reported INTERRUPTED,
# the grid ends there, the verdict is written and certify exits 143.
o=$work/stopped
"$src/scripts/certify" --bin "$bin" -o "$o" --families 9,rangeshare --levels snapshot \
    >"$o.log" 2>&1 </dev/null &
pid=$!
for _ in $(seq 600); do grep -q '^certify: \[ 1/2\]' "$o.log" 2>/dev/null && break; sleep 0.05; done
sleep 0.5
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
check "exit 143 after SIGTERM, got $rc" [ "$rc" = 143 ]
jqwant "$o/verdict.json" '
    want("the stopped run is INTERRUPTED"; [.runs[].verdict] == ["INTERRUPTED"]),
    want("one of two runs planned"; .runs_planned == 2)'
check "its report says so" [ "$(jqv '.interrupted' "$o/reports/9-snapshot.json")" = SIGTERM ]
check "summary line" grep -qx 'certify: INTERRUPTED by SIGTERM: 1 of 2 runs done; exit 143' "$o.log"

# 2c. Against the loopback server the databases certify created are dropped, unless --keep.
if [ -n "${FBTEST_SERVER:-}" ]; then
    for keep in "" --keep; do
        o=$work/server$keep
        mkdir -p "$o.db"
        certify "$o" --families 9 --threads 1 --levels snapshot $keep "$FBTEST_SERVER:$o.db/tc.fdb"
        check "server run$keep: exit 0, got $rc" [ "$rc" = 0 ]
        left=$(find "$o.db" -name '*.fdb' | wc -l)
        if [ -z "$keep" ]; then
            check "the server's databases are dropped ($left left)" [ "$left" = 0 ]
        else
            check "--keep keeps the server's database ($left left)" [ "$left" = 1 ]
        fi
    done
fi

# 3. A server that cannot be reached: no database, no certification, no password anywhere.
o=$work/noserver
secret=certify-test-secret-$$
DBTEST_PASSWORD=$secret certify "$o" --families 9,rangeshare --levels snapshot 127.0.0.1/1:/nonexistent/tc.fdb
check "exit 1 expected, got $rc" [ "$rc" = 1 ]
check "both runs are errors" [ "$(jqv '[.runs[].verdict] | unique | join(",")' "$o/verdict.json")" = ERROR ]
check "the error names mkdb" grep -q 'ERROR: mkdb could not create' "$o.log"
check "summary line" grep -q '^certify: NOT CERTIFIED' "$o.log"
check "no password in the output" bash -c "! grep -rq '$secret' '$o' '$o.log'"

# 4. The anomaly table rides along: its table in verdict.md, its report in verdict.json, and the
# exit status still the judged runs' own.
o=$work/anomalies
certify "$o" --families 9,anomalies --levels snapshot --threads 1
check "exit 0 expected, got $rc" [ "$rc" = 0 ]
jqwant "$o/verdict.json" '
    want("anomalies exit 0 or 2, not \(.anomalies.exit_code)"; .anomalies.exit_code == 0 or .anomalies.exit_code == 2),
    want("anomalies verdict \(.anomalies.verdict)";
         .anomalies.verdict == (if .anomalies.exit_code == 0 then "AS EXPECTED" else "DIFFERS FROM THE EXPECTATIONS" end)),
    want("\($results) anomaly results"; .anomalies.report.results | length == $results)' \
    --argjson results "$anomalyresults"
check "the report beside the others" cmp -s <(jq -S .anomalies.report "$o/verdict.json") \
    <(jq -S . "$o/reports/anomalies.json")
check "markdown section" grep -qx '## Isolation anomalies' "$o/verdict.md"
check "markdown anomaly table" grep -qxF "| test $anomalylevels" "$o/verdict.md"
check "$anomalytests anomaly rows" [ "$(grep -cE '^\| (G|OTV|PMP|P4)[^|]* \| (anomaly|prevented|untested)' "$o/verdict.md")" = "$anomalytests" ]
check "one listed difference per differing cell" [ "$(grep -c '^- Differs: ' "$o/verdict.md")" = \
    "$(jqv '[.anomalies.report.results[] | select(.matches != true and .result != "unreliable")] | length' "$o/verdict.json")" ]
check "progress line" grep -q '^certify: anomalies, every isolation level \.\.\. \(AS EXPECTED\|DIFFERS\)' "$o.log"

# 5. Bad options end before any run.
for args in "--levels serializable" "--families 10" "--threads 0" "--bogus"; do
    o=$work/badargs
    # shellcheck disable=SC2086
    certify "$o" $args
    check "$args: exit 1, got $rc" [ "$rc" = 1 ]
    check "$args: no run" bash -c "! grep -q '^certify: \[' '$o.log'"
done

# 5. An unknown Firebird, or one whose root was never made, ends before any run with a message
# and exit 1, never the 2 of a broken promise.
o=$work/nofirebird
certify "$o" --firebird 9.9 --families 9
check "--firebird 9.9: exit 1, got $rc" [ "$rc" = 1 ]
check "--firebird 9.9: the valid values" grep -q 'unknown Firebird "9.9"; valid values are' "$o.log"
rc=0
TXCLASH_ROOT_CACHE=$work/noroots "$src/scripts/certify" --firebird 4.0 --bin "$bin" -o "$o" \
    --families 9 >"$o.log" 2>&1 </dev/null || rc=$?
check "missing root: exit 1, got $rc" [ "$rc" = 1 ]
check "missing root: what to run" grep -q 'run scripts/setup --firebird 4.0 first' "$o.log"
check "missing root: no run" bash -c "! grep -q '^certify: \[' '$o.log'"

# 6. Two versions side by side (here the same engine twice): each grid in its own folder, the
# table of differing cells, the chart, and one exit status for both.
# (A runtime's suite has its one build for its one version: the side-by-side run is the host's
# and a root's.)
if [ -n "${TXCLASH_FIREBIRD:-}" ]; then
    echo "SKIP (6): two versions side by side need a build each; this run has Firebird $TXCLASH_FIREBIRD's only"
else
    o=$work/versions
    certify "$o" --firebird 3.0,host --families 9,17/18 --levels snapshot
    check "side by side: exit 0, got $rc" [ "$rc" = 0 ]
    check "side by side: a verdict per version" [ -s "$o/3.0/verdict.json" ] && [ -s "$o/host/verdict.json" ]
    jqwant "$o/verdict.json" '
        want("side by side: both versions"; [.versions[].firebird.selected] == ["3.0", "host"]),
        want("side by side: engine versions read from the server";
             [.versions[].firebird.engine_version | test("^[0-9]+[.][0-9]+[.][0-9]+$")] | all),
        want("side by side: no refusal, so no cell differs"; .differences | length == 0)'
    check "side by side: markdown says so" grep -q '^None: every cell has the same verdict' "$o/verdict.md"
    check "side by side: both grids in the markdown" [ "$(grep -c '^| 9<br>' "$o/verdict.md")" = 2 ]
    check "side by side: no anomaly table was asked for" grep -qx 'No version gave an anomaly table.' "$o/verdict.md"
    check "side by side: chart is a PNG" is_png "$o/chart.png"
fi
finish
