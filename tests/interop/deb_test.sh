#!/usr/bin/env bash
# The packages that dpkg-buildpackage built (tools/build-deb, as make deb): greeter and
# greeter-dbgsym named for the changelog's version, the control fields and contents of a Debian
# package, maintainer scripts from dh_installsystemd, debugging symbols under the build ids of the
# stripped programs; lintian passes them with no error and no warning; the programs carry Debian's
# hardening (BIND_NOW, fortified functions); then dpkg -x into a scratch root and the programs run
# from there (in a private network namespace) and answer.
# Usage: deb_test.sh BUILD_DIR
source "$(dirname "$0")/lib.sh"
need dpkg-deb dpkg-parsechangelog curl readelf
build="$1"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
load_packages "$build"
enter_netns "$@"
begin_test

deb="$CURRENT_DEB"
version="$(dpkg-parsechangelog -l "$repo/deploy/debian/changelog" -S Version)"
arch="$(dpkg --print-architecture)"
expect_eq "package file" "greeter_${version}_$arch.deb" "$(basename "$deb")"
expect_eq "debugging symbols' package file" "greeter-dbgsym_${version}_$arch.deb" "$(basename "$DBGSYM_DEB")"
expect_eq "package version" "$version" "$(dpkg-deb -f "$deb" Version)"
expect_eq "package name" greeter "$(dpkg-deb -f "$deb" Package)"
expect_eq "architecture" "$arch" "$(dpkg-deb -f "$deb" Architecture)"
expect_eq "source" "" "$(dpkg-deb -f "$deb" Source)" # the binary package's name is the source's
maintainer="$(dpkg-deb -f "$deb" Maintainer)"
case "$maintainer" in *localhost* | *root@*) fail "maintainer is not a project address: $maintainer" ;; esac
depends="$(dpkg-deb -f "$deb" Depends)"
expect_has "depends on the C library" "libc6" "$depends"
expect_has "depends on the C++ library" "libstdc++6" "$depends"
contents="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | paste -sd ' ')"
expect_eq "contents" \
    "./lib/systemd/system/greeter.service ./usr/bin/greeter ./usr/bin/greeter-src ./usr/share/doc/greeter/changelog.Debian.gz ./usr/share/doc/greeter/copyright ./usr/share/man/man8/greeter-src.8.gz ./usr/share/man/man8/greeter.8.gz" \
    "$contents"
scripts="$(dpkg-deb -I "$deb" | grep -oE ' (preinst|postinst|prerm|postrm) ' | tr -d ' ' | sort | paste -sd ' ')"
expect_eq "maintainer scripts" "postinst postrm prerm" "$scripts"
dpkg-deb -e "$deb" "$WORK/control"
expect_has "postinst written by dh_installsystemd" "# Automatically added by dh_installsystemd" "$(cat "$WORK/control/postinst")"
dbgsym="$(dpkg-deb -f "$DBGSYM_DEB" Package) $(dpkg-deb -f "$DBGSYM_DEB" Depends) $(dpkg-deb -f "$DBGSYM_DEB" Section)"
expect_eq "debugging symbols' package, dependency and section" "greeter-dbgsym greeter (= $version) debug" "$dbgsym"
saw dpkg-deb "$(basename "$deb"): Maintainer: $maintainer; Depends: $depends; scripts: $scripts; $contents"

if command -v lintian >/dev/null; then
    # lintian on both packages: no error and no warning; the informational tags are
    # shown as well, so that the hardening and stripping ones would show up here.
    status=0
    lintian --fail-on error,warning --display-info "$CHANGES" >"$WORK/lintian.out" 2>&1 || status=$?
    tags="$(grep -v '^running with root privileges' "$WORK/lintian.out" || true)"
    [ $status -eq 0 ] || fail "lintian failed ($status): $tags"
    for tag in hardening-no-bindnow hardening-no-fortify-functions hardening-no-relro binary-has-unneeded-section; do
        case "$tags" in *" $tag "*) fail "lintian reports $tag: $tags" ;; esac
    done
    saw lintian "$(lintian --version) --fail-on error,warning --display-info $(basename "$CHANGES"): passed, output:" \
        "${tags:-(none)}"
else
    echo "note: lintian checks skipped: lintian is not installed (install-clients installs it as root)"
fi

root="$WORK/root"
dpkg -x "$deb" "$root"
dpkg -x "$DBGSYM_DEB" "$root"
expect_eq "unit ExecStart" "ExecStart=/usr/bin/greeter" "$(grep '^ExecStart=' "$root/lib/systemd/system/greeter.service")"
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
    # Its debugging symbols: greeter-dbgsym's file under its build id, with the symbol table.
    id="$(readelf -n "$binary" | sed -n 's/^ *Build ID: *//p')"
    [ -n "$id" ] || fail "$program has no build id"
    symbols="$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
    [ -f "$symbols" ] || fail "greeter-dbgsym has no $symbols for $program"
    readelf -S "$symbols" 2>/dev/null | grep -q '\.symtab' || fail "$symbols has no symbol table"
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
    saw readelf "$program: BIND_NOW, PIE, RELRO, stack protector, fortified: $fortified$hardening; symbols in greeter-dbgsym: build id $id"

    start_greeter "$binary"
    body="$(curl -sS --max-time 10 -w '|%{http_code}' "http://127.0.0.1:8080/from/the/package")"
    expect_eq "$program from the package" 'Hello, "/from/the/package"|200' "$body"
    saw curl "$program run from dpkg -x root -> $body"
    stop_greeters
    wait_port_free || fail "$program still accepts after it was killed"
done
echo "PASS: .deb"
