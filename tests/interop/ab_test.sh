#!/usr/bin/env bash
# ab -k against the real binary: HTTP/1.0 requests with keep-alive, every one answered on a kept
# connection, each reply exactly as long as the header block and greeting say.
# Usage: ab_test.sh BINARY
source "$(dirname "$0")/lib.sh"
need ab
enter_netns "$@"
begin_test
start_greeter "$1"

requests=20000
timeout 60 ab -k -n $requests -c 16 -s 10 http://127.0.0.1:8080/ab >"$WORK/ab.out" 2>&1 ||
    fail "ab failed: $(cat "$WORK/ab.out")"
field() { sed -n "s/^$1: *//p" "$WORK/ab.out" | awk '{print $1}'; }

# Each reply: "HTTP/1.0 200 OK" (17 with CR LF), Date (37), "Content-Length: 12" (20), the
# Content-Type (41), "Connection: keep-alive" (24), the empty line (2) and the 12-byte greeting.
perReply=$((17 + 37 + 20 + 41 + 24 + 2 + 12))
expect_eq "complete" $requests "$(field 'Complete requests')"
expect_eq "failed" 0 "$(field 'Failed requests')"
expect_eq "kept alive" $requests "$(field 'Keep-Alive requests')"
expect_eq "document length" 12 "$(field 'Document Length')"
expect_eq "bytes received" $((requests * perReply)) "$(field 'Total transferred')"
grep -q '^Non-2xx' "$WORK/ab.out" && fail "non-2xx replies: $(grep '^Non-2xx' "$WORK/ab.out")"
saw ab "-k -n $requests -c 16 /ab -> $(field 'Complete requests') complete, $(field 'Failed requests') failed," \
    "$(field 'Keep-Alive requests') kept alive, $(field 'Total transferred') bytes ($perReply a reply)," \
    "$(field 'Requests per second') requests/s"
echo "PASS: ab -k"
