#!/usr/bin/env bash
# CPack's .deb: its control fields and contents, then dpkg -x into a scratch root and the
# programs run from there (in a private network namespace) and answer.
# Usage: deb_test.sh BUILD_DIR
source "$(dirname "$0")/lib.sh"
need cpack dpkg-deb dpkg curl readelf
build="$1"
enter_netns "$@"
begin_test

(cd "$WORK" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$WORK/pkg") >"$WORK/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$WORK/cpack.log")"
deb="$(ls "$WORK"/pkg/*.deb)"
expect_eq "package file" "greeter_1.0.0_amd64.deb" "$(basename "$deb")"
expect_eq "package name" greeter "$(dpkg-deb -f "$deb" Package)"
expect_eq "architecture" amd64 "$(dpkg-deb -f "$deb" Architecture)"
depends="$(dpkg-deb -f "$deb" Depends)"
expect_has "depends on the C library" "libc6" "$depends"
expect_has "depends on the C++ library" "libstdc++6" "$depends"
contents="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort | paste -sd ' ')"
expect_eq "contents" \
    "./usr/bin/greeter ./usr/bin/greeter-src ./usr/lib/systemd/system/greeter.service ./usr/share/man/man8/greeter.8" \
    "$contents"
saw dpkg-deb "$(basename "$deb"): Depends: $depends; $contents"

root="$WORK/root"
dpkg -x "$deb" "$root"
expect_eq "unit ExecStart" "ExecStart=/usr/bin/greeter" "$(grep '^ExecStart=' "$root/usr/lib/systemd/system/greeter.service")"
for program in greeter greeter-src; do
    readelf -S "$root/usr/bin/$program" | grep -q '\.symtab' && fail "$program in the package is not stripped"
    start_greeter "$root/usr/bin/$program"
    body="$(curl -sS --max-time 10 -w '|%{http_code}' "http://127.0.0.1:8080/from/the/package")"
    expect_eq "$program from the package" 'Hello, "/from/the/package"|200' "$body"
    saw curl "$program run from dpkg -x root -> $body"
    stop_greeters
    wait_port_free || fail "$program still accepts after it was killed"
done
echo "PASS: .deb"
