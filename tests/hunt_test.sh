#!/usr/bin/env bash
# scripts/hunt: refused options, the kinds it reads from reports, and a short real hunt whose
# table agrees with its own reports.   tests/hunt_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh" hunt_test "$1"
# It measures with the host's Firebird and a private configuration root of links.
host_firebird_only "scripts/hunt's test"
hunt() { # hunt ARGS...: output in $out, errors in $err, exit code in $rc
    run_to "$work/out" "$work/err" "$src/scripts/hunt" --bin "$bin" "$@"
    out=$(cat "$work/out")
    err=$(cat "$work/err")
}

# 1. Bad options: exit 1 and the message, before anything runs.
while IFS='|' read -r args message; do
    read -ra a <<<"$args"
    hunt -o "$work/bad" "${a[@]}"
    [ "$rc" = 1 ] || fail "'$args': exit 1 expected, got $rc"
    [ "$err" = "hunt: $message" ] || fail "'$args': message '$err', expected 'hunt: $message'"
    [ -z "$out" ] || fail "'$args': printed '$out'"
done <<'EOF'
|no family given (see --help)
4/5|unknown family '4/5' (see --help)
1/2 3/4|one family only, not also 3/4
--runs 0 1/2|--runs is a positive whole number, not '0'
--runs 2x 1/2|--runs is a positive whole number, not '2x'
--timeout -3 1/2|--timeout is a positive whole number of seconds, not '-3'
--threads 1+ 1/2|--threads is A or A+B, not '1+'
--threads two 3/4|--threads is A or A+B, not 'two'
--threads 1+2 9|family 9 has one case; --threads takes one number
--threads 2 solotab|solotab runs 16 threads of its own; --threads does not apply
--threads 65 rangeshare|rangeshare takes one count of 1 to 64 workers, not '65'
--threads 1+1 txhistory|txhistory takes one count of threads, not '1+1'
--level read_committed rangeshare|rangeshare runs its own read-committed block; --level does not apply
--level serializable 1/2|unknown level 'serializable' (snapshot, read_committed, read_committed_no_rec_version, consistency)
--server x;rm 1/2|--server is HOST/PORT, not 'x;rm'
--bogus 1/2|unknown option --bogus; scripts/hunt --help lists the options
--runs|--runs needs a value
--firebird 9.0 1/2|unknown Firebird "9.0"; valid values are 3.0, 4.0, sid:4.0, sid:3.0, 5.0, 4.0.7, 3.0.14 (3.0 is the host's)
EOF
[ ! -e "$work/bad" ] || fail "a refused command line made its output folder"
hunt --help
[ "$rc" = 0 ] && [[ $out == "usage: scripts/hunt [OPTIONS] FAMILY"* ]] || fail "--help: exit $rc"

# 2. The verdict and findings read from reports; no readable report is a crash (exit 2).
base='"program": "txclash", "complete": true'
while IFS='|' read -r name report kinds status; do
    echo "{$base, $report}" >"$work/$name.json"
    hunt --classify "$work/$name.json"
    got=$(echo "$out" | paste -sd, -)
    [ "$rc" = "$status" ] && [ "$got" = "$kinds" ] ||
        fail "classify $name: '$got' (exit $rc), expected '$kinds' (exit $status)"
done <<'EOF'
clean|"verdict": "pass", "exit_code": 0, "findings": []|pass|0
allowed|"verdict": "pass", "exit_code": 0, "findings": [{"kind": "phantom", "count": 94, "promised": false, "lines": []}]|pass,phantom (allowed)|0
broken|"verdict": "broken", "exit_code": 2, "findings": [{"kind": "rows_affected", "count": 1, "promised": true, "lines": []}]|broken,rows_affected|0
untested|"verdict": "untested", "exit_code": 3, "findings": []|untested|0
refused|"verdict": "refused", "exit_code": 1, "findings": []|refused|0
serverfault|"verdict": "server_fault", "exit_code": 2, "findings": [{"kind": "end_state", "count": 2, "promised": true, "lines": []}]|server_fault,end_state|0
ownkinds|"verdict": "broken", "exit_code": 2, "findings": [{"kind": "G2-item", "count": 4, "promised": false, "lines": []}, {"kind": "G1a", "count": 2, "promised": true, "lines": []}]|broken,G2-item (allowed),G1a|0
oldfields|"exit_code": 0, "cases": [{"name": "txclash3", "broken": 0}]|crashed|2
EOF
: >"$work/empty.json"
echo '[1, 2]' >"$work/notareport.json"
for f in empty notareport missing; do
    hunt --classify "$work/$f.json"
    [ "$rc" = 2 ] && [ "$out" = crashed ] || fail "classify $f: exit $rc, '$out'"
done

# A stand-in txclash that empties its report and dies of SIGSEGV: crashed, exit 2. Its family
# list is the real one.
mkdir -p "$work/crashbin"
cp "$bin/mkdb" "$bin/prep17or18" "$work/crashbin/"
printf '#!/usr/bin/env bash\n[ "$1" != --list ] || exec %q "$@"\nulimit -c 0\n: >"$DBTEST_REPORT"\nkill -SEGV $$\n' \
    "$bin/txclash" >"$work/crashbin/txclash"
chmod +x "$work/crashbin/txclash"
rc=0
"$src/scripts/hunt" --bin "$work/crashbin" --runs 2 -o "$work/crash" 1/2 >"$work/out" 2>&1 </dev/null ||
    rc=$?
[ "$rc" = 2 ] || fail "a crashing program: hunt exit $rc"
grep -Eq '^crashed +2/2 +100%$' "$work/out" || fail "crashed row: $(cat "$work/out")"
grep -q '^hunt: CRASHED: 2 of 2 runs crashed; exit 2$' "$work/out" || fail "no crash line"
grep -q '^crashed, first in run 1 ' "$work/out" || fail "no repeat command for the crash"

# 3. A short real hunt, embedded: the table is well formed and agrees with the reports.
o=$work/run
hunt --runs 2 --threads 1+1 --timeout 120 -o "$o" 1/2
head="hunt: 1/2: txclash txclash1 1 txclash2 1 DATABASE, snapshot, embedded (DeadlockTimeout 1 s), 2 runs, 120 s each"
[ "$(sed -n 1p "$work/out")" = "$head" ] || fail "first line: $(sed -n 1p "$work/out")"
[ "$(grep -Ec '^hunt: run [12]/2: exit [0-9]+, ' "$work/out")" = 2 ] || fail "two progress lines"
grep -Eq '^finding +runs +rate$' "$work/out" || fail "table header"
any=0
for k in broken untested refused interrupted fatal server_fault crashed timeout; do
    n=$(sed -nE "s|^$k +([0-2])/2 +[0-9]+%$|\1|p" "$work/out")
    [ -n "$n" ] || { fail "no table row for $k"; continue; }
    # The row counts the runs whose report shows the kind (timeouts: none).
    want=0
    for r in 1 2; do
        "$src/scripts/hunt" --classify "$o/reports/run-$r.json" | grep -qx "$k" && want=$((want + 1))
    done
    [ "$n" = "$want" ] || fail "$k: table says $n, the reports $want"
    [ "$n" = 0 ] || { any=1; grep -q "^$k, first in run " "$work/out" || fail "no commands for $k"; }
done
[ "$rc" = $((any * 2)) ] || fail "exit $rc with findings=$any"
[ "$(ls "$o/databases" | wc -l)" = 2 ] || fail "one database per run"
for r in 1 2; do
    [ "$(jq -r .database "$o/reports/run-$r.json")" = "$o/databases/1-2-$r.fdb" ] ||
        fail "run $r's report names another database"
done
grep -qx 'DeadlockTimeout = 1' "$o/fbroot/firebird.conf" || fail "the private configuration"
# Standard error is no terminal here and DBTEST_PROGRESS unset: no lines while runs last.
! grep -q ' running, ' "$work/err" || fail "progress lines off a terminal: $err"

# 4. Progress while a run lasts: on standard error only, at DBTEST_PROGRESS's interval, none
# with 0; unset, every 10 s on a terminal alone.
DBTEST_PROGRESS=0.4 hunt --runs 1 --threads 4 -o "$work/progress" 9
n=$(grep -Ec '^hunt: run 1/1 running, [0-9]+\.[0-9] s$' "$work/err")
[ "$n" -ge 2 ] || fail "progress lines at 0.4 s over a run of seconds: $n in '$err'"
[ "$(grep -vEc '^hunt: run 1/1 running, ' "$work/err")" = 0 ] || fail "other lines on stderr: $err"
! grep -q ' running, ' "$work/out" || fail "progress lines on standard output"
DBTEST_PROGRESS=0 hunt --runs 1 --threads 4 -o "$work/progress0" 9
[ -z "$err" ] || fail "DBTEST_PROGRESS=0 printed '$err'"
for setting in unset 0 2.5 often; do
    if [ $setting = unset ]; then e=(env -u DBTEST_PROGRESS); else e=(env DBTEST_PROGRESS=$setting); fi
    terminal=$("${e[@]}" script -qec "bash -c '. $src/scripts/lib/progress.sh; echo \"[\$(progress_interval)]\"'" /dev/null </dev/null | tr -d '\r')
    piped=$("${e[@]}" bash -c ". $src/scripts/lib/progress.sh; echo \"[\$(progress_interval)]\"" 2>/dev/null)
    case $setting in unset) want=10/ ;; 0 | often) want=/ ;; *) want=$setting/$setting ;; esac
    [ "$terminal/$piped" = "[${want%/*}]/[${want#*/}]" ] ||
        fail "interval with DBTEST_PROGRESS $setting: terminal '$terminal', pipe '$piped'"
done

finish
