#!/usr/bin/env bash
# wget against the real binary: three URLs on one kept-alive connection (one of them redirected
# from //x to /x and followed), a UTF-8 path, a POST, and a greeting long enough to come chunked.
# Usage: wget_test.sh BINARY
source "$(dirname "$0")/lib.sh"
need wget
enter_netns "$@"
begin_test
start_greeter "$1"

base=http://127.0.0.1:8080
w() { wget --timeout=10 --tries=1 "$@"; }

w -S -O "$WORK/three.out" "$base/world" "$base//x" "$base/caf%C3%A9?q=1" 2>"$WORK/three.log" ||
    fail "wget failed: $(cat "$WORK/three.log")"
log="$(cat "$WORK/three.log")"
expect_eq "bodies" 'Hello, "/world"Hello, "/x"Hello, "/café"' "$(cat "$WORK/three.out")"
expect_eq "connections opened" 1 "$(grep -c '^Connecting to' <<<"$log")"
expect_eq "connection reuses" 3 "$(grep -c '^Reusing existing connection' <<<"$log")"
expect_has "redirect" "HTTP/1.1 301 Moved Permanently" "$log"
expect_has "redirect followed" "Location: /x [following]" "$log"
expect_eq "lengths" "Length: 15 [text/plain] Length: 11 [text/plain] Length: 15 [text/plain]" \
    "$(grep '^Length:' <<<"$log" | paste -sd ' ')"
saw wget "GET /world, //x, /caf%C3%A9?q=1 -> $(cat "$WORK/three.out"); 1 connect, 3 reuses, 301 to /x followed"

body="$(w -q -O - --post-data='a=b' "$base/post")"
expect_eq "POST" 'Hello, "/post"' "$body"
saw wget "POST a=b to /post -> $body"

# 2100 letters: a 2110-byte greeting, more than the 2048 that get a Content-Length.
long="$(printf 'a%.0s' $(seq 2100))"
w -S -O "$WORK/long.out" "$base/$long" 2>"$WORK/long.log" || fail "wget failed: $(cat "$WORK/long.log")"
expect_eq "long greeting" "Hello, \"/$long\"" "$(cat "$WORK/long.out")"
expect_has "chunked" "Transfer-Encoding: chunked" "$(cat "$WORK/long.log")"
saw wget "GET /a...a (2100 letters) -> $(wc -c <"$WORK/long.out") bytes, Transfer-Encoding: chunked, greeting intact"
echo "PASS: wget"
