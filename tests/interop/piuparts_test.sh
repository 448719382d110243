#!/usr/bin/env bash
# piuparts on the packages, in a minimal system of this machine's Debian release that debootstrap
# makes from the machine's own Debian mirror: greeter and greeter-dbgsym installed and purged;
# then the previous version installed through apt (from a repository of the test's own), upgraded
# to this one and purged. piuparts compares the system before and after each: no file may be left
# behind, changed or lost. The base system is kept in the build tree (BUILD_DIR/piuparts) for a
# day. Skips with the reason where piuparts cannot run: not root, not installed, no mirror that
# apt knows or that answers.
# Usage: piuparts_test.sh BUILD_DIR
source "$(dirname "$0")/lib.sh"
need_root "piuparts makes and enters a chroot"
need piuparts debootstrap dpkg-scanpackages apt-get
build="$1"
load_packages "$build"
begin_test

codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
[ -n "$codename" ] || skip "/etc/os-release names no release"
mirror="$(apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' "Codename: $codename" 'Component: main' |
    head -n 1)"
[ -n "$mirror" ] || skip "apt knows no mirror of Debian $codename main (its package lists: apt-get update)"

# The base system: made once, then kept for a day (its packages are those of the mirror then).
cache="$build/piuparts"
mkdir -p "$cache"
base="$cache/base-$codename.tgz"
find "$cache" -name 'base-*.tgz' -mmin +1440 -delete
if [ -s "$base" ]; then
    baseArgs=(--basetgz "$base")
    made="the base system kept from an earlier run"
else
    baseArgs=(--save "$base")
    made="a base system made by debootstrap"
fi

args=(--distribution "$codename" --mirror "$mirror main" --tmpdir "$WORK" "${baseArgs[@]}")
if [ -n "$PREVIOUS_DEB" ]; then
    # The previous version where apt finds it: piuparts installs it from there, then upgrades.
    repo="$WORK/previous"
    mkdir "$repo"
    cp "$PREVIOUS_DEB" "$repo/"
    (cd "$repo" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)
    args+=(--bindmount "$repo" --extra-repo "deb [trusted=yes] file://$repo ./")
    previous="$(dpkg-deb -f "$PREVIOUS_DEB" Version)"
else
    echo "note: no upgrade test: $PREVIOUS_NONE"
fi

start=$SECONDS
status=0
timeout 270 piuparts "${args[@]}" --log-file "$WORK/piuparts.log" "$CHANGES" >/dev/null 2>&1 || status=$?
log="$WORK/piuparts.log"
results="$(grep -oE '(PASS|FAIL|SKIP): [^.]*\.' "$log" | paste -sd ' ' || true)"
if [ $status -ne 0 ]; then
    # Before the first test: the base system could not be made (no mirror, say); after: a failure.
    case "$results" in
    *FAIL:* | *PASS:*) fail "piuparts failed ($status): $results; $(grep -E 'ERROR|FAIL' "$log" | tail -n 20)" ;;
    esac
    rm -f "$base"
    [ $status -ne 124 ] || skip "piuparts did not finish within 270 s (the mirror $mirror too slow?)"
    skip "piuparts could not set up a $codename system from $mirror: $(grep -E 'ERROR|failed' "$log" | tail -n 3 | paste -sd ' ')"
fi
expect_has "piuparts' install and purge test" "PASS: Installation and purging test." "$results"
if [ -n "$PREVIOUS_DEB" ]; then
    expect_has "piuparts' upgrade test from $previous" "PASS: Installation, upgrade and purging tests." "$results"
    expect_has "the previous version through apt" "apt-cache knows about the following packages: greeter" "$(cat "$log")"
fi
saw piuparts "$(piuparts --version 2>/dev/null | head -n 1), $codename from $mirror, $made," \
    "$(basename "$CHANGES")${previous:+ over $previous}, $((SECONDS - start)) s: $results"
echo "PASS: piuparts"
