# Helpers of the fault scripts, over the end-to-end ones (lib.sh).
source "$KESTRUM_E2E_LIB"

# start_server_on PORT NAME RESPONSES: the reference server on 127.0.0.1:PORT (behind a relay).
start_server_on() {
    "$KESTRUM_SERVER_BIN" --listen "127.0.0.1:$1" --heartbeat 2 --responses "$3" 2>"$E2E_DIR/$2.log" &
    E2E_PIDS+=($!)
    SERVER_PID=$!
}

# start_peer NAME ARGS...: a fault-peer in the background, its output in NAME.log.
start_peer() {
    local name=$1; shift
    "$FAULT_PEER_BIN" "$@" 2>"$E2E_DIR/$name.log" &
    E2E_PIDS+=($!)
    PEER_PID=$!
}

# local_api_port PID: the local API port the process listens on, or nothing.
local_api_port() {
    ss -Htlnp 2>/dev/null | grep "pid=$1," | awk '{print $4}' | sed 's/.*://' | head -n 1
}

# client_udp_port PID: the UDP port of the process's client socket, or nothing.
client_udp_port() {
    ss -Huanp 2>/dev/null | grep "pid=$1," | awk '{print $4}' | sed 's/.*://' | head -n 1
}

# wait_listening PID SECONDS: until the process's client listens on its local API.
wait_listening() {
    local deadline=$(( $(date +%s) + $2 ))
    while [ "$(date +%s)" -lt "$deadline" ]; do
        [ -n "$(local_api_port "$1")" ] && return 0
        kill -0 "$1" 2>/dev/null || fail "process $1 ended before its client listened"
        sleep 0.1
    done
    fail "process $1 did not listen within $2 s"
}

# wait_signed_in SECONDS: until the client's log shows its first sign-in.
wait_signed_in() {
    note "waiting for the first sign-in (about 60 s)"
    local deadline=$(( $(date +%s) + $1 ))
    until grep -q 'Transit to online' "$KESTRUM_LOG_FILE" 2>/dev/null; do
        [ "$(date +%s)" -lt "$deadline" ] || fail "no sign-in within $1 s"
        sleep 1
    done
}

# timed_request URL LIMIT: one RequestURL from a fresh host, which must return within LIMIT seconds.
timed_request() {
    local start=$(date +%s%N) got
    got=$(timeout "$2" "$KESTRUM_GET_BIN" --wait 0 "$1" 2>/dev/null) || [ $? -eq 1 ] ||
        fail "RequestURL for $1 did not return within $2 s"
    local ms=$(( ($(date +%s%N) - start) / 1000000 ))
    [ "$ms" -le "$(slowest_ms)" ] || echo "$ms" > "$E2E_DIR/slowest-ms"
    printf '%s' "$got"
}

# slowest_ms: the longest timed_request so far, in milliseconds.
slowest_ms() { cat "$E2E_DIR/slowest-ms" 2>/dev/null || echo 0; }
