# Sourced by scripts/certify for --firebird with several versions: runs the whole certification
# once per version (OUT/VERSION), then writes OUT/verdict.md and verdict.json with every grid, the
# cells whose verdict or refusal mix differs, and OUT/chart.png with the versions side by side.
# Exit status: 2 when any version's judged runs broke a promise, else 1 when any could not be
# certified, else 0.

certify_versions() {
    local versions v dir rc status=0 childargs=() skip=0 a
    IFS=, read -r -a versions <<<"$fb_version_list"
    for v in "${versions[@]}"; do fb_select "$v"; done
    for a in ${given[@]+"${given[@]}"}; do
        if [ $skip = 1 ]; then skip=0; continue; fi
        case $a in
        --firebird | -o | --out) skip=1 ;;
        --firebird=*) ;;
        *) childargs+=("$a") ;;
        esac
    done
    mkdir -p "$out"
    rm -f "$out/verdict.md" "$out/verdict.json" "$out/chart.png" "$out/versions.dat"
    local dirs=() child stopped=0
    # A signal goes to the certification running (in a session of its own, so that a terminal's
    # Ctrl-C reaches it once, from here), which writes what it has; no further version starts.
    trap 'stopped=2; kill -INT "$child" 2>/dev/null || true' INT
    trap 'stopped=15; kill -TERM "$child" 2>/dev/null || true' TERM
    trap 'stopped=1; kill -HUP "$child" 2>/dev/null || true' HUP
    for v in "${versions[@]}"; do
        [ $stopped = 0 ] || break
        dir=$out/${v//:/-}
        dirs+=("$dir")
        echo "certify: ==== Firebird $v (into $dir)"
        rc=0
        env --default-signal=INT,QUIT setsid scripts/certify --firebird "$v" -o "$dir" \
            ${childargs[@]+"${childargs[@]}"} &
        child=$!
        while ! wait "$child" && kill -0 "$child" 2>/dev/null; do :; done
        wait "$child" || rc=$?
        if [ $stopped != 0 ]; then
            echo "certify: INTERRUPTED by $(sig_signame $stopped) at Firebird $v (its certification ended $rc); no further version; exit $((128 + stopped))"
            exit $((128 + stopped))
        fi
        if [ ! -s "$dir/verdict.json" ]; then
            echo "certify: Firebird $v gave no verdict (exit $rc)" >&2
            [ $rc = 2 ] || rc=1
        fi
        if [ $rc = 2 ]; then status=2; elif [ $rc != 0 ] && [ $status = 0 ]; then status=1; fi
    done
    trap - ERR
    # The side-by-side verdict.json and verdict.md, the chart's data and its gnuplot script.
    local differ
    differ=$(python3 scripts/summarise.py versions "$out" --exit "$status" "${dirs[@]}") ||
        die "no version gave a verdict"
    if gnuplot "$out/versions.gp" 2>"$out/versions.gnuplot.err"; then
        echo "certify: side-by-side chart $out/chart.png"
    else
        cat "$out/versions.gnuplot.err" >&2
        echo "certify: gnuplot could not draw the side-by-side chart" >&2
        [ $status = 0 ] && status=1
    fi
    echo
    python3 scripts/summarise.py versions-grid "${dirs[@]}" || true
    echo
    echo "certify: side-by-side verdict $out/verdict.md, $out/verdict.json"
    echo "certify: $differ cells differ between $fb_version_list; exit $status"
    exit $status
}
