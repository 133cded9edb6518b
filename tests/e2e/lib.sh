# Helpers shared by the end-to-end scripts. Each script runs inside netns-run,
# so 127.0.0.1:915 and the listen-port record are its own.
set -euo pipefail

E2E_DIR=$(mktemp -d /tmp/kestrum-e2e.XXXXXX)
E2E_PIDS=()
export KESTRUM_DEBUG_MARKER="$E2E_DIR/debug-marker"
export KESTRUM_LOG_FILE="$E2E_DIR/client.log"
: > "$KESTRUM_DEBUG_MARKER"
export KESTRUM_SERVER_HOST=127.0.0.1

e2e_cleanup() {
    local rc=$?
    for pid in "${E2E_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ $rc -ne 0 ]; then
        for f in "$E2E_DIR"/*.log; do
            [ -f "$f" ] || continue
            echo "---- $f (last 40 lines)" >&2
            tail -n 40 "$f" >&2
        done
    fi
    [ -n "${KESTRUM_E2E_KEEP:-}" ] && echo "kept $E2E_DIR" >&2 || rm -rf "$E2E_DIR"
    exit $rc
}
trap e2e_cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "[$(date +%T)] $*" >&2; }

# start_server NAME RESPONSES_FILE [extra options...]: the reference server on 127.0.0.1:915.
start_server() {
    local name=$1 responses=$2; shift 2
    "$KESTRUM_SERVER_BIN" --listen 127.0.0.1:915 --heartbeat 2 --responses "$responses" "$@" \
        2>"$E2E_DIR/$name.log" &
    E2E_PIDS+=($!)
    SERVER_PID=$!
}

# start_serving_host: a host process that keeps one client thread running for the others;
# returns once a client answers on the published port. A request host started before that
# finds no port and starts a second client, whose datagrams a relay in front of the server
# would pass on from its own one address, mixed with those of the first.
start_serving_host() {
    "$KESTRUM_GET_BIN" --serve 2>"$E2E_DIR/serve.log" &
    E2E_PIDS+=($!)
    SERVE_PID=$!
    local deadline=$(( $(date +%s) + 20 )) rc
    while :; do
        rc=0
        "$KESTRUM_GET_BIN" --status >/dev/null 2>&1 || rc=$?
        [ "$rc" -ne 2 ] && return 0
        kill -0 "$SERVE_PID" 2>/dev/null || fail "the serving host ended before its client answered"
        [ "$(date +%s)" -lt "$deadline" ] || fail "the serving host's client did not answer within 20 s"
        sleep 0.1
    done
}

# request URL: one RequestURL from a fresh host process; prints the response (may be empty).
request() { "$KESTRUM_GET_BIN" --wait 0 "$1" 2>/dev/null || true; }

# wait_for_response URL EXPECTED SECONDS: polls RequestURL until it returns EXPECTED.
wait_for_response() {
    local url=$1 want=$2 secs=$3 got=""
    local deadline=$(( $(date +%s) + secs ))
    while [ "$(date +%s)" -lt "$deadline" ]; do
        got=$(request "$url")
        [ "$got" = "$want" ] && { note "got '$want' for $url"; return 0; }
        sleep 1
    done
    fail "no '$want' for $url within ${secs}s (last: '$got')"
}

# local_api PATH: one GET of PATH (with its query) to the running client's local API, with a
# client id of the test's own choosing in the query; prints the reply's body.
local_api() {
    local port reply
    port=$("$KESTRUM_GET_BIN" --status 2>/dev/null | awk '$1 == "local" && $2 == "API" && $3 == "port" { print $4 }')
    [ -n "$port" ] || fail "the running client tells no local API port"
    exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot reach the local API on port $port"
    printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$1" >&3
    reply=$(cat <&3)
    exec 3<&-
    printf '%s' "${reply#*$'\r\n\r\n'}"
}
