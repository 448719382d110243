#!/usr/bin/env bash
# Node's http module against the real binary; the checks are in node_client.mjs.
# Usage: node_test.sh BINARY
source "$(dirname "$0")/lib.sh"
need node
enter_netns "$@"
begin_test
start_greeter "$1"
node "$(dirname "$0")/node_client.mjs" || fail "node's http module saw something else (above)"
echo "PASS: node http"
