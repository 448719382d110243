#!/usr/bin/env bash
# The packages that the package tests take, built once per run into BUILD_DIR/package: current/,
# greeter and greeter-dbgsym of this tree by tools/build-deb (what make deb runs) without the
# tests, which make test runs; previous/, the package of the version before this one (the second
# entry of deploy/debian/changelog), from the tree that git history has for it and built by that
# tree's own `make deb` (kept while the commit stays the same). Without that history the upgrade
# steps of the package tests are left out, and they say so.
# Usage: package_build.sh BUILD_DIR
source "$(dirname "$0")/lib.sh"
need dpkg-buildpackage dh dpkg-parsechangelog dpkg-deb
build="$1"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
out="$build/package"
begin_test
jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6

mkdir -p "$out"
rm -rf "$out/current"
DEB_BUILD_OPTIONS="nocheck parallel=$jobs" DEB_BUILD_PROFILES=nocheck "$repo/tools/build-deb" "$out/current" \
    >"$WORK/build.out" 2>&1 || fail "tools/build-deb failed: $(tail -n 30 "$WORK/build.out")"
saw tools/build-deb "$(grep -v "^$out" "$WORK/build.out" | paste -sd ' '); built $(cd "$out/current" && ls ./*.deb | paste -sd ' ')"

# The tree of the previous version: the parent of the commit that added the current version's
# changelog entry (or the checked-out commit, while that entry is not committed yet).
changelog=deploy/debian/changelog
current="$(dpkg-parsechangelog -l "$repo/$changelog" -S Version)"
previous="$(dpkg-parsechangelog -l "$repo/$changelog" -o 1 -c 1 -S Version)"
previousState() {
    rm -rf "$out/previous"
    mkdir -p "$out/previous"
    echo "$*" >"$out/previous/none"
    echo "note: no package of the previous version: $*"
    exit 0
}
[ -n "$previous" ] || previousState "deploy/debian/changelog has one entry only"
command -v git >/dev/null && git -C "$repo" rev-parse --git-dir >/dev/null 2>&1 ||
    previousState "the source tree is not a git checkout"
added="$(git -C "$repo" log --format=%H -S"greeter ($current)" -- "$changelog" | tail -n 1)"
candidate=HEAD
[ -z "$added" ] || candidate="$added^"
commit="$(git -C "$repo" rev-parse --verify --quiet "$candidate^{commit}")" ||
    previousState "git history does not hold $candidate (a shallow clone?)"
top="$(git -C "$repo" show "$commit:$changelog" 2>/dev/null | head -n 1)"
case "$top" in
"greeter ($previous) "*) ;;
*) previousState "at ${commit:0:12} the latest entry of $changelog is not $previous: $top" ;;
esac

if [ "$(cat "$out/previous/commit" 2>/dev/null)" = "$commit" ] && ls "$out/previous/greeter_${previous}_"*.deb >/dev/null 2>&1; then
    saw "make deb" "previous version $previous from ${commit:0:12}, built before: $(cd "$out/previous" && ls ./*.deb | paste -sd ' ')"
    exit 0
fi
rm -rf "$out/previous"
mkdir -p "$out/previous/src"
git -C "$repo" archive "$commit" | tar -x -C "$out/previous/src"
# Its own make, not the one that runs this test (whose jobserver and flags are not for it).
(cd "$out/previous/src" && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL DEB_BUILD_OPTIONS="nocheck" DEB_BUILD_PROFILES=nocheck \
    make deb JOBS="$jobs") >"$WORK/previous.out" 2>&1 ||
    fail "make deb of the previous version ($previous at ${commit:0:12}) failed: $(tail -n 30 "$WORK/previous.out")"
cp "$out/previous/src/build/package/"*"_${previous}_"*.deb "$out/previous/" ||
    fail "make deb of $previous at ${commit:0:12} made no greeter_${previous}_*.deb"
rm -rf "$out/previous/src"
echo "$commit" >"$out/previous/commit"
saw "make deb" "previous version $previous from ${commit:0:12}: $(cd "$out/previous" && ls ./*.deb | paste -sd ' ')"
