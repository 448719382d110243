#!/usr/bin/env bash
# Python's http.client (Debian's python3) against the real binary; the checks are in python_client.py.
# Usage: python_test.sh BINARY
source "$(dirname "$0")/lib.sh"
python=/usr/bin/python3
[ -x "$python" ] || skip "Debian's python3 is not installed"
enter_netns "$@"
begin_test
start_greeter "$1"
"$python" "$(dirname "$0")/python_client.py" || fail "http.client saw something else (above)"
echo "PASS: http.client"
