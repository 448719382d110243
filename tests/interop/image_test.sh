#!/usr/bin/env bash
# The container image built and run by a real engine: tools/build-image (what `make image` runs)
# builds deploy/Containerfile with podman into a store of the test's own; the image holds nothing
# but /greeter and /tini; a container of it, its port 8080 mapped to another port, answers curl;
# greeter runs as uid 65532 under tini (PID 1), with its soft descriptor limit raised to the hard
# one; `podman stop` ends it at once with tini's status, 143 (128 + SIGTERM). The test runs in a
# private network namespace, so the container's networks and ports exist only there.
# Usage: image_test.sh STATIC_BINARY
source "$(dirname "$0")/lib.sh"
need_root "podman runs rootful here (a rootless engine needs subordinate ids and its own set-up)"
need podman runc curl readelf
[ -x /usr/bin/tini-static ] || skip "Debian's tini is not installed (it ships /usr/bin/tini-static)"
binary="$1"
buildImage="$(cd "$(dirname "$0")/../.." && pwd)/tools/build-image"
version="$(sed -n 's/^project(greeter VERSION \([0-9.]*\).*/\1/p' "$(dirname "$buildImage")/../CMakeLists.txt")"
enter_netns "$@"
begin_test

# A store, run root and temporary state of the test's own: nothing of the machine's images or
# containers is touched, and parallel runs do not meet. crun, podman's default, rejects this
# machine's hybrid cgroup set-up, so the runtime is runc with cgroupfs.
engine=(--root "$WORK/store" --runroot "$WORK/run" --tmpdir "$WORK/tmp" --runtime runc --cgroup-manager cgroupfs
        --events-backend file)
p() { podman "${engine[@]}" "$@"; }
at_exit 'p rm --all --force --time 0 >/dev/null 2>&1; p rmi --all --force >/dev/null 2>&1'

# Podman's default limits for a container exceed what an unprivileged-resource root may set
# here: ask for the hard limits this process has (nproc below what podman itself runs with).
nofile=$(ulimit -Hn)
nproc=$(ulimit -Hu)
[ "$nproc" = unlimited ] || [ "$nproc" -gt 4096 ] && nproc=4096
limits=(--ulimit "nofile=1024:$nofile" --ulimit "nproc=$nproc:$nproc")

# Build; overlay storage first, then vfs where the file system cannot hold overlay mounts.
if ! "$buildImage" "$binary" "${engine[@]}" >"$WORK/build.out" 2>"$WORK/build.err"; then
    echo "note: overlay storage failed ($(tail -1 "$WORK/build.err")); trying vfs"
    engine+=(--storage-driver vfs)
    "$buildImage" "$binary" "${engine[@]}" >"$WORK/build.out" 2>"$WORK/build.err" ||
        skip "podman cannot build an image here: $(tail -3 "$WORK/build.err")"
fi
built="$(cat "$WORK/build.out")"
expect_has "tag with the version" "localhost/greeter:$version " "$built"
expect_has "tag latest" "localhost/greeter:latest " "$built"
image="greeter:$version"
size="$(p image inspect --format '{{.Size}}' "$image")"

# Nothing but the two programs in the image; its configuration.
mounted="$(p image mount "$image")" || fail "podman image mount failed"
files="$(cd "$mounted" && find . -mindepth 1 | sort | paste -sd ' ')"
p image unmount "$image" >/dev/null
expect_eq "image contents" "./greeter ./tini" "$files"
config="$(p image inspect --format '{{.Config.User}} {{json .Config.Entrypoint}} {{json .Config.ExposedPorts}}' "$image")"
expect_eq "image configuration" '65532:65532 ["/tini","--","/greeter"] {"8080/tcp":{}}' "$config"
saw podman "built $(awk '{print $1}' <<<"$built" | paste -sd ' '), $size bytes: files $files; user, entrypoint, ports: $config"

# The OCI labels: the version, where the source is, the commit and the time of the build.
label() { p image inspect --format "{{index .Labels \"org.opencontainers.image.$1\"}}" "$image"; }
repo="$(dirname "$(dirname "$buildImage")")"
revision="$(git -C "$repo" rev-parse HEAD 2>/dev/null || echo unknown)"
if [ "$revision" != unknown ] && [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
    revision="$revision-dirty"
fi
homepage="$(sed -n 's/^Homepage: *//p' "$repo/deploy/debian/control")"
origin="$(git -C "$repo" remote get-url origin 2>/dev/null || true)"
expect_eq "version label" "$version" "$(label version)"
expect_eq "revision label" "$revision" "$(label revision)"
expect_eq "url label" "$homepage" "$(label url)"
case "$(label source)" in
"${origin:-$homepage}" | http*://*) ;;
*) fail "source label is neither the origin's URL nor the homepage: $(label source)" ;;
esac
created="$(label created)"
[[ "$created" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$ ]] || fail "created label is not RFC 3339 UTC: $created"
age=$(($(date +%s) - $(date -d "$created" +%s)))
[ "$age" -ge 0 ] && [ "$age" -lt 600 ] || fail "created label $created is not the time of this build ($age s ago)"
saw podman "labels: version $(label version), source $(label source), revision $(label revision), created $created"

# Can this engine run a container at all? tini's version is the smallest thing to run.
out="$(p run --rm "${limits[@]}" --network none --entrypoint /tini "$image" --version 2>&1)" ||
    skip "podman cannot run a container here: $out"

# The container, its port 8080 published on 127.0.0.1:9080 of this namespace (the engine's
# bridge network; without it, the namespace's own network with the port as it is).
port=9080
if ! p run -d --name greeter-image-test "${limits[@]}" -p "127.0.0.1:$port:8080" "$image" >"$WORK/run.out" 2>&1; then
    echo "note: no port mapping ($(tail -1 "$WORK/run.out")); the container shares the test's network namespace"
    p rm --force greeter-image-test >/dev/null 2>&1 || true
    port=8080
    p run -d --name greeter-image-test "${limits[@]}" --network host "$image" >"$WORK/run.out" 2>&1 ||
        fail "podman run failed: $(cat "$WORK/run.out")"
fi
wait_for_port "$port" || fail "the container does not listen on port $port: $(p logs greeter-image-test 2>&1)"
body="$(curl -sS --max-time 10 -w '|%{http_code}' "http://127.0.0.1:$port/from/the/image")"
expect_eq "greeting from the container" 'Hello, "/from/the/image"|200' "$body"
saw curl "127.0.0.1:$port -> container port 8080: $body"

# The processes: tini is PID 1 of the container, greeter its only child, both as 65532.
init="$(p inspect --format '{{.State.Pid}}' greeter-image-test)"
child="$(cat "/proc/$init/task/$init/children")"
child="${child%% *}"
[ -n "$child" ] || fail "tini has no child"
ids() { awk '/^Uid:|^Gid:/ {printf "%s%s", sep, $2 "/" $3 "/" $4 "/" $5; sep=" "}' "/proc/$1/status"; }
expect_eq "tini's pid in the container" 1 "$(awk '/^NSpid:/ {print $NF}' "/proc/$init/status")"
expect_eq "tini's user and group" "65532/65532/65532/65532 65532/65532/65532/65532" "$(ids "$init")"
expect_eq "greeter's program" "/greeter" "$(tr '\0' ' ' <"/proc/$child/cmdline" | sed 's/ $//')"
expect_eq "greeter's user and group" "65532/65532/65532/65532 65532/65532/65532/65532" "$(ids "$child")"
limit="$(awk '/^Max open files/ {print $4 "/" $5}' "/proc/$child/limits")"
expect_eq "greeter's descriptor limits (started at 1024/$nofile)" "$nofile/$nofile" "$limit"
saw podman "container: pid 1 /tini (uid 65532) -> /greeter (uid 65532), open files $limit (started with 1024/$nofile)"

# Under a CPU quota (podman run --cpus): one reactor per CPU of the quota, rounded up, not one per
# CPU of the machine.
for quota in 1:1 1.5:2; do
    cpus="${quota%:*}" want="${quota#*:}"
    [ "$(nproc)" -ge "$want" ] || want=$(nproc)
    name="greeter-image-cpus-${cpus/./-}"
    p run -d --name "$name" "${limits[@]}" --cpus "$cpus" --network none "$image" >"$WORK/run.out" 2>&1 ||
        fail "podman run --cpus $cpus failed: $(cat "$WORK/run.out")"
    pid="$(p inspect --format '{{.State.Pid}}' "$name")"
    pid="$(cat "/proc/$pid/task/$pid/children")"
    pid="${pid%% *}"
    # Start-up is done within a moment of the first threads: wait for them (2 s at most), then a
    # little longer, so that a start-up that made too many has made them all.
    for _ in $(seq 200); do
        [ "$(ls "/proc/$pid/task" | wc -l)" -ge "$want" ] && break
        sleep 0.01
    done
    sleep 0.3
    epolls="$(find "/proc/$pid/fd" -lname 'anon_inode:\[eventpoll\]' 2>/dev/null | wc -l)"
    threads="$(ls "/proc/$pid/task" | wc -l)"
    expect_eq "reactors under --cpus $cpus (epoll instances, threads)" "$want $want" "$epolls $threads"
    saw podman "run --cpus $cpus: $epolls reactor(s), $threads thread(s) ($(nproc) CPUs on the machine)"
    p rm --force --time 0 "$name" >/dev/null
done

# podman stop sends SIGTERM to tini, which passes it on: the container ends at once.
start=$(date +%s%N)
p stop --time 10 greeter-image-test >/dev/null || fail "podman stop failed"
elapsed=$((($(date +%s%N) - start) / 1000000))
status="$(p inspect --format '{{.State.ExitCode}}' greeter-image-test)"
expect_eq "exit status (tini: 128 + SIGTERM)" 143 "$status"
[ "$elapsed" -lt 3000 ] || fail "podman stop took $elapsed ms (its time-out is 10 s: SIGTERM was not passed on)"
saw podman "stop --time 10: ended in $elapsed ms, exit status $status"
echo "PASS: image"
