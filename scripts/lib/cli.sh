# shellcheck shell=bash
# The command-line convention of every script, as the programs keep it.
#   cli_standard NAME "$@"   --help (or -h) prints the script's usage (its function usage, to
#                            standard output) and --version the suite's version; both exit 0
#                            before anything is done
#   cli_refuse NAME TEXT     one line saying what is wrong and what to type; exit 1
# Ctrl-C, SIGTERM and SIGHUP: a terminal's Ctrl-C reaches the script alone (sig_run starts each
# program in a session of its own); the script passes the signal on to the program it runs, once,
# waits for it to stop and goes on to write what it has; a second signal ends the script at once,
# the running program killed.
#   sig_trap NAME            takes the three signals
#   sig_run LIMIT CMD...     runs CMD under a time limit of LIMIT seconds (0: none) and waits;
#                            its status in sig_rc (124 or 137 at the limit)
#   sig_stop                 the first signal's number, 0 while none came
#   sig_command SETTING... -- CMD...   the command with those settings (VAR=VALUE) as
#                            firebird.sh's fb_command runs it, into the array sig_cmd
cli_src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

cli_version() {
    sed -n 's/^project(txclash VERSION \([0-9.]*\).*/\1/p' "$cli_src/CMakeLists.txt"
}

cli_standard() {
    local name=$1 a
    shift
    for a in "$@"; do
        case $a in
        -h | --help) usage; exit 0 ;;
        --version) echo "$name $(cli_version)"; exit 0 ;;
        esac
    done
}

cli_refuse() {
    echo "$1: $2" >&2
    exit 1
}

sig_stop=0
sig_child=
sig_name=script
sig_trap() {
    sig_name=$1
    # The script's own standard error: a trap runs with the redirections of the command it ends.
    exec {sig_err}>&2
    trap 'sig_got 2' INT
    trap 'sig_got 15' TERM
    trap 'sig_got 1' HUP
}

# Until a script has anything to write: a signal ends it at once, saying so.
sig_early() {
    trap "echo \"$1: INTERRUPTED by SIGINT before the first run; exit 130\" >&2; exit 130" INT
    trap "echo \"$1: INTERRUPTED by SIGTERM before the first run; exit 143\" >&2; exit 143" TERM
    trap "echo \"$1: INTERRUPTED by SIGHUP before the first run; exit 129\" >&2; exit 129" HUP
}

sig_signame() { case $1 in 1) echo SIGHUP ;; 2) echo SIGINT ;; 15) echo SIGTERM ;; *) echo "signal $1" ;; esac; }
# The same into sig_sn, for traps: bash can fail to parse a case inside a command substitution
# that a trap runs while the script is itself inside one ("unexpected EOF while looking for
# matching `)'").
sig_setname() {
    case $1 in
    1) sig_sn=SIGHUP ;;
    2) sig_sn=SIGINT ;;
    15) sig_sn=SIGTERM ;;
    *) sig_sn="signal $1" ;;
    esac
}

sig_got() {
    if [ "$sig_stop" != 0 ]; then
        if [ -n "$sig_child" ]; then
            kill -KILL -- "-$sig_child" 2>/dev/null || kill -KILL "$sig_child" 2>/dev/null || true
        fi
        ! declare -F progress_stop >/dev/null || progress_stop
        sig_setname "$1"
        echo "$sig_name: INTERRUPTED at once by a second $sig_sn; exit $((128 + sig_stop))" >&"$sig_err"
        exit $((128 + sig_stop))
    fi
    sig_stop=$1
    sig_setname "$1"
    echo "$sig_name: $sig_sn: stopping" >&"$sig_err"
    if [ -n "$sig_child" ]; then
        sig_passed=1
        sig_pass "$1"
    fi
}

# The signal goes to the processes of the run's session that started none of their own: the
# program at work. The wrappers around it (timeout, time, env, the root's view) pass its exit
# status on; timeout itself would pass a second signal.
sig_pass() {
    local p pids
    pids=$(ps -o pid= -s "$sig_child" 2>/dev/null) || true
    for p in $pids; do
        pgrep -P "$p" >/dev/null || kill -"$1" "$p" 2>/dev/null || true
    done
}

sig_command() {
    local f settings=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        settings+=("$1")
        shift
    done
    shift
    f=$(mktemp)
    # The settings are in force when fb_command lays a private configuration over a root's (it
    # names the packaged folder in FIREBIRD then, inside, after ours).
    (
        [ ${#settings[@]} = 0 ] || export "${settings[@]}"
        fb_command "$@"
        printf '%s\0' ${settings[@]+env "${settings[@]}"} "${fb_cmd[@]}"
    ) >"$f"
    sig_cmd=()
    mapfile -d '' -t sig_cmd <"$f"
    rm -f "$f"
}

sig_run() {
    local limit=$1
    shift
    # In a session of its own, a terminal's Ctrl-C reaches the command only through the script.
    env --default-signal=INT,QUIT setsid timeout --foreground -k 10 "$limit" "$@" &
    sig_child=$!
    sig_passed=0
    # A signal taken before the child was known is passed on now.
    if [ "$sig_stop" != 0 ] && [ "$sig_passed" = 0 ]; then
        sleep 0.2
        sig_pass "$sig_stop"
    fi
    # A trapped signal ends a wait early: wait again until the command has ended.
    while ! wait "$sig_child" && kill -0 "$sig_child" 2>/dev/null; do :; done
    sig_rc=0
    wait "$sig_child" || sig_rc=$?
    sig_child=
}

# For a script that runs tools (apt-get, cmake, ctest) rather than one program at a time: runs
# the script again in a session of its own and waits for it, passing each signal to that whole
# session, as a terminal passes Ctrl-C to a foreground job; a SIGTERM to the script's PID stops
# everything it started, and a second signal kills it all at once. Call as cli_supervise "$@",
# after cli_standard; scripts it runs stay in its session.
cli_supervise() {
    [ -z "${TXCLASH_SUPERVISED:-}" ] || return 0
    local script
    script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
    # A background job of a script starts with SIGINT ignored, which its bash could not undo.
    TXCLASH_SUPERVISED=1 env --default-signal=INT,QUIT setsid "$script" "$@" &
    cli_child=$!
    cli_signals=0
    cli_pass() {
        cli_signals=$((cli_signals + 1))
        if [ $cli_signals = 1 ]; then
            kill -"$1" -- "-$cli_child" 2>/dev/null || true
        else
            kill -KILL -- "-$cli_child" 2>/dev/null || true
        fi
    }
    trap 'cli_pass INT' INT
    trap 'cli_pass TERM' TERM
    trap 'cli_pass HUP' HUP
    while ! wait "$cli_child" && kill -0 "$cli_child" 2>/dev/null; do :; done
    local rc=0
    wait "$cli_child" || rc=$?
    # What the session left running (a build's compiler, say) ends with it.
    kill -KILL -- "-$cli_child" 2>/dev/null || true
    exit $rc
}

# A usage made of a synopsis and the script's opening comment.
cli_comment_usage() {
    echo "Usage: $1"
    echo
    sed -n '2,/^[^#]/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
}
