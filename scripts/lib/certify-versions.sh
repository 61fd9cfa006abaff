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
    local dirs=()
    for v in "${versions[@]}"; do
        dir=$out/${v//:/-}
        dirs+=("$dir")
        echo "certify: ==== Firebird $v (into $dir)"
        rc=0
        scripts/certify --firebird "$v" -o "$dir" ${childargs[@]+"${childargs[@]}"} || rc=$?
        if [ ! -s "$dir/verdict.json" ]; then
            echo "certify: Firebird $v gave no verdict (exit $rc)" >&2
            [ $rc = 2 ] || rc=1
        fi
        if [ $rc = 2 ]; then status=2; elif [ $rc != 0 ] && [ $status = 0 ]; then status=1; fi
    done
    trap - ERR
    local present=()
    for dir in "${dirs[@]}"; do [ -s "$dir/verdict.json" ] && present+=("$dir/verdict.json"); done
    [ ${#present[@]} -gt 0 ] || die "no version gave a verdict"

    # One record per version; the cells that differ, keyed by family and level.
    jq -n --argjson status "$status" --slurpfile vs <(cat "${present[@]}") '
        def kinds: ["update_conflict_or_deadlock", "lock_conflict", "lock_timeout", "unique_key",
                    "reservation", "other"];
        def mix: . as $r | [kinds[] | select(($r.refusals[.] // 0) > 0)];
        $vs as $all
        | {exit_code: $status,
           versions: [$all[] | {firebird, exit_code, judged_level, deadlock_timeout, total_seconds, runs,
                                anomalies: ((.anomalies.report.results // null)
                                            | if . == null then null
                                              else map({test, level, result, how}) end)}],
           # In grid order: families as they ran, each at its levels in turn.
           differences: (reduce ($all[] | .runs[] | {family, level}) as $c ([]; if index([$c]) then . else . + [$c] end)
              | map(. as $c
                    | {family: $c.family, level: $c.level,
                       cells: [$all[] | ([.runs[] | select(.family == $c.family and .level == $c.level)] | first)
                               | if . == null then null
                                 else {verdict, mix: mix, refusals, committed, wall_seconds} end]})
              | map(select(([.cells[] | if . == null then "absent" else "\(.verdict) \(.mix)" end]
                             | unique | length) > 1)))}' >"$out/verdict.json"

    {
        echo "# Certification on ${#present[@]} Firebird versions"
        echo
        jq -r '.versions[] | "- **\(.firebird.selected)**: \(.firebird.description); deadlock timeout: \(.deadlock_timeout); exit status \(.exit_code)"' "$out/verdict.json"
        echo
        echo "Exit status $status."
        for dir in "${dirs[@]}"; do
            [ -s "$dir/verdict.md" ] || continue
            echo
            echo "## $(jq -r .firebird.description "$dir/verdict.json")"
            tail -n +2 "$dir/verdict.md"
        done
        echo
        echo "## Cells whose verdict or refusal mix differs"
        echo
        if [ "$(jq '.differences | length' "$out/verdict.json")" = 0 ]; then
            echo "None: every cell has the same verdict and the same kinds of refusal on every version."
        else
            jq -r '"| family | level | " + ([.versions[] | .firebird.selected + " (" + .firebird.engine_version + ")"] | join(" | ")) + " |",
                "|---|---|" + ([.versions[] | "---|"] | join("")),
                (.differences[] | "| \(.family) | \(.level) | "
                 + ([.cells[] | if . == null then "–"
                     else "**\(.verdict)**<br>" + (if (.mix | length) == 0 then "no refusal"
                          else ([.mix[] as $k | "\(.refusals[$k]) \($k | gsub("_"; " "))"] | join(", ")) end)
                          + "<br>\(.committed) committed, \(.wall_seconds | . * 10 | round / 10) s" end]
                    | join(" | ")) + " |")' "$out/verdict.json"
        fi
        echo
        echo "## Isolation anomalies that differ between the versions"
        echo
        # A level that a version does not have (read consistency before 4.0) counts as a difference.
        jq -r '
            [.versions[] | .anomalies // []] as $a
            | ([$a[][] | {test, level}] | reduce .[] as $c ([]; if index([$c]) then . else . + [$c] end)) as $cells
            | [$cells[] as $c
               | [$a[] | ([.[] | select(.test == $c.test and .level == $c.level)] | first)
                  | if . == null then "–" else .result + (if (.how // "") != "" then " (\(.how))" else "" end) end] as $v
               | select(([$v[] | split(" ")[0]] | unique | length) > 1)
               | "| \($c.test) | \($c.level) | " + ($v | join(" | ")) + " |"] as $rows
            | if ($a | map(length) | add // 0) == 0 then "No version gave an anomaly table."
              elif ($rows | length) == 0 then "None: every test has the same result at every level on every version."
              else ("| test | level | " + ([.versions[] | .firebird.selected] | join(" | ")) + " |"),
                   ("|---|---|" + ([.versions[] | "---|"] | join(""))), $rows[] end' "$out/verdict.json"
    } >"$out/verdict.md"

    # The chart: one cluster per family and level, one bar per version.
    jq -r '
        (.versions | length) as $n
        | (reduce (.versions[] | .runs[] | {family, level}) as $c ([]; if index([$c]) then . else . + [$c] end)) as $cells
        | . as $v
        | $cells[] as $c
        | ["\($c.family) \($c.level | sub("read_committed_no_rec_version"; "rc no rec") | sub("read_committed"; "rc"))"]
          + [$v.versions[] | ([.runs[] | select(.family == $c.family and .level == $c.level)] | first)
             | if . == null then "NaN" else ([.refusals | to_entries[] | select(.key != "other_codes") | .value] | add // 0) end]
          + [$v.versions[] | ([.runs[] | select(.family == $c.family and .level == $c.level)] | first)
             | if . == null then "NaN" else .committed / ([.elapsed_seconds // .wall_seconds, 0.001] | max) | . * 10 | round / 10 end]
        | @tsv' "$out/verdict.json" >"$out/versions.dat"
    local n ncells labels
    n=$(jq '.versions | length' "$out/verdict.json")
    ncells=$(wc -l <"$out/versions.dat")
    mapfile -t labels < <(jq -r '.versions[] | "\(.firebird.selected) (\(.firebird.engine_version))"' "$out/verdict.json")
    {
        echo "set terminal pngcairo size 1800,1000 font 'DejaVu Sans,9'"
        echo "set output '$out/chart.png'"
        echo "set datafile separator tab"
        echo "set datafile missing 'NaN'"
        echo "set style data histograms"
        echo "set style histogram clustered gap 1"
        echo "set style fill solid 0.85 border -1"
        echo "set grid ytics"
        echo "set key outside right top"
        echo "set xtics rotate by -45 font ',8'"
        echo "set xrange [-0.5:$ncells - 0.5]"
        echo "set multiplot layout 2,1 title 'txclash certification by Firebird version: refusals and throughput by family and isolation level'"
        local first ylabel title j sep
        for first in 0 "$n"; do
            if [ "$first" = 0 ]; then ylabel=refusals title='Refusals'; else ylabel='committed per second' title='Throughput'; fi
            if awk -F'\t' -v a=$((first + 2)) -v b=$((first + n + 1)) '
                { for (i = a; i <= b; i++) if ($i != "NaN") { if ($i > max) max = $i
                                                              if ($i > 0 && (min == "" || $i < min)) min = $i } }
                END { exit !(min != "" && max / min > 100) }' "$out/versions.dat"; then
                echo "set logscale y"; echo "set yrange [0.5:*]"; echo "LOG = 1"; ylabel="$ylabel, log scale"
            else
                echo "unset logscale y"; echo "set yrange [0:*]"; echo "LOG = 0"
            fi
            echo "set ylabel '$ylabel'"
            echo "set title '$title'"
            printf 'plot '
            sep=
            for j in $(seq "$n"); do
                printf "%s'%s' using (LOG && column(%d) <= 0 ? NaN : column(%d)):xtic(1) title 'Firebird %s'" \
                    "$sep" "$out/versions.dat" $((first + j + 1)) $((first + j + 1)) "${labels[j - 1]}"
                sep=", "
            done
            echo
        done
        echo "unset multiplot"
    } >"$out/versions.gp"
    if gnuplot "$out/versions.gp" 2>"$out/versions.gnuplot.err"; then
        echo "certify: side-by-side chart $out/chart.png"
    else
        cat "$out/versions.gnuplot.err" >&2
        echo "certify: gnuplot could not draw the side-by-side chart" >&2
        [ $status = 0 ] && status=1
    fi
    echo "certify: side-by-side verdict $out/verdict.md, $out/verdict.json"
    echo "certify: $(jq '.differences | length' "$out/verdict.json") cells differ between $fb_version_list; exit $status"
    exit $status
}
