# scripts/bench --roundtrips: the round trips of one-thread runs through the loopback server,
# counted, not timed. Sourced by scripts/bench once its server runs ($bin, $work, $out, the
# family table and the server's env are set).
#
# Method: each point runs on a fresh database under `strace -f -yy -e trace=recvfrom,recvmsg,
# read,sendto,sendmsg,write`; the socket receives of every thread other than the process's first
# (the workers: the main thread's initialiser and audit are left out) are the round trips, since
# the client waits for one answer per receive; the worker's connect, prepares and detach are in
# the count, amortised over its transactions (the report's committed and rolled back, or
# txhistory's transactions). The same points run through the build of a commit from before the
# change (--before REV), so before and after sit side by side.

trips_before_rev=${trips_before_rev:-ce2d158}

# tripsbuild REV DIR: the programs of commit REV, built in DIR/build.
tripsbuild() {
    local rev=$1 dir=$2
    rm -rf "$dir"
    mkdir -p "$dir/src"
    git archive "$rev" | tar -x -C "$dir/src"
    cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release >"$dir/cmake.log" 2>&1 &&
        cmake --build "$dir/build" -j "$(nproc)" --target txclash mkdb prep17or18 txhistory \
            rangeshare >>"$dir/cmake.log" 2>&1 ||
        { echo "bench: the build of $rev failed (see $dir/cmake.log)" >&2; exit 1; }
}

# tripsrun BUILDDIR LABEL PROGRAM POINT PREP ARGS...: one counted run of PROGRAM ARGS (where DB
# stands for a fresh database), one CSV row. PREP names a preparing program, or -.
tripsrun() {
    local dir=$1 label=$2 prog=$3 point=$4 prep=$5
    shift 5
    local tag=trips.$label.$prog.${point//[\/ ]/-} db args=() a
    local path=$work/db/$tag.fdb
    mkdir -p "$work/db"
    rm -f "$path"
    db=$FBTEST_SERVER:$path
    fb_run "$dir/mkdb" "$db" >/dev/null
    [ "$prep" = - ] || fb_run "$dir/$prep" "$db" >"$work/runs/$tag.prep" 2>&1 ||
        { echo "bench: $prep failed (see $work/runs/$tag.prep)" >&2; return 1; }
    for a in "$@"; do
        [ "$a" = DB ] && a=$db
        args+=("$a")
    done
    local rc=0
    (export DBTEST_REPORT="$work/runs/$tag.json"
     fb_command strace -f -qq -yy -o "$work/runs/$tag.trace" \
         -e trace=recvfrom,recvmsg,read,sendto,sendmsg,write "$dir/$prog" "${args[@]}"
     exec "${fb_cmd[@]}") >"$work/runs/$tag.out" 2>&1 </dev/null || rc=$?
    local main transactions receives sends
    main=$(awk 'NR == 1 { print $1 }' "$work/runs/$tag.trace")
    read -r receives sends < <(python3 scripts/summarise.py receives "$work/runs/$tag.trace" "$main")
    transactions=$(python3 scripts/summarise.py transactions "$work/runs/$tag.json")
    echo "$prog,$point,$label,$transactions,$receives,$sends,$rc" >>"$tripscsv"
    printf 'bench: %-10s %-12s %-6s exit %s: %6s receives for %5s transactions\n' "$prog" "$point" \
        "$label" "$rc" "$receives" "$transactions"
}

# tripspoints DIR LABEL: every point through the build in DIR.
tripspoints() {
    local dir=$1 label=$2 fam cases prep
    for fam in "${listed[@]}"; do
        read -r -a cases <<<"${familycases[$fam]}"
        prep=-
        [ "$fam" = 17/18 ] && prep=prep17or18
        tripsrun "$dir" "$label" txclash "${cases[0]} 1" "$prep" "${cases[0]}" 1 DB
    done
    tripsrun "$dir" "$label" txhistory "-t 1 -n 2000" - -t 1 -n 2000 --nowait DB
    tripsrun "$dir" "$label" rangeshare "1 thread" - DB 1
}

roundtrips() {
    [ "$embeddedonly" = 0 ] || { echo "bench: --roundtrips needs the server" >&2; exit 1; }
    command -v strace >/dev/null || { echo "bench: strace is missing: run scripts/setup" >&2; exit 1; }
    tripscsv=$out/bench-roundtrips.csv
    echo "program,point,build,transactions,receives,sends,exit" >"$tripscsv"
    echo "bench: building $trips_before_rev for the figures before"
    tripsbuild "$trips_before_rev" "$work/before"
    tripspoints "$work/before/build" before
    tripspoints "$bin" after
    echo
    echo "bench: socket receives of the worker threads of one-thread runs through the loopback"
    echo "bench:   server (strace), per transaction with connect and set-up; before: $trips_before_rev"
    python3 scripts/summarise.py roundtrips "$tripscsv"
    echo
    echo "bench: what each client call sends and waits for (build/callcost), per path:"
    local a path=$work/db/callcost.fdb
    for a in isc oo; do
        rm -f "$path"
        fb_run "$bin/mkdb" "$FBTEST_SERVER:$path" >/dev/null
        (export DBTEST_API=$a
         fb_command strace -f -qq -yy -s 128 -o "$work/runs/callcost.$a.trace" \
             -e trace=recvfrom,recvmsg,read,sendto,sendmsg,write "$bin/callcost" "$FBTEST_SERVER:$path"
         exec "${fb_cmd[@]}") >"$work/runs/callcost.$a.out" 2>&1 </dev/null ||
            { echo "bench: callcost failed (see $work/runs/callcost.$a.out)" >&2; exit 1; }
        echo "DBTEST_API=$a:"
        python3 scripts/summarise.py callcost "$work/runs/callcost.$a.trace"
    done
    echo "bench: round trips in $tripscsv"
}

# scripts/bench --delayed: throughput through a delayed link. The server runs in one network
# namespace, the clients in another; the two are joined by a vde wire whose wirefilter delays
# every packet (--delay-ms, default 10, each way). Each point runs the suite's program with one
# thread beside the bench's isql-fb peer doing the same transactions (the one reference the bench
# has: isql-fb prepares every statement each time, so it is no faster per trip), in the same
# round, --repeats times; transactions per second include connect and set-up.

delay_ms=${delay_ms:-10}
delay_seconds=${delay_seconds:-15}
delayns=()
delaydir=

delaydown() {
    local p
    [ -n "$delaydir" ] || return 0
    [ -f "$delaydir/server/pid" ] && scripts/fbserver stop "$delaydir/server" >/dev/null 2>&1
    for p in wire plugb pluga switchb switcha; do
        [ -f "$delaydir/$p.pid" ] && kill "$(cat "$delaydir/$p.pid")" 2>/dev/null
    done
    for p in "${delayns[@]}"; do
        ip netns del "$p" 2>/dev/null
    done
    delayns=()
}

# The two namespaces, their wire, and a server of its own in the first, reached from the second
# at 10.213.0.1 (the server listens on its namespace's loopback; a nat rule there forwards).
delayup() {
    local a=tcbd$$a b=tcbd$$b port
    delaydir=$work/delay
    rm -rf "$delaydir"
    mkdir -p "$delaydir"
    trap delaydown EXIT
    ip netns add "$a" && delayns+=("$a")
    ip netns add "$b" && delayns+=("$b")
    ip -n "$a" link set lo up
    ip -n "$b" link set lo up
    vde_switch -s "$delaydir/a.ctl" -d -p "$delaydir/switcha.pid" </dev/null >/dev/null
    vde_switch -s "$delaydir/b.ctl" -d -p "$delaydir/switchb.pid" </dev/null >/dev/null
    wirefilter -v "$delaydir/a.ctl:$delaydir/b.ctl" -d "$delay_ms" --daemon \
        --pidfile "$delaydir/wire.pid" </dev/null >/dev/null
    ip -n "$a" tuntap add tcbdtap mode tap
    ip -n "$b" tuntap add tcbdtap mode tap
    ip netns exec "$a" vde_plug2tap -s "$delaydir/a.ctl" -d -P "$delaydir/pluga.pid" tcbdtap
    ip netns exec "$b" vde_plug2tap -s "$delaydir/b.ctl" -d -P "$delaydir/plugb.pid" tcbdtap
    ip -n "$a" addr add 10.213.0.1/24 dev tcbdtap
    ip -n "$b" addr add 10.213.0.2/24 dev tcbdtap
    ip -n "$a" link set tcbdtap up
    ip -n "$b" link set tcbdtap up
    ip netns exec "$a" scripts/fbserver start "$delaydir/server" >/dev/null
    port=$(sed -n 's|^export FBTEST_SERVER=127.0.0.1/||p' "$delaydir/server/env")
    ip netns exec "$a" sysctl -qw net.ipv4.conf.all.route_localnet=1 \
        net.ipv4.conf.tcbdtap.route_localnet=1
    printf 'table ip tcbd {\n chain pre {\n  type nat hook prerouting priority -100;\n  iifname "tcbdtap" tcp dport %s dnat to 127.0.0.1:%s\n }\n}\n' \
        "$port" "$port" | ip netns exec "$a" nft -f -
    delayserver=10.213.0.1/$port
    delayclient=$b
    # shellcheck disable=SC1091
    DBTEST_PASSWORD=$(. "$delaydir/server/env" && echo "$DBTEST_PASSWORD")
    export DBTEST_PASSWORD
}

# delayrun POINT CLIENT RUN TRANSACTIONS|report COMMAND...: one timed run in the client
# namespace, one CSV row; "report" takes the transactions from the run report.
delayrun() {
    local point=$1 client=$2 run=$3 count=$4
    shift 4
    local tag=delay.${point//[\/ ]/-}.$client.$run t0 t1 rc=0
    t0=$(date +%s.%N)
    DBTEST_REPORT=$work/runs/$tag.json ISC_USER=$(fbuser_name) ISC_PASSWORD=$DBTEST_PASSWORD \
        ip netns exec "$delayclient" "$@" >"$work/runs/$tag.out" 2>&1 </dev/null || rc=$?
    t1=$(date +%s.%N)
    if [ "$count" = report ]; then
        count=$(python3 scripts/summarise.py transactions "$work/runs/$tag.json")
    fi
    local secs
    secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    echo "$point,$client,$run,$count,$secs,$rc" >>"$delaycsv"
    printf 'bench: %-12s %-5s run %s: %6s transactions in %8s s (exit %s)\n' "$point" "$client" \
        "$run" "$count" "$secs" "$rc"
}

fbuser_name() {
    echo "${DBTEST_USER:-sysdba}"
}

# peersql FILE N SQL: N transactions of SQL, each ended by COMMIT, for isql-fb.
peersql() {
    local i
    for i in $(seq "$2"); do
        echo "$3 COMMIT;"
    done >"$1"
}

delayed() {
    for t in ip vde_switch wirefilter vde_plug2tap nft isql-fb; do
        command -v "$t" >/dev/null || { echo "bench: $t is missing: run scripts/setup vde2 nftables" >&2; exit 1; }
    done
    [ "$(id -u)" = 0 ] || { echo "bench: --delayed makes network namespaces: run it as root" >&2; exit 1; }
    delayup
    delaycsv=$out/bench-delayed.csv
    echo "point,client,run,transactions,seconds,exit" >"$delaycsv"
    local run db12 db34 dbh db
    peersql "$work/peer12.sql" 100 \
        "UPDATE TT SET DOLLARS = DOLLARS + 5 WHERE ANUM = 1; UPDATE TT SET DOLLARS = DOLLARS -5 WHERE ANUM = 1;"
    peersql "$work/peer34.sql" 100 "UPDATE aa SET anum = anum + 3;"
    # txhistory's average transaction: three operations, reads and appends half and half.
    peersql "$work/peerh.sql" 100 \
        "SELECT V FROM TXH WHERE K = 1; UPDATE TXH SET V = V || ',1' WHERE K = 2; SELECT V FROM TXH WHERE K = 3;"
    for run in $(seq "$repeats"); do
        # Fresh databases each round: the initialisers add their rows to what a table holds.
        db12=$delaydir/tc12.$run.fdb db34=$delaydir/tc34.$run.fdb dbh=$delaydir/txh.$run.fdb
        for db in "$db12" "$db34" "$dbh"; do
            ip netns exec "$delayclient" "$bin/mkdb" "$delayserver:$db" >/dev/null
        done
        delayrun "txclash 1/2" suite "$run" report "$bin/txclash" txclash1 1 "$delayserver:$db12"
        delayrun "txclash 1/2" peer "$run" 100 isql-fb -q -i "$work/peer12.sql" "$delayserver:$db12"
        delayrun "txclash 3/4" suite "$run" report timeout -s INT "$delay_seconds" \
            "$bin/txclash" txclash3 1 "$delayserver:$db34"
        delayrun "txclash 3/4" peer "$run" 100 isql-fb -q -i "$work/peer34.sql" "$delayserver:$db34"
        delayrun txhistory suite "$run" report "$bin/txhistory" -t 1 -d "$delay_seconds" --nowait \
            "$delayserver:$dbh"
        delayrun txhistory peer "$run" 100 isql-fb -q -i "$work/peerh.sql" "$delayserver:$dbh"
    done
    echo
    echo "bench: one thread through a link delayed by $delay_ms ms each way (vde wirefilter between"
    echo "bench:   two network namespaces), transactions per second (median of $repeats), suite"
    echo "bench:   beside the isql-fb peer doing the same statements"
    python3 scripts/summarise.py delayed "$delaycsv"
    echo "bench: every run in $delaycsv"
    delaydown
}
