#!/usr/bin/env bash
# cmake --install into a scratch prefix: the two programs, the man page and the systemd unit, in
# their GNU places. The man page renders without warnings; systemd-analyze verifies the unit and
# rates its sandbox; every system call that the installed greeter makes while serving is one that
# the unit's filter allows, and every socket is of an allowed family.
# Usage: install_test.sh BUILD_DIR
source "$(dirname "$0")/lib.sh"
need cmake curl
build="$1"
enter_netns "$@"
begin_test

# expand_filter @GROUP: the system call names of a filter group, nested groups expanded.
expand_filter() {
    local name
    systemd-analyze syscall-filter "$1" | tail -n +2 | sed 's/^ *//; /^#/d; /^$/d' | while read -r name; do
        case "$name" in @*) expand_filter "$name" ;; *) echo "$name" ;; esac
    done
}

prefix="$WORK/prefix"
cmake --install "$build" --prefix "$prefix" >"$WORK/install.log" || fail "cmake --install failed: $(cat "$WORK/install.log")"
files="$(cd "$prefix" && find . -type f -o -type l | sort | paste -sd ' ')"
expect_eq "installed files" \
    "./bin/greeter ./bin/greeter-src ./lib/systemd/system/greeter.service ./share/doc/greeter/copyright ./share/man/man8/greeter-src.8 ./share/man/man8/greeter.8" \
    "$files"
expect_eq "greeter-src's man page" "greeter.8" "$(readlink "$prefix/share/man/man8/greeter-src.8")"
unit="$prefix/lib/systemd/system/greeter.service"
expect_eq "ExecStart" "ExecStart=$prefix/bin/greeter" "$(grep '^ExecStart=' "$unit")"
saw "cmake --install" "$files"

# The man page: roff without warnings, and the sections that an operator looks for.
if command -v groff >/dev/null && command -v man >/dev/null; then
    warnings="$(groff -man -ww -z "$prefix/share/man/man8/greeter.8" 2>&1)"
    expect_eq "groff warnings" "" "$warnings"
    page="$(MANWIDTH=100 man -l "$prefix/share/man/man8/greeter.8" 2>&1 | tr -s " ")"
    expect_eq "greeter-src's page" "$page" "$(MANWIDTH=100 man -l "$prefix/share/man/man8/greeter-src.8" 2>&1 | tr -s " ")"
    for section in NAME SYNOPSIS DESCRIPTION REPLIES "LOG LINES" SIGNALS "EXIT STATUS" ENVIRONMENT FILES; do
        grep -q "^$section\$" <<<"$page" || fail "man page has no $section section"
    done
    expect_has "man page port" "TCP port 8080" "$page"
    expect_has "man page TZ" "TZ" "$page"
    expect_has "man page FILES names the unit" "greeter.service" "$(sed -n '/^FILES$/,/^EXAMPLES$/p' <<<"$page")"
    see_also="$(sed -n '/^SEE ALSO$/,$p' <<<"$page" | tr -d '\n')"
    for page_ref in "systemd.service(5)" "tini(1)"; do
        expect_has "man page SEE ALSO" "$page_ref" "$see_also"
    done
    saw man "greeter(8) renders, no groff warnings, $(wc -l <<<"$page") lines"
else
    echo "note: man page rendering skipped: man-db or groff is not installed"
fi

# The unit: systemd-analyze verify (Documentation= resolves to the installed man page) and the
# exposure rating of its sandbox.
if command -v systemd-analyze >/dev/null; then
    out="$(MANPATH="$prefix/share/man" systemd-analyze verify "$unit" 2>&1)" || fail "systemd-analyze verify: $out"
    expect_eq "verify output" "" "$out"
    rating="$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1 | sed -n 's/.*Overall exposure level for greeter.service: *//p')"
    exposure="${rating%% *}"
    [ -n "$exposure" ] || fail "no exposure rating"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "sandbox exposure $rating is above 2.0"
    saw systemd-analyze "verify: no findings; security: exposure $rating"

    # The system calls the installed greeter makes while serving GET, POST, a 100-continue upload,
    # a body too large to read and HTTP/1.0, against the unit's system call filter and address
    # families.
    if command -v strace >/dev/null; then
        strace -f -qq -o "$WORK/strace.txt" "$prefix/bin/greeter" </dev/null >/dev/null 2>"$WORK/greeter.err" &
        tracer=$!
        GREETER_PIDS+=($tracer)
        wait_for_port 8080 || fail "greeter under strace did not listen: $(cat "$WORK/greeter.err")"
        # Killing strace would leave the traced greeter running: kill greeter first.
        traced="$(cat "/proc/$tracer/task/$tracer/children")"
        GREETER_PIDS=(${traced} "${GREETER_PIDS[@]}")
        head -c 300000 /dev/zero >"$WORK/big"
        c() { curl -sS --max-time 10 "$@" >/dev/null; }
        c http://127.0.0.1:8080/a http://127.0.0.1:8080/b
        c -d x=1 http://127.0.0.1:8080/post
        c -H 'Expect: 100-continue' --data-binary @"$WORK/big" http://127.0.0.1:8080/expect
        c -H 'Expect:' --data-binary @"$WORK/big" http://127.0.0.1:8080/big || true
        c -0 'http://[::1]:8080/old'
        sleep 0.6 # the lingering close of the large body
        stop_greeters
        used="$(sed -nE 's/^[0-9]+ +([a-z_0-9]+)\(.*/\1/p' "$WORK/strace.txt" | grep -vx execve | LC_ALL=C sort -u)"
        # The filter as the unit states it: allow lists, then deny lists after "~".
        allow=() deny=()
        while read -r value; do
            case "$value" in "~"*) deny+=(${value#\~}) ;; *) allow+=($value) ;; esac
        done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
        [ ${#allow[@]} -gt 0 ] || fail "the unit has no SystemCallFilter allow list"
        expand_all() { local g; for g in "$@"; do expand_filter "$g"; done | LC_ALL=C sort -u; }
        allowed="$(LC_ALL=C comm -23 <(expand_all "${allow[@]}") <(expand_all "${deny[@]}"))"
        denied="$(LC_ALL=C comm -23 <(echo "$used") <(echo "$allowed") | paste -sd ' ')"
        expect_eq "system calls outside the unit's filter" "" "$denied"
        families="$(grep -oE '^[0-9]+ +socket\(AF_[A-Z0-9]+' "$WORK/strace.txt" | sed 's/.*(//' | sort -u | paste -sd ' ')"
        permitted=" $(sed -n 's/^RestrictAddressFamilies=//p' "$unit") "
        for family in $families; do
            case "$permitted" in *" $family "*) ;; *) fail "socket of family $family, not in$permitted" ;; esac
        done
        saw strace "$(wc -l <<<"$used") distinct system calls, all inside ${allow[*]} less ${deny[*]};" \
            "socket families: $families (the unit allows$permitted)"
    else
        echo "note: system call check skipped: strace is not installed"
    fi
else
    echo "note: unit checks skipped: systemd-analyze is not installed (it comes only with the systemd package)"
fi
echo "PASS: cmake --install"
