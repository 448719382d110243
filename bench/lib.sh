# Shared helpers of the bench scripts (compare, idle, instructions); sourced, not run.
#
# Every script runs inside a private network namespace of its own (entered by bench_enter_netns),
# so greeter's port 8080 and nginx's port 8081 exist only there and all traffic stays on its
# loopback. Servers are started pinned with taskset and stopped by their own process ids.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$BENCH_DIR/.." && pwd)
BUILD_DIR="$REPO_DIR/build/release"
GREETER="$BUILD_DIR/greeter"
CLIENTS="$BUILD_DIR/bench"
GREETER_PORT=8080
NGINX_PORT=8081
FLOOR_PORT=8082
FLOOR="$CLIENTS/floor_server"

bench_log() { printf '%s\n' "$*" >&2; }
bench_die() {
    bench_log "error: $*"
    exit 1
}

# Installs the given Debian packages where missing: apt-get as root, otherwise names them and fails.
bench_require_packages() {
    [ -z "${GREETER_BENCH_NETNS:-}" ] || return 0 # done before entering the namespace
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        bench_die "missing packages; install them with: sudo apt-get install ${missing[*]}"
    fi
    bench_log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Re-runs the calling script inside a new network namespace (as root; else in a user namespace
# too), with the loopback up. Call with "$@" of the script.
bench_enter_netns() {
    if [ -n "${GREETER_BENCH_NETNS:-}" ]; then
        ip link set lo up || bench_die "cannot bring up loopback in the namespace"
        return 0
    fi
    export GREETER_BENCH_NETNS=1
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare --net -- "$0" "$@"
    fi
    exec unshare --net --map-root-user -- "$0" "$@"
}

# Builds greeter and the bench clients in the release preset.
bench_build() {
    [ -z "${GREETER_BENCH_NETNS:-}" ] || return 0 # done before entering the namespace
    "$REPO_DIR/tools/setup-deps"
    (cd "$REPO_DIR" && cmake --preset release >/dev/null &&
        cmake --build --preset release -j "$(nproc)" --target greeter request_client idle_client floor_server \
            >/dev/null) ||
        bench_die "build failed"
}

# The CPUs this process may run on, one id per line (from Cpus_allowed_list: "0-3,8,10-11").
bench_cpus() {
    local list range
    list=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)
    IFS=, read -ra ranges <<<"$list"
    for range in "${ranges[@]}"; do
        if [[ $range == *-* ]]; then
            seq "${range%-*}" "${range#*-}"
        else
            echo "$range"
        fi
    done
}

# Comma-joined CPU list of count ids from the array named by $1, starting at index $2.
bench_cpu_list() {
    local -n cpus=$1
    local from=$2 count=$3
    local IFS=,
    echo "${cpus[*]:from:count}"
}

# Waits up to $2 seconds (default 5) for a TCP listener on 127.0.0.1:$1.
bench_wait_port() {
    local i
    for i in $(seq 1 $((${2:-5} * 20))); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
            return 0
        fi
        sleep 0.05
    done
    return 1
}

# Writes an nginx configuration to $1/nginx.conf: W workers, `return 200` with greeter's body and
# content type for the same (plain ASCII) path, no access log, keep-alive without a practical limit.
bench_write_nginx_conf() {
    local dir=$1 workers=$2 connections=${3:-4096}
    mkdir -p "$dir/logs" "$dir/tmp"
    cat >"$dir/nginx.conf" <<EOF
user $(id -un) $(id -gn);
worker_processes $workers;
worker_rlimit_nofile $(ulimit -Hn);
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log crit;
events {
    worker_connections $connections;
}
http {
    access_log off;
    server_tokens off;
    keepalive_requests 1000000000;
    keepalive_timeout 3600s;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        location / {
            default_type "text/plain; charset=utf-8";
            return 200 'Hello, "\$uri"';
        }
    }
}
EOF
}

# The body and Content-Type of GET $2 on port $1, for checking that both servers answer alike.
bench_fetch() {
    local port=$1 path=$2
    timeout 5 bash -c '
        exec 3<>"/dev/tcp/127.0.0.1/$1"
        printf "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" "$2" >&3
        cat <&3' _ "$port" "$path" |
        tr -d '\r' | awk 'body {print; next} /^$/ {body = 1; next} tolower($0) ~ /^content-type:/ {print}'
}

# Sum of VmRSS (kB) of the process $1 and its children.
bench_rss_kb() {
    local pid total=0 kb
    for pid in "$1" $(pgrep -P "$1"); do
        kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
        total=$((total + ${kb:-0}))
    done
    echo "$total"
}

# A 2,000-byte canonical ASCII path: its greeting (2,009 bytes) stays under the 2048-byte buffer.
bench_long_path() {
    local path=""
    while [ ${#path} -lt 2000 ]; do
        path+="/segment-"
    done
    echo "${path:0:2000}"
}

# "total steal" ticks of all CPUs so far, from /proc/stat (steal: time the hypervisor ran others).
bench_cpu_ticks() {
    awk '/^cpu / {t = 0; for (i = 2; i <= NF; i++) t += $i; print t, $9; exit}' /proc/stat
}

# The share of CPU time stolen between two bench_cpu_ticks readings, e.g. "3.2%".
bench_steal_share() { # "total steal" before, "total steal" after
    awk -v a="$1" -v b="$2" 'BEGIN {split(a, x, " "); split(b, y, " "); t = y[1] - x[1];
        printf "%.1f%%", (t > 0 ? 100 * (y[2] - x[2]) / t : 0)}'
}
