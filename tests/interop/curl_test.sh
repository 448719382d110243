#!/usr/bin/env bash
# curl against the real binary: GET, HEAD, HTTP/1.0, dot segments with the 301, POST, an upload
# that expects 100-continue, and keep-alive reuse of one connection for several URLs.
# Usage: curl_test.sh BINARY
source "$(dirname "$0")/lib.sh"
need curl
enter_netns "$@"
begin_test
start_greeter "$1"

base=http://127.0.0.1:8080
c() { curl -sS --max-time 10 "$@"; }

# GET: the greeting, exactly, as text/plain.
body="$(c -w '|%{http_code}|%{content_type}' "$base/world")"
expect_eq "GET /world" 'Hello, "/world"|200|text/plain; charset=utf-8' "$body"
saw "curl ($(basename "$1"))" "GET /world -> $body"

# IPv6 loopback reaches the same socket.
body="$(c -w '|%{http_code}' "http://[::1]:8080/six")"
expect_eq "GET over ::1" 'Hello, "/six"|200' "$body"
saw "curl ($(basename "$1"))" "GET [::1] /six -> $body"

# HEAD (-I): the header block of the GET, no body.
head="$(c -I -w '|%{size_download}' "$base/world" | tr -d '\r')"
expect_has "HEAD status" "HTTP/1.1 200 OK" "$head"
expect_has "HEAD length" "Content-Length: 15" "$head"
expect_has "HEAD type" "Content-Type: text/plain; charset=utf-8" "$head"
expect_has "HEAD body size" "|0" "$head"
saw "curl ($(basename "$1"))" "HEAD /world -> $(echo "$head" | grep -v '^Date' | paste -sd ' ')"

# HTTP/1.0 (-0): answered at 1.0, no Connection field, closed after the reply.
reply="$(c -0 -i "$base/old" | tr -d '\r')"
expect_has "1.0 status" "HTTP/1.0 200 OK" "$reply"
expect_has "1.0 body" 'Hello, "/old"' "$reply"
case "$reply" in *Connection:*) fail "HTTP/1.0 reply has a Connection field: $reply" ;; esac
saw "curl ($(basename "$1"))" "GET -0 /old -> $(echo "$reply" | head -1), body $(echo "$reply" | tail -1)"
body="$(c -0 -w '|%{num_connects}\n' "$base/first" "$base/second")"
expect_eq "1.0 closes" "$(printf 'Hello, "/first"|1\nHello, "/second"|1')" "$body"
saw "curl ($(basename "$1"))" "two URLs with -0 -> $(echo "$body" | paste -sd ' '): a new connection each"

# Dot segments: curl removes them itself unless told not to; the server redirects them.
body="$(c -w '|%{http_code}|%{num_redirects}' "$base/a/../b")"
expect_eq "curl-normalised /a/../b" 'Hello, "/b"|200|0' "$body"
reply="$(c --path-as-is -i "$base/a/../b" | tr -d '\r')"
expect_has "301 status" "HTTP/1.1 301 Moved Permanently" "$reply"
expect_has "301 location" "Location: /b" "$reply"
expect_has "301 body" '<a href="/b">Moved Permanently</a>.' "$reply"
saw "curl ($(basename "$1"))" "GET --path-as-is /a/../b -> $(echo "$reply" | head -1), $(echo "$reply" | grep ^Location)"
body="$(c --path-as-is -L -w '|%{http_code}|%{num_redirects}|%{url_effective}' "$base/a/../b")"
expect_eq "followed redirect" "Hello, \"/b\"|200|1|$base/b" "$body"
saw "curl ($(basename "$1"))" "GET --path-as-is -L /a/../b -> $body"

# POST with a body: the greeting; the body is discarded and the connection carries the next URL.
body="$(c -d 'name=value&x=1' -w '|%{http_code}|%{num_connects}\n' "$base/form" --next -w '|%{num_connects}' "$base/after")"
expect_eq "POST then GET" "$(printf 'Hello, "/form"|200|1\nHello, "/after"|0')" "$body"
saw "curl ($(basename "$1"))" "POST /form then GET /after on the same connection -> $(echo "$body" | paste -sd ' ')"

# Upload with Expect: 100-continue: no interim reply; the final reply comes before any body byte
# is sent, and the connection is closed after it.
head -c 200000 /dev/zero >"$WORK/upload.bin"
c -v -T "$WORK/upload.bin" --expect100-timeout 5 -w '|%{http_code}|%{size_upload}' -o "$WORK/upload.out" \
    "$base/upload" >"$WORK/upload.w" 2>"$WORK/upload.v"
verbose="$(tr -d '\r' <"$WORK/upload.v")"
expect_has "upload sent Expect" "> Expect: 100-continue" "$verbose"
case "$verbose" in *"100 Continue"*) fail "interim 100 reply seen: $verbose" ;; esac
expect_has "upload reply" "< Connection: close" "$verbose"
expect_eq "upload body" 'Hello, "/upload"' "$(cat "$WORK/upload.out")"
expect_eq "upload status and bytes sent" "|200|0" "$(cat "$WORK/upload.w")"
saw "curl ($(basename "$1"))" "PUT -T 200000 bytes with Expect: 100-continue -> no 100, 200 with Connection: close, body $(cat "$WORK/upload.out"), 0 body bytes sent"

# Keep-alive: three URLs on one connection, one connect.
body="$(c -w '|%{num_connects}|%{local_port}\n' "$base/one" "$base/two" "$base/three")"
ports="$(echo "$body" | cut -d'|' -f3 | sort -u | wc -l)"
expect_eq "connects" "1 0 0" "$(echo "$body" | cut -d'|' -f2 | paste -sd ' ')"
expect_eq "local ports" "1" "$ports"
expect_eq "bodies" 'Hello, "/one" Hello, "/two" Hello, "/three"' "$(echo "$body" | cut -d'|' -f1 | paste -sd ' ')"
saw "curl ($(basename "$1"))" "three URLs -> $(echo "$body" | cut -d'|' -f1 | paste -sd ' '), connects $(echo "$body" | cut -d'|' -f2 | paste -sd ' '), one local port"
echo "PASS: curl against $1"
