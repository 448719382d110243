# Shared helpers of the interop tests (bash). Each test is its own process: it re-runs itself in a
# private network namespace, starts the real binary there on port 8080, drives one client
# against 127.0.0.1 and states what that client saw. Exit 0 passes, 1 fails, 77 skips.

set -euo pipefail

skip() {
    echo "SKIP: $*"
    exit 77
}

fail() {
    echo "FAIL: $*"
    exit 1
}

# saw CLIENT TEXT: one line of the report of what a client received.
saw() {
    local client="$1"
    shift
    printf '%s saw: %s\n' "$client" "$*"
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
    [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

# expect_has WHAT NEEDLE HAYSTACK
expect_has() {
    case "$3" in
    *"$2"*) ;;
    *) fail "$1: [$2] not found in [$3]" ;;
    esac
}

need() {
    local cmd
    for cmd in "$@"; do
        command -v "$cmd" >/dev/null 2>&1 || skip "$cmd is not installed (install-clients installs it as root)"
    done
}

need_root() {
    [ "$(id -u)" -eq 0 ] || skip "needs root: $*"
}

# Re-runs the calling script in a private network namespace with loopback up; a no-op inside one.
# As root that is a plain network namespace; otherwise a user namespace that maps us to root.
# UNSHARE_EXTRA may name more namespaces to enter with it (--mount).
UNSHARE_EXTRA=()
enter_netns() {
    if [ "${GREETER_INTEROP_NETNS:-}" = "$$" ]; then
        ip link set lo up || fail "cannot bring loopback up in the private network namespace"
        return 0
    fi
    local flags=(--net "${UNSHARE_EXTRA[@]}")
    [ "$(id -u)" -eq 0 ] || flags=(--user --map-root-user "${flags[@]}")
    unshare "${flags[@]}" true 2>/dev/null || skip "no private network namespace (needs root or user namespaces)"
    # exec keeps the pid, so the child recognises itself by GREETER_INTEROP_NETNS.
    GREETER_INTEROP_NETNS=$$ exec unshare "${flags[@]}" -- "$BASH" "$0" "$@"
}

# wait_for_port [PORT [ADDRESS [SECONDS]]]: true once a TCP connect succeeds (one try for 0 s).
wait_for_port() {
    local port="${1:-8080}" address="${2:-127.0.0.1}" tries=$((${3:-10} * 100))
    while true; do
        (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null && return 0
        tries=$((tries - 1))
        [ $tries -gt 0 ] || return 1
        sleep 0.01
    done
}

# wait_port_free [PORT [ADDRESS]]: true once nothing accepts there any more (within 5 s).
wait_port_free() {
    local tries=500
    while wait_for_port "${1:-8080}" "${2:-127.0.0.1}" 0; do
        tries=$((tries - 1))
        [ $tries -gt 0 ] || return 1
        sleep 0.01
    done
}

GREETER_PIDS=()
stop_greeters() {
    local pid
    for pid in "${GREETER_PIDS[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    GREETER_PIDS=()
}

# start_greeter BINARY: runs it in the background on port 8080 and waits until it accepts.
start_greeter() {
    "$1" </dev/null >"$WORK/greeter.out" 2>"$WORK/greeter.err" &
    GREETER_PIDS+=($!)
    wait_for_port 8080 || fail "$1 did not start listening on port 8080: $(cat "$WORK/greeter.err")"
}

# begin_test: a scratch directory $WORK for this test. At exit the greeters it started are killed,
# then the at_exit commands run, last registered first. Call it after enter_netns (which replaces
# the process).
CLEANUPS=()
at_exit() {
    CLEANUPS+=("$*")
}
run_cleanups() {
    local i
    stop_greeters
    for ((i = ${#CLEANUPS[@]} - 1; i >= 0; i--)); do
        eval "${CLEANUPS[i]}" || true
    done
}
begin_test() {
    WORK="$(mktemp -d "${TMPDIR:-/tmp}/greeter-interop.XXXXXX")"
    # Never into a file system mounted below it (a test's copy of the root, its /proc): a test
    # unmounts what it mounted, and what it left mounted stays.
    at_exit 'rm -rf --one-file-system "$WORK"'
    trap run_cleanups EXIT
    # A test stopped from outside (ctest's time-out, ^C) still cleans up.
    trap 'exit 143' TERM
    trap 'exit 130' INT
}

# load_packages BUILD_DIR: the packages that package_build.sh built for this run. CURRENT_DEB and
# DBGSYM_DEB (greeter and greeter-dbgsym of this tree), CHANGES (their .changes), PREVIOUS_DEB (the
# previous version's greeter, empty when there is none, PREVIOUS_NONE then says why).
load_packages() {
    local dir="$1/package"
    # The first existing path of a pattern's matches (none: empty).
    first() {
        local f
        for f in "$@"; do [ -e "$f" ] && echo "$f" && return; done
        return 0
    }
    CURRENT_DEB="$(first "$dir"/current/greeter_*.deb)"
    [ -n "$CURRENT_DEB" ] || skip "the package was not built (see the test interop_package_build)"
    DBGSYM_DEB="$(first "$dir"/current/greeter-dbgsym_*.deb)"
    CHANGES="$(first "$dir"/current/greeter_*.changes)"
    [ -n "$DBGSYM_DEB" ] && [ -n "$CHANGES" ] || fail "$dir/current has greeter's .deb but not greeter-dbgsym's or the .changes"
    PREVIOUS_DEB="$(first "$dir"/previous/greeter_*.deb)"
    PREVIOUS_NONE="$(cat "$dir/previous/none" 2>/dev/null || true)"
}
