#!/usr/bin/env bash
# The reproducers: refused command lines, a database that exists left alone, short embedded
# runs whose lines, rates and exit codes agree and whose databases are dropped, and --keep runs
# whose databases hold what their lines print.
#   tests/repro_test.sh BUILD_DIR
set -uo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh" repro_test "$1"
# They measure with the host's Firebird and a private configuration root of links.
host_firebird_only "the reproducers' test"
root=$work/fbroot
# shellcheck disable=SC1091
(. "$src/scripts/lib/firebird.sh" && fb_select host && fb_locate && fb_private_root "$root") || exit 1
isql=$(. "$src/scripts/lib/firebird.sh" && fb_select host && fb_locate && echo "$fb_isql")
echo "DeadlockTimeout = 1" >"$root/firebird.conf"
export FIREBIRD=$root
run() { # run PROGRAM ARGS...: output in $work/out, exit code in $rc
    run_to "$work/out" "$work/err" "$bin/$1" "${@:2}"
}

for p in lostupdate keptrollback; do
    # Counts are decimal digits in range; anything else is the usage line and exit 1.
    never=$work/never.fdb
    for args in "-t 1 $never" "-t 65 $never" "-t 4x $never" "-r 0 $never" "-i -2 $never" \
        "-i '' $never" "-x $never" "-t 4" "$never $never"; do
        eval "run $p $args"
        [ "$rc" = 1 ] || fail "$p $args: exit $rc, not 1"
        if [ "$args" = "-x $never" ]; then
            # An unknown option is named, with what to type.
            grep -qx "$bin/$p: unknown option -x; $bin/$p --help shows the usage" "$work/err" ||
                fail "$p -x: $(cat "$work/err")"
        else
            grep -q "^usage: $bin/$p " "$work/err" || fail "$p $args: no usage line"
        fi
    done
    [ ! -e "$work/never.fdb" ] || fail "$p made a database for a refused command line"

    # A file that exists is never overwritten or dropped.
    echo precious >"$work/exists.fdb"
    run $p -r 1 -i 5 "$work/exists.fdb"
    [ "$rc" = 1 ] || fail "$p on an existing file: exit $rc"
    grep -q "^cannot create $work/exists.fdb: " "$work/out" || fail "$p: no 'cannot create' line"
    [ "$(cat "$work/exists.fdb")" = precious ] || fail "$p touched an existing file"

    # Two short runs: every run line well formed, the rates count the marked lines, exit agrees.
    run $p -t 4 -r 2 -i 10 "$work/$p.fdb"
    [ "$rc" = 0 ] || [ "$rc" = 2 ] || fail "$p: exit $rc ($(cat "$work/err"))"
    if [ $p = lostupdate ]; then
        line='^run [12]: committed 40, retried [0-9]+, zero-row updates [0-9]+, "no current record" [0-9]+, end value -?[0-9]+ vs implied -?[0-9]+'
        first='runs that lost an update' mark=LOST
    else
        line='^run [12]: 40 transactions rolled back, [0-9]+ deadlocks, "no current record" [0-9]+, 0 failed rollbacks, aa = -?[0-9]+, bb = -?[0-9]+ \(start 1, 100\)'
        first='runs that kept a rolled-back change' mark=KEPT
    fi
    [ "$(grep -Ec "$line(  $mark)?(  NO CURRENT RECORD)?$" "$work/out")" = 2 ] ||
        fail "$p: two well-formed run lines expected: $(cat "$work/out")"
    n1=$(grep -c "  $mark\b" "$work/out")
    n2=$(grep -c '  NO CURRENT RECORD$' "$work/out")
    grep -qx "$p: $first: $n1 of 2 ($((n1 * 50))%)" "$work/out" || fail "$p: first rate line"
    grep -qx "$p: runs with \"no current record\": $n2 of 2 ($((n2 * 50))%)" "$work/out" ||
        fail "$p: second rate line"
    [ "$rc" = $((n1 + n2 > 0 ? 2 : 0)) ] || fail "$p: exit $rc with $n1 and $n2 marked runs"
    # A run line whose numbers do not add up must carry the mark.
    if [ $p = lostupdate ]; then
        awk '/^run / { z = $9 + 0; e = $16; i = $19; marked = /LOST/
                       if ((z > 0 || e != i) != marked) bad = 1 } END { exit bad }' "$work/out" ||
            fail "lostupdate: a mark disagrees with its line"
    else
        awk '/^run / { marked = /KEPT/; split($0, a, "aa = "); split(a[2], b, ", bb = ")
                       if ((b[1] + 0 != 1 || b[2] + 0 != 100) != marked) bad = 1 } END { exit bad }' \
            "$work/out" || fail "keptrollback: a mark disagrees with its line"
    fi
    [ ! -e "$work/$p.fdb" ] || fail "$p left its database behind"
    # One line per worker whose counts add up to the run's.
    if [ $p = lostupdate ]; then
        awk '/^run / { c = $4 + 0; z = $9 + 0; w = 0; n = 0; zw = 0 }
             /^  worker / { n++; w += $6 + 0; zw += $12 + 0 }
             /^lostupdate: runs that/ { exit !(n == 4 && w == c && zw == z) }' "$work/out" ||
            fail "lostupdate: the workers' lines do not add up to the run's"
    else
        [ "$(grep -Ec '^  worker [1-4] \(UPDATE (aa|bb) SET n = n [-+] [0-9]+; UPDATE (aa|bb) SET n = n [-+] [0-9]+\): 10 transactions, ' "$work/out")" = 8 ] ||
            fail "keptrollback: four worker lines per run expected"
    fi

    # --keep: each run's database stays, numbered, and holds the end state its line prints (each
    # run in a process of its own here, the other way through the runs).
    run $p -t 4 -r 2 -i 10 --keep --process-each "$work/$p-kept.fdb"
    [ "$rc" = 0 ] || [ "$rc" = 2 ] || fail "$p --keep: exit $rc ($(cat "$work/err"))"
    for r in 1 2; do
        db=$work/$p-kept-$r.fdb
        grep -qx "  database kept: $db" "$work/out" || fail "$p --keep: no line for $db"
        [ -f "$db" ] || { fail "$p --keep: $db is missing"; continue; }
        runline=$(grep "^run $r: " "$work/out")
        if [ $p = lostupdate ]; then
            want=$(sed -E 's/.* end value (-?[0-9]+) vs .*/\1/' <<<"$runline")
            got=$("$isql" -q "$db" <<<"SET LIST ON; SELECT n FROM t;" | awk '$1 == "N" { print $2 }')
        else
            want=$(sed -E 's/.* aa = (-?[0-9]+), bb = (-?[0-9]+) .*/\1 \2/' <<<"$runline")
            got=$("$isql" -q "$db" <<<"SET LIST ON; SELECT a.n AS x, b.n AS y FROM aa a, bb b;" |
                awk '$1 == "X" { x = $2 } $1 == "Y" { y = $2 } END { print x, y }')
        fi
        [ -n "$want" ] && [ "$got" = "$want" ] || fail "$p --keep run $r: the database holds '$got', its line says '$want'"
    done
    [ ! -e "$work/$p-kept.fdb" ] || fail "$p --keep made the unnumbered database too"
done

finish
