#!/usr/bin/env bash
# scripts/replicate: refused command lines, a hand-made replica read that is no prefix of the
# primary's judged broken by txhistory --check, and one short real replication run on the 4.0
# root (a primary, an asynchronous and a synchronous replica): its verdict, its report's replicas
# and nothing left in the cached root.   tests/replicate_test.sh BUILD_DIR [--in-root]
# --in-root: BUILD_DIR is the root's build (scripts/test --firebird 4.0 runs this on the host
# after that suite: the root's servers cannot be started from inside the root).
set -uo pipefail
# shellcheck disable=SC1091
. "$(dirname "$0")/lib.sh" replicate "$1"
inroot=0
[ "${2:-}" = --in-root ] && inroot=1
if [ $inroot = 0 ] && [ -n "${TXCLASH_ENGINE_CONFIG:-}" ]; then
    echo "SKIP: runs on the host; scripts/test --firebird 4.0 runs it there after the suite"
    rm -rf "$work"
    exit 77
fi
rep=$src/scripts/replicate

# The command line: help, a bad option, a version without replication.
run_to "$work/out" "$work/out" "$rep" --help
check "--help exits 0 ($rc)" [ "$rc" = 0 ]
check "--help prints the usage" grep -q '^usage: scripts/replicate' "$work/out"
run_to "$work/out" "$work/out" "$rep" --firebird 4.0 --async x
check "a bad --async exits 1 ($rc)" [ "$rc" = 1 ]
check "a bad --async says what to type" grep -qx "replicate: --async is 0 to 8, not 'x'" "$work/out"
run_to "$work/out" "$work/out" "$rep" --firebird 3.0
check "3.0 is refused ($rc)" [ "$rc" = 1 ]
check "3.0 is refused saying why" grep -qx \
    "replicate: Firebird 3.0 has no replication (it came with 4.0): scripts/replicate --firebird 4.0" "$work/out"

# A hand-made history: T2 read T1's append; the replica shows T2's append without T1's.
if [ $inroot = 0 ]; then
    cat >"$work/h.jsonl" <<'EOF'
{"id": 1, "process": 0, "start": 0.1, "end": 0.5, "status": "committed", "ops": [["append", 1, 16]]}
{"id": 2, "process": 1, "start": 0.1, "end": 0.6, "status": "committed", "ops": [["read", 1, [16], 1], ["append", 2, 32]]}
{"id": -1, "process": 9, "start": 0.9, "end": 1.0, "status": "committed", "replica": "a1", "ops": [["read", 1, null, null], ["read", 2, [32], 2]]}
EOF
    run_to "$work/out" "$work/out" "$bin/txhistory" --check --level read_committed "$work/h.jsonl"
    check "a replica state the primary never had is broken ($rc)" [ "$rc" = 2 ]
    check "and named" grep -qx 'replica-prefix: 1 (PROHIBITED by read-committed)' "$work/out"
    sed -i '3s/\["read", 1, null, null\]/["read", 1, [16], 1]/' "$work/h.jsonl"
    run_to "$work/out" "$work/out" "$bin/txhistory" --check --level read_committed "$work/h.jsonl"
    check "a prefix passes ($rc)" [ "$rc" = 0 ]
fi

# shellcheck disable=SC1091
. "$src/scripts/lib/firebird.sh"
fb_select 4.0
rootbin=$src/$(fb_build_dir)
[ $inroot = 0 ] || rootbin=$bin
skip=""
if ! fb_root_complete || [ ! -x "$rootbin/txhistory" ] || [ "$(id -u)" != 0 ]; then
    skip="the real run needs the Firebird 4.0 root and its build ($rootbin; scripts/setup --firebird 4.0) and root"
elif [ $inroot = 0 ] && [ -n "$(find "$src/txhistory" "$src/judge" "$src/common" -newer "$rootbin/txhistory" -print -quit)" ]; then
    skip="the root's build ($rootbin) is older than the sources; scripts/test --firebird 4.0 builds it and runs this"
fi
if [ -n "$skip" ]; then
    echo "SKIP: $skip"
    rm -rf "$work"
    [ "$failures" = 0 ] || exit 1
    exit 77
fi

# The cached root before: what of replication could land in its installation folder, and our
# mounts under it.
fb_locate
rootstate() {
    ls -a "$(fb_host_path "$fb_libdir")" | grep -c '^replication' || true
    grep -c " $fb_root" /proc/self/mounts
}
before=$(rootstate)
out=$src/build/replicate-test.$$
run_to "$work/run" "$work/run" env DBTEST_REPORT="$work/report.json" \
    "$rep" --firebird 4.0 --bin "$rootbin" --async 1 --sync 1 -d 5 -t 4 --catchup 20 -o "$out"
report=$work/report.json
# Firebird 4.0.5's replicas now and then show two concurrent commits in another order than the
# primary's (doc/findings/replication.md): a broken run is accepted when that is all it found.
promised=$(jq -r '[.findings[]? | select(.promised) | .kind] | unique | join(" ")' "$report" 2>/dev/null)
if [ "$rc" = 2 ] && [[ $promised =~ ^((G-single|G-nonadjacent|replica-prefix) ?)+$ ]]; then
    echo "NOTE: the replicas showed a state the primary never had ($promised): a finding, not a test failure"
    check "it ends with its verdict" grep -q '^replicate: broken: ' "$work/run"
    check "the report's verdict" [ "$(jq -r .verdict "$report")" = broken ]
else
    check "a replication run passes ($rc)" [ "$rc" = 0 ]
    check "it ends with its verdict" grep -q '^replicate: pass: every replica read was a state the primary had' "$work/run"
    check "the report's verdict" [ "$(jq -r .verdict "$report")" = pass ]
fi
check "two replicas in the report" [ "$(jq '.replicas | length' "$report")" = 2 ]
check "each replica was read" [ "$(jq '[.replicas[] | select(.reads > 0)] | length' "$report")" = 2 ]
check "the synchronous replica lacks nothing" \
    [ "$(jq '.replicas[] | select(.mode == "sync") | .missing' "$report")" = 0 ]
check "the lag is measured" [ "$(jq '[.replicas[] | .lag.p50 | numbers] | length' "$report")" = 2 ]
check "the asynchronous replica caught up" \
    [ "$(jq '.replicas[] | select(.mode == "async") | .caught_up | type' "$report")" = '"number"' ]
check "the replica reads are in the history" grep -q '"replica": "a1"' "$out/history.jsonl"
[ $inroot = 1 ] || check "the history checks as the run did" "$bin/txhistory" --check "$out/history.jsonl" >/dev/null
check "the servers' logs are the run's" [ -s "$out/srv-primary/install/firebird4.0.log" ]
password=$(sed -n 's/^export DBTEST_PASSWORD=//p' "$out/srv-primary/env")
check "the password was made" [ -n "$password" ]
check "the password is in no log" bash -c '! grep -qF "$1" "${@:2}"' - "$password" "$out/txhistory.log" \
    "$work/run" "$out/setup.log" "$out/srv-primary/install/firebird4.0.log" "$out/srv-primary/server.log"
check "the primary's configuration is private" [ "$(stat -c %a "$out/srv-primary/install/replication.conf")" = 600 ]
for pid in $(sed -n 's/^replicate: [a-z]*: fbserver: server \([0-9]*\) .*/\1/p' "$work/run"); do
    check "server $pid is stopped" bash -c "! kill -0 $pid 2>/dev/null"
done
check "two servers were started" [ "$(grep -c '^replicate: [a-z]*: fbserver: server [0-9]' "$work/run")" = 2 ]
check "nothing written or left mounted in the cached root" [ "$(rootstate)" = "$before" ]
[ "$failures" = 0 ] && rm -rf "$out" "$work"
[ "$failures" = 0 ] || {
    echo "the run's output:"
    cat "$work/run"
    exit 1
}
echo "PASS"
