# Hostile local clients of the local API: 10,000 connections that send
# nothing, 50 that send a request one byte every 200 ms, and a request with a
# 1 MB query: an ordinary request every 250 ms is still answered within 2 s.
source "$(dirname "$0")/faults-lib.sh"

start_serving_host
wait_listening "$SERVE_PID" 10
port=$(local_api_port "$SERVE_PID")
"$FAULT_PEER_BIN" hostile-http "$port" 25 10000 50 2>"$E2E_DIR/hostile.log" || {
    cat "$E2E_DIR/hostile.log" >&2
    fail "ordinary requests went unanswered"
}
grep 'hostile-http' "$E2E_DIR/hostile.log" >&2
kill -0 "$SERVE_PID" || fail "the serving host died"
# Only 127.0.0.1 is listened on.
ss -Htlnp | grep "pid=$SERVE_PID," | grep -v ' 127\.0\.0\.1:' && fail "a listener beyond 127.0.0.1"
true
