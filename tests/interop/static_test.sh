#!/usr/bin/env bash
# The fully static build in an empty root file system: a private mount namespace, a tmpfs root
# that holds only the binary, chroot into it; curl from outside the chroot in the same network
# namespace gets the greeting. That is all a minimal container image holds.
# Usage: static_test.sh STATIC_BINARY
source "$(dirname "$0")/lib.sh"
need curl readelf chroot
binary="$1"

UNSHARE_EXTRA=(--mount)
enter_netns "$@"
begin_test

# No program interpreter and no dynamic section: nothing to load from the file system.
headers="$(readelf -l "$binary")"
case "$headers" in *"Requesting program interpreter"*) fail "$binary asks for a dynamic loader" ;; esac
expect_has "dynamic section" "There is no dynamic section" "$(readelf -d "$binary")"
saw readelf "$(basename "$binary"): no program interpreter, no dynamic section, $(stat -c %s "$binary") bytes"

root="$WORK/root"
mkdir "$root"
mount -t tmpfs -o size=16m,mode=0755 tmpfs "$root" || fail "cannot mount a tmpfs"
# Lazy: the kernel may still hold the killed program's mapping of /greeter for a moment.
at_exit 'umount --lazy "$root"'
cp "$binary" "$root/greeter"
expect_eq "root contents" "greeter" "$(ls -A "$root")"

chroot "$root" /greeter </dev/null >"$WORK/greeter.out" 2>"$WORK/greeter.err" &
GREETER_PIDS+=($!)
wait_for_port 8080 || fail "the chrooted greeter did not listen: $(cat "$WORK/greeter.err")"
expect_eq "process root" "$root" "$(readlink "/proc/${GREETER_PIDS[0]}/root")"

body="$(curl -sS --max-time 10 -w '|%{http_code}' http://127.0.0.1:8080/from/outside)"
expect_eq "greeting" 'Hello, "/from/outside"|200' "$body"
body="$(curl -sS --max-time 10 -w '|%{http_code}' 'http://[::1]:8080/six')"
expect_eq "greeting over ::1" 'Hello, "/six"|200' "$body"
expect_eq "nothing logged" "" "$(cat "$WORK/greeter.out" "$WORK/greeter.err")"
saw curl "greeter chrooted into a tmpfs holding only /greeter -> $body and Hello, \"/from/outside\"; nothing logged"
echo "PASS: static binary in an empty root"
