# Sourced by every script: which Firebird a run uses and where its folders are.
# The versions are the rows of scripts/lib/versions.txt (what each is, where it comes from,
# what it can do):
#   --firebird 3.0          the host's own Firebird (the default; any version the host has)
#   --firebird 4.0          Firebird 4.0 from Debian 13 (trixie), in a root under the cache
#   --firebird sid:4.0      the same from Debian unstable; sid:3.0 likewise
#   --firebird 5.0          upstream's 5.0.4 from PyPI's firebird-embedded wheel, a runtime under
#                           the cache, embedded only; 4.0.7 and 3.0.14 likewise
# Roots are under /var/cache/txclash/roots (TXCLASH_ROOT_CACHE), runtimes under
# /var/cache/txclash/runtimes (TXCLASH_RUNTIME_CACHE).

fb_die() {
    echo "$fb_prog: $*" >&2
    exit 1
}

# The values of the version table, comma-separated.
fb_values() { awk -F'|' '!/^#/ && NF > 1 { printf "%s%s", (n++ ? ", " : ""), $1 }' "$fb_lib/versions.txt"; }

# Checks a --firebird value against the version table and sets fb_version (as given), fb_kind
# (host, root or wheel), fb_series (3.0, 4.0, 5.0; empty for the host, whose version is read from
# its packages), fb_suite (a root's Debian suite), fb_wheel and fb_sha256 (a wheel's version and
# checksum), fb_hasserver (yes or no), fb_levels, fb_what, and fb_root (a root's folder) or
# fb_runtime (a wheel's).
# Without a value, TXCLASH_FIREBIRD names the version (scripts/test sets it for a runtime's
# suite, whose shell tests call the scripts without --firebird), else the host's.
fb_select() {
    local given=${1:-${TXCLASH_FIREBIRD:-}} row
    fb_version=$given
    [ -n "$given" ] && [ "$given" != host ] || fb_version=3.0
    row=$(awk -F'|' -v v="$fb_version" '!/^#/ && $1 == v' "$fb_lib/versions.txt")
    [ -n "$row" ] || fb_die "unknown Firebird \"$given\"; valid values are $(fb_values) (3.0 is the host's)"
    IFS='|' read -r _ fb_series fb_kind fb_source fb_sha256 fb_hasserver fb_replication \
        fb_readconsistency fb_levels fb_what <<<"$row"
    [ "$given" != host ] && [ -n "$given" ] || fb_version=host
    fb_suite='' fb_wheel='' fb_root='' fb_runtime=''
    case $fb_kind in
    host) fb_series='' ;;
    root)
        fb_suite=$fb_source
        fb_root=${TXCLASH_ROOT_CACHE:-/var/cache/txclash/roots}/$fb_suite-firebird$fb_series
        ;;
    wheel)
        fb_wheel=$fb_source
        fb_runtime=${TXCLASH_RUNTIME_CACHE:-/var/cache/txclash/runtimes}/firebird-${fb_wheel%.*}
        ;;
    esac
}

# True when the selected version is built apart from the host's (a root's or a wheel's).
fb_apart() { [ "$fb_kind" != host ]; }

# Refuses, with exit 1, a command that needs a server on a version that has none.
fb_need_server() {
    [ "$fb_hasserver" = yes ] ||
        fb_die "${1:-this} needs a server, and Firebird $fb_version has no server binary ($fb_what): run it embedded, or with --firebird 3.0 or 4.0"
}

# True when the root of the selected version was built to the end (its stamp is written last).
fb_root_complete() { [ -n "$fb_root" ] && [ -f "$fb_root/.txclash-complete" ]; }

# Runs a command inside the selected root (or on the host), with /proc mounted while it runs
# when it was not already. The caller's trap unmounts on failure (fb_unmount).
fb_in_root() {
    if [ -z "$fb_root" ]; then
        "$@"
        return
    fi
    chroot "$fb_root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

fb_mounted=()
fb_fixedconf=0
fb_mount_proc() {
    if ! mountpoint -q "$fb_root/proc"; then
        mount -t proc proc "$fb_root/proc"
        fb_mounted+=("$fb_root/proc")
    fi
}
fb_unmount() {
    local m
    for m in "${fb_mounted[@]}"; do
        umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done
    fb_mounted=()
}

# Lists the files of the installed Firebird packages (of the root, or the host's), paths as seen
# from inside.
fb_package_files() {
    local admin=/var/lib/dpkg pkgs
    [ -n "$fb_root" ] && admin=$fb_root/var/lib/dpkg
    pkgs=$(dpkg-query --admindir="$admin" -W -f='${Package} ${db:Status-Status}\n' \
        'firebird*' 'libfbclient*' 2>/dev/null | awk '$2 == "installed" { print $1 }' || true)
    [ -n "$pkgs" ] || return 0
    # shellcheck disable=SC2086
    dpkg-query --admindir="$admin" -L $pkgs 2>/dev/null || true
}

# Finds the selected Firebird's folders from its packages and sets, as paths seen from inside the
# root (fb_host_path turns them into host paths):
#   fb_libdir   folder with plugins/, intl/ (the engine's FIREBIRD root); fb_msg firebird.msg
#   fb_confdir  folder with plugins.conf and fbtrace.conf
#   fb_secdb    the packaged security database
#   fb_server   the server binary; fb_isql the isql tool; fb_client libfbclient.so.2
#   fb_engine   the engine plugin (libEngineNN.so)
# Prints what it looked for and exits 1 when one is missing.
fb_locate() {
    if [ "$fb_kind" = wheel ]; then
        fb_locate_runtime
        return
    fi
    local files f missing=()
    files=$(fb_package_files)
    fb_engine=$(fb_pick '/plugins/libEngine[0-9]+\.so$')
    fb_libdir=''
    [ -n "$fb_engine" ] && fb_libdir=$(dirname "$(dirname "$fb_engine")")
    f=$(fb_pick '/firebird\.msg$')
    [ -z "$fb_libdir" ] && [ -n "$f" ] && fb_libdir=$(dirname "$f")
    fb_confdir=$(fb_pick '^/etc/.*/plugins\.conf$')
    [ -n "$fb_confdir" ] || fb_confdir=$(fb_pick '/plugins\.conf$')
    [ -n "$fb_confdir" ] && fb_confdir=$(dirname "$fb_confdir")
    fb_server=$(fb_pick '/sbin/firebird$')
    fb_isql=$(fb_pick '/bin/isql(-fb)?$')
    fb_client=$(fb_pick '/libfbclient\.so\.2$')
    # Debian's newer packages make /usr/sbin/firebird and isql-fb a wrapper that sets FIREBIRD to
    # the package's folder; the binaries beside the engine take ours.
    [ -n "$fb_libdir" ] && [ -x "$(fb_host_path "$fb_libdir/bin/firebird")" ] && fb_server=$fb_libdir/bin/firebird
    [ -n "$fb_libdir" ] && [ -x "$(fb_host_path "$fb_libdir/bin/isql-fb")" ] && fb_isql=$fb_libdir/bin/isql-fb
    # Debian's packages since the versions-side-by-side layout (firebird-utils' fb_wrapper:
    # trixie's 4.0, unstable's 3.0 and 4.0) take firebird.conf from the package folder only.
    fb_fixedconf=0
    [ -n "$(fb_pick '/fb_wrapper$')" ] && fb_fixedconf=1
    # The security database is made by the server package's install script, so it is not in the
    # file list: it lives in the folder fb_config names, or under /var/lib/firebird.
    fb_secdb=''
    local sdir='' cfg
    cfg=$(fb_pick '/bin/fb_config$')
    if [ -n "$cfg" ]; then
        sdir=$(fb_in_root sh "$cfg" --securedbdir 2>/dev/null || true)
    fi
    for f in "$(fb_host_path "$sdir")"/security*.fdb "$(fb_host_path /var/lib/firebird)"/*/system/security*.fdb; do
        if [ -f "$f" ]; then
            fb_secdb=${f#"$fb_root"}
            break
        fi
    done
    [ -n "$fb_engine" ] || missing+=("the engine plugin (plugins/libEngine*.so)")
    # Beside the engine, or (unstable's 3.0 next to its 4.0 client) from another package.
    fb_msg=$fb_libdir/firebird.msg
    if [ -z "$fb_libdir" ] || [ ! -f "$(fb_host_path "$fb_msg")" ]; then
        fb_msg=$(fb_pick '/firebird\.msg$')
    fi
    [ -n "$fb_msg" ] || missing+=("the message file (firebird.msg)")
    [ -n "$fb_confdir" ] || missing+=("the configuration (plugins.conf)")
    [ -n "$fb_server" ] || missing+=("the server binary (sbin/firebird)")
    [ -n "$fb_isql" ] || missing+=("isql (bin/isql-fb)")
    [ -n "$fb_client" ] || missing+=("the client library (libfbclient.so.2)")
    [ -n "$fb_secdb" ] || missing+=("the security database (security*.fdb under ${sdir:-/var/lib/firebird/*/system})")
    if [ ${#missing[@]} -gt 0 ]; then
        local where="the host's packages"
        [ -n "$fb_root" ] && where="the packages of $fb_root"
        echo "$fb_prog: cannot find Firebird ${fb_version/host/}: looked in $where (firebird*, libfbclient*) for:" >&2
        printf '  %s\n' "${missing[@]}" >&2
        if [ -n "$fb_root" ]; then
            echo "$fb_prog: run scripts/setup --firebird $fb_version first" >&2
        else
            echo "$fb_prog: run scripts/setup first" >&2
        fi
        exit 1
    fi
}

# The first of the package files that matches a pattern, or nothing (never a failure: scripts
# run with errexit and an ERR trap).
fb_pick() { grep -E "$1" <<<"$files" | head -1 || true; }

# A path inside the selected root as the host sees it.
fb_host_path() { printf '%s%s' "$fb_root" "$1"; }

# Takes "--firebird VERSION" or "--firebird=VERSION" out of the arguments: call as
#   fb_args "$@"; set -- "${fb_rest[@]}"
fb_args() {
    local v=
    fb_rest=()
    while [ $# -gt 0 ]; do
        case "$1" in
        --firebird)
            [ $# -ge 2 ] || fb_die "--firebird needs a version ($(fb_values))"
            v=$2
            shift 2
            ;;
        --firebird=*)
            v=${1#--firebird=}
            shift
            ;;
        *)
            fb_rest+=("$1")
            shift
            ;;
        esac
    done
    fb_version_list=$v
}


# Packages of a root: Firebird from Debian, and what building and testing the suite needs.
fb_root_packages() {
    echo "firebird$fb_series-server firebird$fb_series-utils firebird-dev libfbclient2" \
        "g++ cmake make libgtest-dev nlohmann-json3-dev jq gnuplot-nox e2fsprogs python3"
}

# The root's apt options: its apt follows the host's on expiry dates (a host that reads a frozen
# copy of the archive does not check them, and unstable's Release files carry one).
fb_root_aptopts() {
    local o
    for o in Acquire::Check-Valid-Until Acquire::Check-Date; do
        [ "$(apt-config dump "$o" 2>/dev/null | sed -n "s/^$o \"\(.*\)\";$/\1/p")" = false ] &&
            printf -- '-o %s=false ' "$o"
    done
}

# Installs into a complete root the packages of fb_root_packages that a root made by an older
# setup lacks.
fb_root_topup() {
    local p missing=""
    for p in $(fb_root_packages); do
        dpkg-query --admindir="$fb_root/var/lib/dpkg" -W -f='${Status}\n' "$p" 2>/dev/null |
            grep -q 'install ok installed' || missing+=" $p"
    done
    [ -n "$missing" ] || return 0
    [ "$(id -u)" -eq 0 ] || fb_die "the root $fb_root lacks$missing; run scripts/setup as root to add them"
    echo "setup: adding$missing to the root $fb_root"
    trap fb_unmount EXIT
    fb_mount_proc
    if ! fb_in_root env DEBIAN_FRONTEND=noninteractive sh -c \
        "apt-get $(fb_root_aptopts) update -q && apt-get $(fb_root_aptopts) install -y -q --no-install-recommends$missing" \
        >>"$fb_root/var/log/txclash-apt.log" 2>&1 </dev/null; then
        tail -5 "$fb_root/var/log/txclash-apt.log" >&2
        fb_die "apt-get inside the root failed (see $fb_root/var/log/txclash-apt.log)"
    fi
    fb_unmount
}

# Makes the selected root once: debootstrap (minbase), then the packages with apt-get inside it
# (debootstrap's --include does not resolve their dependencies), /proc mounted only for that,
# then the suite built there. The stamp is written last, so a root cut short is made again; a
# complete root builds the calling clone only.
fb_make_root() {
    if fb_root_complete; then
        fb_root_topup
        # The root is made once, but every clone is built in it.
        echo "setup: root $fb_root is complete"
        fb_locate
        fb_build
        return 0
    fi
    [ "$(id -u)" -eq 0 ] ||
        fb_die "making the Firebird $fb_version root needs root (debootstrap, chroot, mount): run as root"
    local mirror=http://deb.debian.org/debian
    if ! command -v debootstrap >/dev/null; then
        echo "setup: installing debootstrap"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap </dev/null >/dev/null ||
            fb_die "could not install debootstrap: it needs Debian's package mirror (network)"
    fi
    trap fb_unmount EXIT
    if [ -e "$fb_root" ]; then
        echo "setup: $fb_root is incomplete; making it again"
        local m
        for m in $(awk -v r="$fb_root/" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r); do
            umount "$m" || umount -l "$m"
        done
        rm -rf --one-file-system "$fb_root"
    fi
    mkdir -p "$fb_root"
    echo "setup: making a Debian $fb_suite root in $fb_root (a few minutes, once)"
    if ! debootstrap --variant=minbase "$fb_suite" "$fb_root" "$mirror" \
        >"$fb_root.debootstrap.log" 2>&1 </dev/null; then
        tail -5 "$fb_root.debootstrap.log" >&2
        fb_die "debootstrap failed (see $fb_root.debootstrap.log): it needs network access to $mirror"
    fi
    mv "$fb_root.debootstrap.log" "$fb_root/var/log/txclash-debootstrap.log"
    # Package scripts must not start services inside the root.
    printf '#!/bin/sh\nexit 101\n' >"$fb_root/usr/sbin/policy-rc.d"
    chmod 755 "$fb_root/usr/sbin/policy-rc.d"
    fb_mount_proc
    echo "setup: installing $(fb_root_packages) in the root"
    if ! fb_in_root env DEBIAN_FRONTEND=noninteractive sh -c \
        "apt-get $(fb_root_aptopts) update -q && apt-get $(fb_root_aptopts) install -y -q --no-install-recommends $(fb_root_packages)" \
        >"$fb_root/var/log/txclash-apt.log" 2>&1 </dev/null; then
        tail -5 "$fb_root/var/log/txclash-apt.log" >&2
        fb_die "apt-get inside the root failed (see $fb_root/var/log/txclash-apt.log)"
    fi
    fb_unmount
    # minbase has no hosts file; the server and clients look up localhost.
    [ -e "$fb_root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$fb_root/etc/hosts"
    fb_locate
    date -u +%FT%TZ >"$fb_root/.txclash-complete"
    echo "setup: root $fb_root is complete ($(fb_packaged_version))"
    fb_build
}

# The version of the root's (or host's) server package.
fb_packaged_version() {
    if [ "$fb_kind" = wheel ]; then
        echo "firebird-embedded $fb_wheel"
        return
    fi
    local admin=/var/lib/dpkg
    [ -n "$fb_root" ] && admin=$fb_root/var/lib/dpkg
    dpkg-query --admindir="$admin" -W -f='${Version}\n' "firebird*-server-core" 2>/dev/null |
        grep . | head -1 || true
}

# Where the suite is built for the selected Firebird: the usual build folder for the host's,
# a folder inside it for a root's (built there, with the root's compiler and libraries).
fb_build_dir() {
    local b=${BUILD_DIR:-build}
    if fb_apart; then
        echo "$b/firebird-${fb_version//:/-}"
    else
        echo "$b"
    fi
}

# Runs a command with the selected Firebird: on the host, or inside its root through chroot in a
# mount namespace of its own where this clone (and each folder in fb_binds) is shown at the same
# path and /proc is mounted (scripts/lib/rootview; folders the root lacks are made in a tmpfs of
# the namespace, never in the root). The namespace ends with the command, so nothing stays
# mounted or made even when it is killed. Without a root the command runs as it is.
fb_binds=()
# Pairs of a host folder and a folder of the root laid under it (rootview --overlay): what the
# command writes there lands in the host folder, never in the cached root.
fb_overlays=()
fb_command() {
    fb_cmd=("$@")
    if [ "$fb_kind" = wheel ]; then
        fb_runtime_env
        fb_cmd=(env "FIREBIRD=$FIREBIRD" "FIREBIRD_LOCK=$FIREBIRD_LOCK" "$@")
        return 0
    fi
    local overlay=0
    [ "$fb_fixedconf" = 1 ] && [ -n "${FIREBIRD:-}" ] && [ -f "$FIREBIRD/firebird.conf" ] && overlay=1
    [ -n "$fb_root" ] || [ $overlay = 1 ] || return 0
    local d view=() top n target
    if [ -n "$fb_root" ]; then
        top=$(git rev-parse --show-toplevel 2>/dev/null || pwd)
        for d in "$top" ${fb_binds[@]+"${fb_binds[@]}"}; do
            view+=(--bind "$d")
        done
        for ((n = 0; n < ${#fb_overlays[@]}; n += 2)); do
            view+=(--overlay "${fb_overlays[n]}" "${fb_overlays[n + 1]}")
        done
    fi
    # This Firebird reads its configuration from its package's folder whatever FIREBIRD says,
    # and loads no plugin through a FIREBIRD root of links: a private root's configuration is
    # laid over the packaged one, in this namespace only, and FIREBIRD names the packaged folder.
    if [ $overlay = 1 ]; then
        local src
        for n in firebird.conf databases.conf; do
            [ -f "$FIREBIRD/$n" ] || continue
            target=$(fb_in_root readlink -f "$fb_libdir/$n")
            src=$FIREBIRD/$n
            # Our settings over the packaged ones: the packaged file's other settings stay
            # (unstable's 3.0 beside a 4.0 client library needs its Providers line); its
            # include of the packaged port is left out.
            if [ $n = firebird.conf ]; then
                src=$FIREBIRD/.firebird.conf.laid
                awk -F'=' 'NR == FNR { if ($0 ~ /^[[:space:]]*[A-Za-z]+[[:space:]]*=/) { k = $1; gsub(/[[:space:]]/, "", k); ours[k] = 1 }; next }
                    /^[[:space:]]*[A-Za-z]+[[:space:]]*=/ { k = $1; gsub(/[[:space:]]/, "", k); if (!(k in ours)) print }' \
                    "$FIREBIRD/$n" "$fb_root$target" >"$src"
                cat "$FIREBIRD/$n" >>"$src"
            fi
            view+=(--file "$src" "$target")
        done
        # FIREBIRD names the package's folder, as Debian's fb_wrapper sets it: unstable's 4.0
        # client beside its 3.0 engine finds that engine's Providers line only there.
        fb_cmd=(env FIREBIRD="$fb_libdir" "$@")
    fi
    # Inside a root (a chroot whose / is no mount point) the namespace we run in is already
    # private, and unshare cannot change the propagation of /.
    local prop=private
    mountpoint -q / || prop=unchanged
    fb_cmd=(unshare --mount --propagation "$prop" -- "$fb_lib/rootview" "$fb_root"
        ${view[@]+"${view[@]}"} -- "${fb_cmd[@]}")
}
fb_run() {
    fb_command "$@"
    "${fb_cmd[@]}"
}
# The same in place of the calling (sub)shell: "fb_exec CMD &" leaves the command's PID in $!.
fb_exec() {
    fb_command "$@"
    exec "${fb_cmd[@]}"
}

# Builds this clone for the selected Firebird (inside its root when it has one).
fb_build() {
    local b
    b=$(fb_build_dir)
    if [ "$fb_kind" = wheel ]; then
        fb_build_runtime "$b"
        return
    fi
    if [ -z "$fb_root" ]; then
        return 0
    fi
    fb_root_complete || fb_die "the Firebird $fb_version root is not ready: run scripts/setup --firebird $fb_version"
    echo "$fb_prog: building in $b inside $fb_root"
    mkdir -p "$b"
    if ! fb_run sh -c "cmake -S . -B '$b' -DCMAKE_BUILD_TYPE=RelWithDebInfo \${CMAKE_ARGS:-} >/dev/null &&
        cmake --build '$b' -j $(nproc)" >"$b/build.log" 2>&1; then
        tail -20 "$b/build.log" >&2
        fb_die "building inside the root failed (see $b/build.log)"
    fi
}

# Makes DIR a private FIREBIRD root for the selected Firebird: links to its libraries, plugins,
# message file and character sets, and copies of plugins.conf and fbtrace.conf; the caller writes
# DIR/firebird.conf. Paths are those seen from inside the root.
fb_private_root() {
    local dir=$1 f n
    mkdir -p "$dir"
    if [ "$fb_kind" = wheel ]; then
        fb_runtime_root "$dir"
        return
    fi
    for f in "$(fb_host_path "$fb_libdir")"/*; do
        n=$(basename "$f")
        case $n in
        *.conf | fb_guard | security*.fdb | *.log) continue ;;
        esac
        ln -sfn "$fb_libdir/$n" "$dir/$n"
    done
    ln -sfn "$fb_msg" "$dir/firebird.msg"
    for n in plugins.conf fbtrace.conf; do
        f=$(fb_host_path "$fb_confdir")/$n
        [ -e "$f" ] && cp -L "$f" "$dir/$n"
    done
    return 0
}

fb_prog=$(basename "$0")
fb_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=runtime.sh
. "$fb_lib/runtime.sh"
