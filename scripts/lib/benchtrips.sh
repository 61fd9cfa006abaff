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
    if [ "$prog" = txhistory ]; then
        transactions=$(jq -r '.totals.iterations' "$work/runs/$tag.json")
    else
        transactions=$(jq -r '.totals.committed + .totals.rolled_back' "$work/runs/$tag.json")
    fi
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
