#!/usr/bin/env bash
# CPack's .deb: lintian passes it with no error and no warning, the programs carry Debian's
# hardening (BIND_NOW, fortified functions), the control fields and contents are those of a
# Debian package, then dpkg -x into a scratch root and the programs run from there (in a private
# network namespace) and answer.
# Usage: deb_test.sh BUILD_DIR
source "$(dirname "$0")/lib.sh"
need cpack dpkg-deb dpkg curl readelf
build="$1"
enter_netns "$@"
begin_test

(cd "$WORK" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$WORK/pkg") >"$WORK/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$WORK/cpack.log")"
deb="$(ls "$WORK"/pkg/*.deb)"
config() { sed -n "s/^set($1 \"\(.*\)\")\$/\1/p" "$build/CPackConfig.cmake"; }
version="$(config CPACK_PACKAGE_VERSION)-$(config CPACK_DEBIAN_PACKAGE_RELEASE)"
expect_eq "package file" "greeter_${version}_amd64.deb" "$(basename "$deb")"
expect_eq "package version" "$version" "$(dpkg-deb -f "$deb" Version)"
expect_eq "package name" greeter "$(dpkg-deb -f "$deb" Package)"
expect_eq "architecture" amd64 "$(dpkg-deb -f "$deb" Architecture)"
maintainer="$(dpkg-deb -f "$deb" Maintainer)"
case "$maintainer" in *localhost* | *root@*) fail "maintainer is not a project address: $maintainer" ;; esac
depends="$(dpkg-deb -f "$deb" Depends)"
expect_has "depends on the C library" "libc6" "$depends"
expect_has "depends on the C++ library" "libstdc++6" "$depends"
contents="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | paste -sd ' ')"
expect_eq "contents" \
    "./usr/bin/greeter ./usr/bin/greeter-src ./usr/lib/systemd/system/greeter.service ./usr/share/doc/greeter/changelog.Debian.gz ./usr/share/doc/greeter/copyright ./usr/share/lintian/overrides/greeter ./usr/share/man/man8/greeter-src.8.gz ./usr/share/man/man8/greeter.8.gz" \
    "$contents"
scripts="$(dpkg-deb -I "$deb" | grep -oE ' (preinst|postinst|prerm|postrm) ' | tr -d ' ' | sort | paste -sd ' ')"
expect_eq "maintainer scripts" "postinst postrm prerm" "$scripts"
saw dpkg-deb "$(basename "$deb"): Maintainer: $maintainer; Depends: $depends; scripts: $scripts; $contents"

if command -v lintian >/dev/null; then
    # lintian: no error and no warning (overridden tags do not count); the informational tags are
    # shown as well, so that the hardening and stripping ones would show up here.
    status=0
    lintian --fail-on error,warning --display-info "$deb" >"$WORK/lintian.out" 2>&1 || status=$?
    tags="$(grep -v '^running with root privileges' "$WORK/lintian.out" || true)"
    [ $status -eq 0 ] || fail "lintian failed ($status): $tags"
    for tag in hardening-no-bindnow hardening-no-fortify-functions hardening-no-relro binary-has-unneeded-section; do
        case "$tags" in *" $tag "*) fail "lintian reports $tag: $tags" ;; esac
    done
    # The same run with the overridden tags shown, each with its reason.
    overrides="$(lintian --display-info --show-overrides "$deb" 2>&1 | sed -n 's/^[NO]: //p')"
    saw lintian "$(lintian --version) --fail-on error,warning --display-info: passed, output:" \
        "${tags:-(none)}" "| overrides: $(paste -sd ' ' <<<"$overrides")"
else
    echo "note: lintian checks skipped: lintian is not installed (install-clients installs it as root)"
fi

root="$WORK/root"
dpkg -x "$deb" "$root"
expect_eq "unit ExecStart" "ExecStart=/usr/bin/greeter" "$(grep '^ExecStart=' "$root/usr/lib/systemd/system/greeter.service")"
expect_eq "greeter-src man page" "greeter.8.gz" "$(readlink "$root/usr/share/man/man8/greeter-src.8.gz")"
# gzip -9n: no file name and no time stamp in the header (bytes 4 to 7 are the time).
expect_eq "man page gzip header" "1f8b0800000000000203" "$(head -c 10 "$root/usr/share/man/man8/greeter.8.gz" | od -An -tx1 | tr -d ' \n')"
expect_has "copyright format" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "$(cat "$root/usr/share/doc/greeter/copyright")"
expect_has "copyright license" "License: Apache-2.0" "$(cat "$root/usr/share/doc/greeter/copyright")"
expect_has "changelog" "greeter ($version)" "$(zcat "$root/usr/share/doc/greeter/changelog.Debian.gz")"

for program in greeter greeter-src; do
    binary="$root/usr/bin/$program"
    readelf -S "$binary" | grep -q '\.symtab' && fail "$program in the package is not stripped"
    readelf -S "$binary" | grep -q '\.comment' && fail "$program in the package keeps its .comment section"
    # Hardening: immediate binding, read-only relocations, fortified C library calls, PIE.
    dynamic="$(readelf -d "$binary")"
    expect_has "$program BIND_NOW" "BIND_NOW" "$dynamic"
    expect_has "$program PIE" "PIE" "$dynamic"
    readelf -l "$binary" | grep -q GNU_RELRO || fail "$program has no RELRO segment"
    symbols="$(readelf --dyn-syms -W "$binary")"
    fortified="$(grep -oE '__[a-z0-9_]+_chk\b' <<<"$symbols" | sort -u | paste -sd ' ')"
    [ -n "$fortified" ] || fail "$program calls no fortified function"
    expect_has "$program stack protector" "__stack_chk_fail" "$symbols"
    hardening=""
    if command -v hardening-check >/dev/null; then
        # Control-flow protection (-fcf-protection) is not among the flags of Debian 12's
        # dpkg-buildflags, so it is not required here (stack clash protection is only reported).
        hardening="$(hardening-check --nocfprotection "$binary" 2>&1)" ||
            fail "hardening-check $program: $hardening"
        hardening="; hardening-check: $(sed 1d <<<"$hardening" | sed 's/^ *//' | paste -sd ',' | sed 's/,/, /g')"
    fi
    saw readelf "$program: BIND_NOW, PIE, RELRO, stack protector, fortified: $fortified$hardening"

    start_greeter "$binary"
    body="$(curl -sS --max-time 10 -w '|%{http_code}' "http://127.0.0.1:8080/from/the/package")"
    expect_eq "$program from the package" 'Hello, "/from/the/package"|200' "$body"
    saw curl "$program run from dpkg -x root -> $body"
    stop_greeters
    wait_port_free || fail "$program still accepts after it was killed"
done
echo "PASS: .deb"
