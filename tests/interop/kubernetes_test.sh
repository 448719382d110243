#!/usr/bin/env bash
# deploy/kubernetes.yaml as a cluster would take it: every document valid against the Kubernetes
# API schema (the npm package kubernetes-models, installed from tests/interop/manifest's lock
# file), the image that `make image` tags, HTTP probes, a preStop pause longer than the readiness
# period, resource requests and limits, the security context; then each probe's request, sent to
# the real program, gets a 200.
# Usage: kubernetes_test.sh MANIFEST VERSION VALIDATOR_DIR BINARY
source "$(dirname "$0")/lib.sh"
need node npm curl
manifest="$1" version="$2" validator="$3" binary="$4"
sources="$(cd "$(dirname "$0")/manifest" && pwd)"

# Outside the private network namespace (npm needs the registry): install the validator and
# validate, then hand the probes on to the part that runs in the namespace.
validate_manifest() {
    # The validator and its dependencies, exactly as locked, in the build tree (once per lock file).
    mkdir -p "$validator"
    if ! cmp -s "$sources/package-lock.json" "$validator/package-lock.json" || [ ! -d "$validator/node_modules" ]; then
        cp "$sources/package.json" "$sources/package-lock.json" "$validator/"
        (cd "$validator" && timeout 240 npm ci --no-audit --no-fund --ignore-scripts) >"$validator/npm.log" 2>&1 || {
            rm -f "$validator/package-lock.json"
            skip "cannot install the manifest validator with npm: $(tail -3 "$validator/npm.log")"
        }
    fi
    cp "$sources/validate.mjs" "$validator/"
    local models out line
    models="$(node -p 'require("'"$validator"'/node_modules/kubernetes-models/package.json").version')"
    out="$(node "$validator/validate.mjs" "$manifest" "$version" 2>&1)" || fail "$(basename "$manifest"): $out"
    while read -r line; do
        case "$line" in PROBE*) ;; *) saw "kubernetes-models $models" "$line" ;; esac
    done <<<"$out"
    GREETER_PROBES="$(grep '^PROBE ' <<<"$out")"
    export GREETER_PROBES
}
[ "${GREETER_INTEROP_NETNS:-}" = "$$" ] || validate_manifest

# The probes' requests against the real program: the kubelet counts 200-399 as success.
enter_netns "$@"
begin_test
start_greeter "$binary"
while IFS=' ' read -r _ kind path port headers; do
    args=()
    if [ -n "$headers" ]; then
        IFS=$'\t' read -ra list <<<"$headers"
        for h in "${list[@]}"; do args+=(-H "$h"); done
    fi
    code="$(curl -sS --max-time 5 -o /dev/null -w '%{http_code}' "${args[@]}" "http://127.0.0.1:$port$path")"
    expect_eq "$kind GET $path" 200 "$code"
    saw curl "$kind: GET $path on port $port -> $code"
done <<<"$GREETER_PROBES"
echo "PASS: kubernetes manifest"
