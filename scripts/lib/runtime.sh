# Sourced by scripts/lib/firebird.sh: upstream's Firebird from PyPI's firebird-embedded wheels
# (the rows of kind "wheel" in versions.txt). The wheel's runtime folder is laid out once under
# the cache as Firebird's own tarballs are (libraries in lib/, beside plugins/: their run path is
# $ORIGIN/../lib) and read in place: every run names a private root of its own in FIREBIRD and a
# private lock folder in FIREBIRD_LOCK, so the cached runtime is never written.
# shellcheck shell=bash disable=SC2154  # fb_version, fb_series, fb_wheel ...: set by fb_select

fb_runtime_complete() { [ -n "$fb_runtime" ] && [ -f "$fb_runtime/.txclash-complete" ]; }

# The host packages a wheel's libraries need from Debian 12 (ICU is loaded at run time;
# 3.0.14's client links libncurses.so.5), and pip to fetch the wheel.
fb_runtime_packages() {
    echo "libtommath1 libicu72 libstdc++6 python3-pip"
    [ "$fb_series" != 3.0 ] || echo "libncurses5"
}

# Makes the selected wheel's runtime once: the wheel fetched with pip (no Python import), its
# checksum checked against the version table, the runtime unpacked beside a record of both; the
# stamp is written last, so a runtime cut short is made again. Then builds this clone for it.
fb_make_runtime() {
    if fb_runtime_complete; then
        echo "setup: runtime $fb_runtime is complete ($(cat "$fb_runtime/.txclash-wheel"))"
        fb_locate
        fb_build
        return 0
    fi
    local cache p missing=()
    cache=$(dirname "$fb_runtime")
    for p in $(fb_runtime_packages); do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        [ "$(id -u)" -eq 0 ] || fb_die "Firebird $fb_version needs ${missing[*]}: run scripts/setup --firebird $fb_version as root"
        echo "setup: installing ${missing[*]}"
        { DEBIAN_FRONTEND=noninteractive apt-get update -q &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"; } </dev/null >/dev/null ||
            fb_die "could not install ${missing[*]}"
    fi
    mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ] ||
        fb_die "cannot write the runtime cache $cache: run as root, or name another folder in TXCLASH_RUNTIME_CACHE"
    local pip=(python3 -m pip)
    "${pip[@]}" --version >/dev/null 2>&1 || pip=(pip3)
    "${pip[@]}" --version >/dev/null 2>&1 || fb_die "pip is missing: install python3-pip (scripts/setup python3-pip)"
    local tmp
    tmp=$(mktemp -d "$cache/.firebird-$fb_wheel.XXXXXX")
    # shellcheck disable=SC2064  # the folder is this call's
    trap "rm -rf '$tmp'" EXIT
    echo "setup: fetching firebird-embedded $fb_wheel with pip"
    if ! "${pip[@]}" download --quiet --no-deps --only-binary :all: --dest "$tmp/wheel" \
        "firebird-embedded==$fb_wheel" >"$tmp/pip.log" 2>&1 </dev/null; then
        tail -5 "$tmp/pip.log" >&2
        fb_die "pip could not fetch firebird-embedded $fb_wheel: it needs PyPI (or its cache)"
    fi
    local whl sum
    whl=$(find "$tmp/wheel" -name "firebird_embedded-$fb_wheel-*.whl" | head -1)
    [ -n "$whl" ] || fb_die "pip fetched no firebird-embedded $fb_wheel wheel"
    sum=$(sha256sum "$whl" | cut -d' ' -f1)
    [ "$sum" = "$fb_sha256" ] ||
        fb_die "$(basename "$whl") has sha256 $sum, not $fb_sha256 as scripts/lib/versions.txt records: refused"
    python3 - "$whl" "$tmp/runtime" <<'PY' || fb_die "could not unpack $(basename "$whl")"
import os, stat, sys, zipfile
prefix = "firebird/embedded/runtime/"
with zipfile.ZipFile(sys.argv[1]) as z:
    names = [n for n in z.namelist() if n.startswith(prefix) and not n.endswith("/")]
    if not names:
        sys.exit("no " + prefix + " in the wheel")
    for n in names:
        out = os.path.join(sys.argv[2], n[len(prefix):])
        os.makedirs(os.path.dirname(out), exist_ok=True)
        with z.open(n) as src, open(out, "wb") as dst:
            dst.write(src.read())
        mode = z.getinfo(n).external_attr >> 16
        os.chmod(out, (mode & 0o777) or 0o644)
PY
    local rt=$tmp/runtime f
    mkdir -p "$rt/lib"
    for f in "$rt"/lib*.so*; do
        [ -e "$f" ] && mv "$f" "$rt/lib/"
    done
    # The empty log would be written by an engine pointed at the cache: the runs' logs go to
    # their private roots.
    rm -f "$rt/firebird.log"
    # 3.0.14 and 4.0.7 link libtommath.so.0, which Debian 12 lacks; its libtommath.so.1 has every
    # function they call.
    if readelf -d "$rt/lib/libfbclient.so.2" | grep -q 'libtommath.so.0' &&
        ! ldconfig -p | grep -q 'libtommath.so.0 '; then
        ln -s "$(ldconfig -p | awk '/libtommath.so.1 .*x86-64/ { print $NF; exit }')" "$rt/lib/libtommath.so.0"
    fi
    [ -f "$rt/lib/libfbclient.so.2" ] && ls "$rt"/plugins/libEngine*.so >/dev/null 2>&1 && [ -f "$rt/firebird.msg" ] ||
        fb_die "the runtime of firebird-embedded $fb_wheel lacks libfbclient.so.2, plugins/libEngine*.so or firebird.msg"
    # The suite's settings; a run's private root starts from these.
    cat >"$rt/firebird.conf" <<'CONF'
# txclash: look for deadlocks after 1 s instead of 10 (some case pairs deadlock all the time).
DeadlockTimeout = 1
CONF
    echo "firebird-embedded $fb_wheel sha256 $sum" >"$rt/.txclash-wheel"
    date -u +%FT%TZ >"$rt/.txclash-complete"
    rm -rf "$fb_runtime"
    mv "$rt" "$fb_runtime"
    rm -rf "$tmp"
    trap - EXIT
    echo "setup: runtime $fb_runtime is complete (firebird-embedded $fb_wheel, sha256 $sum)"
    fb_locate
    fb_build
}

# Sets the folders of fb_locate from the cached runtime; no server, isql or security database.
fb_locate_runtime() {
    fb_runtime_complete ||
        fb_die "the Firebird $fb_version runtime ($fb_runtime) is not made: run scripts/setup --firebird $fb_version first"
    fb_libdir=$fb_runtime fb_confdir=$fb_runtime fb_msg=$fb_runtime/firebird.msg
    fb_client=$fb_runtime/lib/libfbclient.so.2
    fb_engine=$(find "$fb_runtime/plugins" -maxdepth 1 -name 'libEngine*.so' | head -1)
    fb_server='' fb_isql='' fb_secdb='' fb_fixedconf=0
}

# Builds this clone on the host against the runtime's client library (the host's ibase.h: the
# wheels carry no header); the programs' run path names the runtime's lib/.
fb_build_runtime() {
    local b=$1
    echo "$fb_prog: building in $b against $fb_client"
    mkdir -p "$b"
    if ! { cmake -S . -B "$b" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DFB_LIBRARY=$fb_client" \
        ${CMAKE_ARGS:-} >/dev/null && cmake --build "$b" -j "$(nproc)"; } >"$b/build.log" 2>&1; then
        tail -20 "$b/build.log" >&2
        fb_die "building for Firebird $fb_version failed (see $b/build.log)"
    fi
}

# Makes DIR a private FIREBIRD root for the runtime: links to its folders and message file, the
# runtime's firebird.conf copied (the caller may write its own), and a plugins.conf that names
# every plugin by its real path (3.0.14's and 4.0.7's clients load no plugin through a link).
fb_runtime_root() {
    local dir=$1 f n
    for f in "$fb_runtime"/*; do
        n=$(basename "$f")
        case $n in
        *.conf | *.log) continue ;;
        esac
        ln -sfn "$f" "$dir/$n"
    done
    cp "$fb_runtime/firebird.conf" "$dir/firebird.conf"
    sed "s|\$(dir_plugins)|$fb_runtime/plugins|g" "$fb_runtime/plugins.conf" >"$dir/plugins.conf"
    for f in "$fb_runtime"/plugins/lib*.so; do
        n=$(basename "$f" .so)
        n=${n#lib}
        grep -q "^Plugin = $n\$\|^Plugin = $n " "$dir/plugins.conf" ||
            printf 'Plugin = %s {\n\tModule = %s\n}\n' "$n" "${f%.so}" >>"$dir/plugins.conf"
    done
}

# FIREBIRD and FIREBIRD_LOCK for a run on the runtime: the caller's private root when it made
# one, else a private root of this user's (made once); the lock folder likewise, never the
# host's /tmp/firebird (another version's lock files).
fb_runtime_env() {
    local mine=${TMPDIR:-/tmp}/txclash-$(id -u)/firebird-${fb_wheel%.*}
    if [ -z "${FIREBIRD:-}" ] || [ "$FIREBIRD" = "$fb_runtime" ]; then
        if [ ! -f "$mine/root/plugins.conf" ] || [ "$(readlink "$mine/root/plugins")" != "$fb_runtime/plugins" ]; then
            local tmp
            mkdir -p "$mine"
            tmp=$(mktemp -d "$mine/.root.XXXXXX")
            fb_runtime_root "$tmp"
            rm -rf "$mine/root"
            mv -T "$tmp" "$mine/root" 2>/dev/null || rm -rf "$tmp"
        fi
        FIREBIRD=$mine/root
    fi
    if [ -z "${FIREBIRD_LOCK:-}" ]; then
        FIREBIRD_LOCK=$mine/lock
        mkdir -p "$FIREBIRD_LOCK"
    fi
}
