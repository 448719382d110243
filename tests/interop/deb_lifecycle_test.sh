#!/usr/bin/env bash
# The package's life on a copy of this very system, as dpkg runs it: the previous version installed,
# then enabled by the administrator, upgraded to this one (with greeter-dbgsym), removed and
# purged. The copy is an overlay of the root file system on a tmpfs, in a mount namespace of the
# test's own, entered with chroot: nothing of the machine changes. No systemd runs there (its /run
# is empty), so the maintainer scripts take their systemd-less paths; deb_scripts_test.sh covers
# the others. After each step: what dpkg records, the files, the unit's enablement link, and the
# installed program answering; after the purge nothing of the package is left.
# Usage: deb_lifecycle_test.sh BUILD_DIR
source "$(dirname "$0")/lib.sh"
need_root "it mounts a copy of the root file system and runs dpkg in it"
need dpkg-deb curl
build="$1"
load_packages "$build"
UNSHARE_EXTRA=(--mount)
enter_netns "$@"
begin_test

mount --make-rprivate / 2>/dev/null || true
layer="$WORK/layer"
mkdir -p "$layer"
mount -t tmpfs -o size=1g tmpfs "$layer" || fail "cannot mount a tmpfs for the copy"
# The copy's mounts go before anything is removed; none of them is the machine's own (its /dev is
# a few device nodes of its own).
at_exit 'umount -R "$layer"'
mkdir "$layer/upper" "$layer/work" "$layer/root"
root="$layer/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$root" ||
    skip "cannot mount an overlay of the root file system: $(dmesg 2>/dev/null | tail -n 1)"
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=755 tmpfs "$root/dev"
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$node"
    mknod -m 666 "$root/dev/$name" c "$major" "$minor"
done
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
in_root() { chroot "$root" "$@"; }
cp "$CURRENT_DEB" "$DBGSYM_DEB" ${PREVIOUS_DEB:+"$PREVIOUS_DEB"} "$root/tmp/"
current="$(dpkg-deb -f "$CURRENT_DEB" Version)"

# A copy of a machine that has the package already starts without it.
if in_root dpkg-query -W greeter >/dev/null 2>&1; then
    in_root dpkg --purge greeter-dbgsym greeter >"$WORK/dpkg.out" 2>&1 || fail "cannot purge the machine's own greeter"
fi
# What the copy holds before the package, to tell what it leaves behind.
snapshot() { (cd "$root" && find etc usr var lib* opt srv -xdev -not -type d 2>/dev/null | LC_ALL=C sort); }
snapshot >"$WORK/before"

state() { in_root dpkg-query -W -f='${Version} ${db:Status-Abbrev}' "$1" 2>/dev/null | sed 's/ *$//' || true; }
dpkg_in_root() {
    in_root dpkg "$@" >"$WORK/dpkg.out" 2>&1 || fail "dpkg $*: $(cat "$WORK/dpkg.out")"
}
# serves BINARY: the installed program answers a request on port 8080 (of the test's namespace).
serves() {
    # chroot executes the program: $! is the server's own pid.
    chroot "$root" "$1" </dev/null >/dev/null 2>"$WORK/greeter.err" &
    GREETER_PIDS+=($!)
    wait_for_port 8080 || fail "$1 in the copy did not listen: $(cat "$WORK/greeter.err")"
    local body
    body="$(curl -sS --max-time 5 http://127.0.0.1:8080/installed)"
    stop_greeters
    wait_port_free || fail "$1 still accepts after it was killed"
    expect_eq "$1 answers" 'Hello, "/installed"' "$body"
}
unit=/lib/systemd/system/greeter.service
link=/etc/systemd/system/multi-user.target.wants/greeter.service
record=/var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/greeter.service

if [ -n "$PREVIOUS_DEB" ]; then
    previous="$(dpkg-deb -f "$PREVIOUS_DEB" Version)"
    dpkg_in_root --install "/tmp/$(basename "$PREVIOUS_DEB")"
    expect_eq "after installing $previous" "$previous ii" "$(state greeter)"
    [ -e "$root$link" ] && fail "installing $previous enabled the unit"
    serves /usr/bin/greeter
    # The administrator enables the unit, as systemctl enable does.
    mkdir -p "$(dirname "$root$link")"
    ln -s "$unit" "$root$link"
    saw dpkg "installed $previous: $(state greeter), answers; enabled by the administrator"

    dpkg_in_root --install "/tmp/$(basename "$CURRENT_DEB")" "/tmp/$(basename "$DBGSYM_DEB")"
    expect_eq "after the upgrade to $current" "$current ii" "$(state greeter)"
    expect_has "the upgrade" "Unpacking greeter ($current) over ($previous)" "$(cat "$WORK/dpkg.out")"
    [ -L "$root$link" ] || fail "the upgrade lost the administrator's enablement link $link"
    [ -e "$root$record" ] || fail "the upgrade did not record the enablement for a purge ($record)"
    upgraded="upgraded to $current with greeter-dbgsym: $(state greeter), the enablement kept and recorded"
else
    echo "note: no upgrade from the previous version: $PREVIOUS_NONE"
    dpkg_in_root --install "/tmp/$(basename "$CURRENT_DEB")" "/tmp/$(basename "$DBGSYM_DEB")"
    expect_eq "after installing $current" "$current ii" "$(state greeter)"
    [ -e "$root$link" ] && fail "installing $current enabled the unit"
    upgraded="installed $current with greeter-dbgsym: $(state greeter), the unit not enabled"
fi
# The files of this version, as the package holds them, and the program from it.
dpkg-deb -x "$CURRENT_DEB" "$WORK/files"
for file in /usr/bin/greeter /usr/bin/greeter-src $unit; do
    cmp -s "$WORK/files$file" "$root$file" || fail "$file in the copy is not the one of $current"
done
expect_eq "greeter-dbgsym" "$current ii" "$(state greeter-dbgsym)"
serves /usr/bin/greeter
serves /usr/bin/greeter-src
saw dpkg "$upgraded; greeter and greeter-src answer"

dpkg_in_root --remove greeter-dbgsym greeter
# A package with a postrm stays known to dpkg until it is purged.
expect_eq "after removal" "$current rc" "$(state greeter)"
for file in /usr/bin/greeter /usr/bin/greeter-src $unit /usr/share/man/man8/greeter.8.gz; do
    [ -e "$root$file" ] && fail "$file is still there after the removal"
done
removed="removed: $(state greeter), the programs, the unit and the manual page gone"

dpkg_in_root --purge greeter
expect_eq "after the purge" "" "$(state greeter | sed 's/^ *un$//')"
[ -L "$root$link" ] && fail "the purge left the enablement link $link"
# Nothing of the package is left; dpkg's own records, logs and the manual page index may change.
left="$(LC_ALL=C comm -13 "$WORK/before" <(snapshot) | grep -vE '^var/(lib/dpkg|log|cache/man|cache/debconf)/' || true)"
expect_eq "files left after the purge" "" "$left"
saw dpkg "$removed; purged: dpkg no longer knows it, no enablement link and no file of it left"
echo "PASS: install${PREVIOUS_DEB:+, upgrade}, remove and purge"
