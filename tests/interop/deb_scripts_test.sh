#!/usr/bin/env bash
# The package's maintainer scripts (dh_installsystemd --no-enable wrote them) as dpkg runs them,
# for each step of a package's life, with systemd running, which the installation in a chroot
# (deb_lifecycle_test.sh) cannot show: a first installation reloads systemd and leaves the unit
# disabled and stopped; an upgrade restarts the service if it runs (or is enabled); a removal
# stops it and reloads systemd; a purge drops the record of its enablement; without a running
# systemd nothing is asked of it. Debian's own deb-systemd-invoke decides what to start;
# systemctl and deb-systemd-helper are stand-ins that answer from the case's state (enabled?
# running?) and log what they were asked to do. /run is a tmpfs of the test's own mount
# namespace, so that "systemd is running" (/run/systemd/system) is the case's choice.
# Usage: deb_scripts_test.sh BUILD_DIR
source "$(dirname "$0")/lib.sh"
need dpkg-deb
[ -x /usr/bin/deb-systemd-invoke ] || skip "deb-systemd-invoke is not installed (Debian's init-system-helpers)"
[ -x /usr/bin/deb-systemd-helper ] || skip "deb-systemd-helper is not installed (Debian's init-system-helpers)"
build="$1"
load_packages "$build"
UNSHARE_EXTRA=(--mount)
enter_netns "$@"
begin_test

dpkg-deb -e "$CURRENT_DEB" "$WORK/control"

mount --make-rprivate / 2>/dev/null || true
mount -t tmpfs -o size=1m tmpfs /run || fail "cannot mount a tmpfs on /run in the private mount namespace"
if [ -e /usr/sbin/policy-rc.d ]; then
    # A build chroot's policy may forbid every action; the cases here want the plain rules.
    printf '#!/bin/sh\nexit 0\n' >/run/policy-rc.d && chmod +x /run/policy-rc.d
    mount --bind /run/policy-rc.d /usr/sbin/policy-rc.d
fi

# Stand-ins: each logs its call (less the flags that change nothing here) and answers queries
# from $ENABLED (enabled or disabled) and $ACTIVE (1: running).
mkdir "$WORK/bin"
cat >"$WORK/bin/systemctl" <<'EOF'
#!/bin/sh
args=""
for a in "$@"; do case "$a" in --system | --quiet | --) ;; *) args="$args $a" ;; esac; done
echo "systemctl$args" >>"$CALLS"
case "$args" in
*is-enabled*) echo "$ENABLED"; [ "$ENABLED" = enabled ] ;;
*is-active*) [ "$ACTIVE" = 1 ] ;;
esac
EOF
cat >"$WORK/bin/deb-systemd-helper" <<'EOF'
#!/bin/sh
args=""
for a in "$@"; do case "$a" in --quiet) ;; *) args="$args $a" ;; esac; done
echo "deb-systemd-helper$args" >>"$CALLS"
case "$args" in
*debian-installed*) [ "$ENABLED" = enabled ] ;;
*was-enabled*) [ "$ENABLED" = enabled ] ;;
esac
EOF
chmod +x "$WORK/bin/systemctl" "$WORK/bin/deb-systemd-helper"

# run_case NAME SYSTEMD ENABLED ACTIVE EXPECTED STEPS: runs the maintainer scripts that STEPS
# names ("prerm upgrade 1.0.0-1; postinst configure 1.0.0-1") as dpkg would, with systemd
# running or absent, the unit enabled or disabled and the service running (1) or not (0), and
# compares the actions they took, queries left out, with EXPECTED ("" for none).
run_case() {
    local name="$1" systemd="$2" list="$6" expected="$5" steps step calls
    rm -rf /run/systemd
    [ "$systemd" = running ] && mkdir -p /run/systemd/system
    export CALLS="$WORK/calls" ENABLED="$3" ACTIVE="$4"
    : >"$CALLS"
    IFS=';' read -ra steps <<<"$list"
    for step in "${steps[@]}"; do
        read -ra step <<<"$step"
        PATH="$WORK/bin:$PATH" sh -e "$WORK/control/${step[0]}" "${step[@]:1}" 2>>"$WORK/scripts.err" ||
            fail "$name: ${step[*]} failed: $(cat "$WORK/scripts.err")"
    done
    calls="$({ grep -v -E 'is-enabled|is-active|debian-installed|was-enabled' "$CALLS" || true; } | paste -sd ';' | sed 's/;/; /g')"
    expect_eq "$name" "$expected" "$calls"
    saw "maintainer scripts" "$name ($list): ${calls:-nothing asked}"
}

unit=greeter.service
run_case "first installation" running disabled 0 \
    "deb-systemd-helper update-state $unit; systemctl daemon-reload" "postinst configure"
run_case "upgrade, running while disabled" running disabled 1 \
    "deb-systemd-helper update-state $unit; systemctl daemon-reload; systemctl restart $unit" \
    "prerm upgrade 1.0.0-1; postrm upgrade 1.0.0-1; postinst configure 1.0.0-1"
run_case "upgrade, stopped and disabled" running disabled 0 \
    "deb-systemd-helper update-state $unit; systemctl daemon-reload" \
    "prerm upgrade 1.0.0-1; postrm upgrade 1.0.0-1; postinst configure 1.0.0-1"
run_case "upgrade, enabled by the admin" running enabled 1 \
    "deb-systemd-helper unmask $unit; deb-systemd-helper enable $unit; deb-systemd-helper update-state $unit; systemctl daemon-reload; systemctl restart $unit" \
    "prerm upgrade 1.0.0-1; postrm upgrade 1.0.0-1; postinst configure 1.0.0-1"
run_case "removal while running" running enabled 1 \
    "systemctl stop $unit; systemctl daemon-reload" "prerm remove; postrm remove"
run_case "purge" running disabled 0 "deb-systemd-helper purge $unit" "postrm purge"
run_case "first installation without systemd running" absent disabled 0 \
    "deb-systemd-helper update-state $unit" "postinst configure"
run_case "removal without systemd running" absent disabled 0 "" "prerm remove; postrm remove"
echo "PASS: maintainer scripts"
