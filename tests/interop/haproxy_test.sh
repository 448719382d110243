#!/usr/bin/env bash
# Scale-out behind HAProxy, with deploy/haproxy.cfg: three greeter instances, each in a network
# namespace of its own on its own port 8080, joined by a bridge in the balancer's namespace. Every
# instance answers through the balancer, which logs each request in its HTTP format; a client that
# never finishes its request and one that keeps an idle connection are cut off at the configured
# timeouts; once the health check has marked a stopped instance down, no request is lost; and the
# throughput with one, two and three instances behind it.
# Usage: haproxy_test.sh BINARY CONFIG
source "$(dirname "$0")/lib.sh"
need_root "it makes network namespaces with ip netns"
need ip haproxy ab curl taskset
binary="$1"
template="$2"
begin_test

# Namespaces and addresses exist only for this run: nothing is routed outside them.
tag="greeter-interop-$$"
lb="$tag-lb"
net=10.77.0
instances=(1 2 3)
in_lb() { ip netns exec "$lb" "$@"; }
cleanup_namespaces() {
    local ns
    for ns in "$lb" "$tag-1" "$tag-2" "$tag-3"; do
        ip netns del "$ns" 2>/dev/null || true
    done
}
at_exit cleanup_namespaces

ip netns add "$lb"
in_lb ip link set lo up
in_lb ip link add br0 type bridge
in_lb ip addr add "$net.1/24" dev br0
in_lb ip link set br0 up
for i in "${instances[@]}"; do
    ns="$tag-$i"
    ip netns add "$ns"
    in_lb ip link add "veth$i" type veth peer name eth0 netns "$ns"
    in_lb ip link set "veth$i" master br0 up
    ip -n "$ns" addr add "$net.1$i/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" link set lo up
done

# Each instance is pinned to a CPU of its own, as if each had a small machine to itself.
cpus=$(nproc)
declare -A instancePid
start_instance() {
    ip netns exec "$tag-$1" taskset -c $(($1 % cpus)) "$binary" </dev/null >/dev/null 2>"$WORK/greeter$1.err" &
    instancePid[$1]=$!
    GREETER_PIDS+=($!)
}
for i in "${instances[@]}"; do
    start_instance "$i"
    in_lb bash -c "$(declare -f wait_for_port); wait_for_port 8080 $net.1$i" ||
        fail "instance $i did not listen: $(cat "$WORK/greeter$i.err")"
done

# The shipped configuration, with the test's addresses, the first N servers, and the balancer
# listening on its loopback port 8080.
configure() {
    sed -e "s/^\( *bind\) :80$/\1 127.0.0.1:8080/" \
        -e "s/192\.0\.2\.1\([0-9]\):8080/$net.1\1:8080/" \
        "$template" | awk -v n="$1" '!/^ *server greeter[0-9]/ || substr($2, 8) + 0 <= n' >"$WORK/haproxy.cfg"
}
haproxyPid=
# start_balancer N [REQUEST_LOG]: the request log (haproxy's standard output) goes to /dev/null
# unless a file is named.
start_balancer() {
    configure "$1"
    # Not through in_lb: $! must be haproxy itself, not a subshell around it.
    ip netns exec "$lb" haproxy -db -f "$WORK/haproxy.cfg" </dev/null >"${2:-/dev/null}" 2>"$WORK/haproxy.log" &
    haproxyPid=$!
    GREETER_PIDS+=($haproxyPid)
    in_lb bash -c "$(declare -f wait_for_port); wait_for_port 8080 127.0.0.1" ||
        fail "haproxy did not listen: $(cat "$WORK/haproxy.log")"
    wait_states "$1" $(yes UP | head -n "$1")
}
stop_balancer() {
    kill -TERM "$haproxyPid" 2>/dev/null || true
    wait "$haproxyPid" 2>/dev/null || true
}
# stats: "server status 2xx-replies" for each server of the backend, from the stats page; a status
# in transition reads like UP_1/3.
stats() {
    in_lb curl -sS --max-time 5 'http://127.0.0.1:8404/stats;csv' |
        awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i }
                 $1 == "greeters" && $2 ~ /^greeter/ { s = $col["status"]; gsub(/ /, "_", s); print $2, s, $col["hrsp_2xx"] }'
}
# wait_states N STATE...: waits (10 s at most) until the first N servers are in these states.
wait_states() {
    local n="$1" deadline=$((SECONDS + 10)) want
    shift
    want="$*"
    while [ $SECONDS -le $deadline ]; do
        [ "$(stats | head -n "$n" | awk '{print $2}' | paste -sd ' ')" = "$want" ] && return 0
        sleep 0.02
    done
    fail "servers not in states [$want]: $(stats | paste -sd ';')"
}
# load N CONCURRENCY [SECONDS [URL]]: ab -k through the balancer, N requests at most, for at most
# SECONDS; prints "complete failed non2xx requests/s".
load() {
    local url="${4:-http://127.0.0.1:8080/through/the/balancer}"
    in_lb timeout 120 ab -k -t "${3:-60}" -n "$1" -c "$2" -s 10 "$url" >"$WORK/ab.out" 2>&1 ||
        fail "ab failed: $(tail -5 "$WORK/ab.out")"
    awk -F: '/^Complete requests/ {c = $2} /^Failed requests/ {f = $2} /^Non-2xx responses/ {n = $2}
             /^Requests per second/ {split($2, r, " "); rps = r[1]}
             END {printf "%d %d %d %s\n", c, f, n, rps}' "$WORK/ab.out"
}

# 1. Every instance answers through the balancer, and each request is logged.
start_balancer 3 "$WORK/requests.log"
body="$(in_lb curl -sS --max-time 5 http://127.0.0.1:8080/through/the/balancer)"
expect_eq "greeting through the balancer" 'Hello, "/through/the/balancer"' "$body"
read -r complete failed non2xx rps <<<"$(load 3000 6)"
expect_eq "requests through the balancer" "3000 0 0" "$complete $failed $non2xx"
while read -r server state replies; do
    [ "$replies" -ge 900 ] || fail "$server answered only $replies of 3000 requests: $(cat "$WORK/haproxy.log")"
done < <(stats)
saw haproxy "$body; 3000 requests shared out as $(stats | awk '{printf "%s%s %s", sep, $1, $3; sep=", "}')"
# The HTTP log format: client, [time], front end, backend/server, timers, status, bytes, cookies,
# state, connection counts, queues, "request line".
format='^127\.0\.0\.1:[0-9]+ \[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}(:[0-9]{2}){3}\.[0-9]{3}\] greeter greeters/greeter[123] (-?[0-9]+/){4}[0-9]+ 200 [0-9]+ - - [-A-Za-z]{4} [0-9/]+ [0-9]+/[0-9]+ "GET /through/the/balancer HTTP/1\.[01]"$'
for _ in $(seq 100); do # a line is written as its request ends: wait a moment for the last ones
    logged="$(grep -cE "$format" "$WORK/requests.log" || true)"
    [ "$logged" -lt 3001 ] || break
    sleep 0.02
done
[ "$logged" -eq 3001 ] ||
    fail "$logged of 3001 requests logged in the HTTP format; the other lines: $(grep -vE "$format" "$WORK/requests.log" | head -n 5)"
saw haproxy "request log: $logged lines in the HTTP format, for example: $(grep -m 1 -E "$format" "$WORK/requests.log")"

# 2. Slow clients, at the configured timeouts: one sends a request header that never ends and gets
# 408; one keeps its connection idle after a reply and is closed.
setting() { awk -v k="$1" '$1 == "timeout" && $2 == k { sub(/s$/, "", $3); print $3 }' "$template"; }
requestTimeout="$(setting http-request)" idleTimeout="$(setting http-keep-alive)"
[ -n "$requestTimeout" ] && [ -n "$idleTimeout" ] || fail "deploy/haproxy.cfg sets no http-request or http-keep-alive timeout"
slow="$(in_lb timeout 60 python3 - <<'PY'
import socket, threading, time
results = {}
def read_all(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk
def unfinished():
    s = socket.create_connection(("127.0.0.1", 8080))
    start = time.monotonic()
    s.sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\n")
    s.settimeout(45)
    data = read_all(s)
    results["unfinished"] = "%.1f %s" % (time.monotonic() - start, data.split(b"\r\n", 1)[0].decode())
def idle():
    s = socket.create_connection(("127.0.0.1", 8080))
    s.sendall(b"GET /idle HTTP/1.1\r\nHost: x\r\n\r\n")
    s.settimeout(45)
    reply = b""
    while b"\r\n\r\n" not in reply or not reply.endswith(b'"/idle"'):
        reply += s.recv(65536)
    start = time.monotonic()
    rest = read_all(s)
    results["idle"] = "%.1f %s %d" % (time.monotonic() - start, reply.split(b"\r\n", 1)[0].decode(), len(rest))
threads = [threading.Thread(target=f) for f in (unfinished, idle)]
for t in threads: t.start()
for t in threads: t.join()
print(results.get("unfinished", "none"), "|", results.get("idle", "none"))
PY
)"
IFS='|' read -r unfinished idle <<<"$slow"
read -r took status _ <<<"$unfinished"
awk -v t="$took" -v c="$requestTimeout" 'BEGIN { exit !(t >= c - 0.5 && t <= c + 2) }' ||
    fail "an unfinished request header was cut off after $took s, not after the configured $requestTimeout s: $slow"
expect_has "reply to an unfinished request header" "408" "$unfinished"
read -r took status _ <<<"$idle"
awk -v t="$took" -v c="$idleTimeout" 'BEGIN { exit !(t >= c - 0.5 && t <= c + 2) }' ||
    fail "an idle kept-alive connection was closed after $took s, not after the configured $idleTimeout s: $slow"
saw python "unfinished request header: ${unfinished# } (timeout http-request ${requestTimeout}s);" \
    "idle after a 200: closed after ${idle# } (timeout http-keep-alive ${idleTimeout}s)"

# 3. Stop instance 2 (SIGTERM, as a service manager stops it); once the health check has marked it
# down, not one request is lost.
read -r complete failed non2xx rps <<<"$(load 20000 6 &
    sleep 0.1
    kill -TERM "${instancePid[2]}"
    wait)"
transition="$complete requests while instance 2 stopped: $failed failed, $non2xx non-2xx"
wait_states 3 UP DOWN UP
servedBefore="$(stats | awk '$1 == "greeter2" {print $3}')"
read -r complete failed non2xx rps <<<"$(load 20000 6)"
expect_eq "requests after the health check marked instance 2 down" "20000 0 0" "$complete $failed $non2xx"
expect_eq "replies from the stopped instance" "$servedBefore" "$(stats | awk '$1 == "greeter2" {print $3}')"
saw haproxy "$transition; then states $(stats | awk '{printf "%s%s %s", sep, $1, $2; sep=", "}'): 20000 of 20000 answered"

# 4. Throughput with one, two and three instances, each on one CPU; first one instance straight,
# without the balancer. Figures only: they depend on the machine and on what else runs on it.
start_instance 2
stop_balancer
load 5000000 32 1 "http://$net.11:8080/straight" >/dev/null # warm-up
read -r complete failed non2xx rps <<<"$(load 5000000 32 5 "http://$net.11:8080/straight")"
expect_eq "failures straight to instance 1" "0 0" "$failed $non2xx"
saw ab "one instance, no balancer: $rps requests/s ($complete in 5 s, ab -k -c 32; load average $(cut -d' ' -f1-3 /proc/loadavg))"
# CPU time (user and system, in clock ticks) that processes have used.
cpu_ticks() {
    local pid sum=0
    for pid in "$@"; do
        sum=$((sum + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    done
    echo $sum
}
tick_us=$((1000000 / $(getconf CLK_TCK)))
for n in 1 2 3; do
    start_balancer "$n"
    load 5000000 32 1 >/dev/null # warm-up
    servers=()
    for i in $(seq "$n"); do servers+=("${instancePid[$i]}"); done
    balancerBefore=$(cpu_ticks "$haproxyPid")
    serversBefore=$(cpu_ticks "${servers[@]}")
    read -r complete failed non2xx rps <<<"$(load 5000000 32 5)"
    balancerCost=$((($(cpu_ticks "$haproxyPid") - balancerBefore) * tick_us / (complete > 0 ? complete : 1)))
    serversCost=$((($(cpu_ticks "${servers[@]}") - serversBefore) * tick_us / (complete > 0 ? complete : 1)))
    [ "$failed $non2xx" = "0 0" ] ||
        fail "with $n instance(s): $failed failed, $non2xx non-2xx of $complete; servers: $(stats | paste -sd ';')"
    saw haproxy "$n instance(s): $rps requests/s ($complete in 5 s, ab -k -c 32; CPU per request:" \
        "haproxy $balancerCost us, greeters $serversCost us; load average $(cut -d' ' -f1-3 /proc/loadavg))"
    stop_balancer
done
echo "PASS: HAProxy in front of three instances"
