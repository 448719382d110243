#!/usr/bin/env bash
# greeter as the service of a container: PID 1 of a private PID namespace is Debian's static tini,
# greeter its child. SIGTERM to that init ends greeter at once. Without the init, greeter itself
# is PID 1, and the kernel drops the SIGTERM (PID 1 has no handler for it): that is why the image
# runs tini. Last, the image's own layout: an empty root holding /tini and /greeter, a numeric
# non-root user.
# Usage: pid1_test.sh STATIC_BINARY
source "$(dirname "$0")/lib.sh"
need curl chroot
tini=/usr/bin/tini-static
[ -x "$tini" ] || skip "Debian's tini is not installed (it ships $tini)"
binary="$1"
enter_netns "$@"
begin_test

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# child_of PID: the one child of a process.
child_of() {
    local tries=500 children
    while [ $tries -gt 0 ]; do
        children="$(cat "/proc/$1/task/$1/children" 2>/dev/null || true)"
        [ -n "$children" ] && { echo "${children%% *}"; return 0; }
        sleep 0.01
        tries=$((tries - 1))
    done
    return 1
}
# ns_pid PID: the process's pid inside its own PID namespace.
ns_pid() { awk '/^NSpid:/ {print $NF}' "/proc/$1/status"; }
# ends_within PID MS: true when the process has exited within MS milliseconds.
ends_within() {
    local deadline=$(($(now_ms) + $2))
    while [ "$(now_ms)" -lt $deadline ]; do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.005
    done
    return 1
}
greeting() { curl -sS --max-time 5 "http://127.0.0.1:8080/$1"; }

# 1. tini as PID 1, greeter its child.
unshare --pid --fork --mount-proc "$tini" -- "$binary" </dev/null >"$WORK/out" 2>"$WORK/err" &
holder=$!
GREETER_PIDS+=($holder)
init="$(child_of $holder)" || fail "no init process started"
GREETER_PIDS=("$init" "${GREETER_PIDS[@]}")
child="$(child_of "$init")" || fail "tini started no child"
wait_for_port 8080 || fail "greeter under tini did not listen: $(cat "$WORK/err")"
expect_eq "init pid in its namespace" 1 "$(ns_pid "$init")"
expect_eq "greeter pid in the namespace" 2 "$(ns_pid "$child")"
body="$(greeting under/tini)"
expect_eq "greeter under tini" 'Hello, "/under/tini"' "$body"
start=$(now_ms)
kill -TERM "$init"
ends_within "$child" 1000 || fail "greeter still runs 1 s after SIGTERM to tini"
ends_within "$init" 1000 || fail "tini still runs 1 s after SIGTERM"
elapsed=$(($(now_ms) - start))
status=0
wait $holder || status=$?
GREETER_PIDS=()
expect_eq "exit status (128 + SIGTERM, passed on by tini)" 143 $status
saw pid1 "tini (pid 1) -> greeter (pid 2) answered $body;" \
    "SIGTERM to tini ended both in $elapsed ms, exit status $status"

# 2. No init: greeter is PID 1, and SIGTERM from outside does nothing.
unshare --pid --fork --mount-proc "$binary" </dev/null >"$WORK/out" 2>"$WORK/err" &
holder=$!
GREETER_PIDS+=($holder)
init="$(child_of $holder)" || fail "greeter did not start"
GREETER_PIDS=("$init" "${GREETER_PIDS[@]}")
wait_for_port 8080 || fail "greeter as PID 1 did not listen: $(cat "$WORK/err")"
expect_eq "greeter pid in its namespace" 1 "$(ns_pid "$init")"
kill -TERM "$init"
ends_within "$init" 1000 && fail "greeter as PID 1 ended on SIGTERM: then the image would need no init"
expect_eq "still serving after SIGTERM" 'Hello, "/still/here"' "$(greeting still/here)"
saw pid1 "greeter alone as pid 1: SIGTERM ignored by the kernel, still answers 1 s later: $(greeting still/here)"
stop_greeters
wait_port_free || fail "port 8080 still taken after the PID 1 greeter was killed"

# 3. The image: an empty root with /tini and /greeter, user 65532:65532, tini PID 1.
if [ "$(id -u)" -ne 0 ]; then
    echo "note: image layout case skipped: switching to user 65532 needs real root"
else
    root="$WORK/root"
    mkdir "$root"
    unshare --pid --fork --mount --propagation private -- bash -c '
        mount -t tmpfs -o size=16m,mode=0755 tmpfs "$1" && cp "$2" "$1/tini" && cp "$3" "$1/greeter" &&
            exec chroot --userspec=65532:65532 "$1" /tini -- /greeter' image "$root" "$tini" "$binary" \
        </dev/null >"$WORK/out" 2>"$WORK/err" &
    holder=$!
    GREETER_PIDS+=($holder)
    init="$(child_of $holder)" || fail "no init process started"
    GREETER_PIDS=("$init" "${GREETER_PIDS[@]}")
    wait_for_port 8080 || fail "the image's greeter did not listen: $(cat "$WORK/err")"
    child="$(child_of "$init")" || fail "tini started no child"
    expect_eq "image init" "1 /tini" "$(ns_pid "$init") $(tr '\0' ' ' <"/proc/$init/cmdline" | awk '{print $1}')"
    expect_eq "image user" "65532" "$(awk '/^Uid:/ {print $2}' "/proc/$child/status")"
    expect_eq "image root" "/greeter /tini" "$(ls -d "/proc/$child/root"/* | sed "s|/proc/$child/root||" | paste -sd ' ')"
    body="$(greeting in/the/image)"
    expect_eq "greeting from the image" 'Hello, "/in/the/image"' "$body"
    start=$(now_ms)
    kill -TERM "$init"
    ends_within "$init" 1000 || fail "the image's init still runs 1 s after SIGTERM"
    elapsed=$(($(now_ms) - start))
    status=0
    wait $holder || status=$?
    GREETER_PIDS=()
    expect_eq "image exit status" 143 $status
    saw pid1 "image layout (root holds /greeter /tini, uid 65532, tini pid 1) -> $body; SIGTERM ended it in $elapsed ms"
fi
echo "PASS: PID 1 under tini"
