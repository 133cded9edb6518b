# Garbage floods of 10,000 datagrams a second. From a stranger's port, all
# through the first sign-in: the client signs in, the pushed response arrives,
# and every local API request is answered within 2 s. Then from the server's
# own address (the relay's port 915) for 20 s: the local API still answers
# every request within 2 s and the host lives on. (Datagrams from the server's
# address are the server's as far as the client can tell, so that flood may
# leave the link in any state, for example with a heartbeat interval of years.)
source "$(dirname "$0")/faults-lib.sh"

printf 'http://flood.test/a\tdespite the flood\n' > "$E2E_DIR/responses.tsv"
start_server_on 9150 server "$E2E_DIR/responses.tsv"
start_peer relay relay 915 9150 200 --garbage 10000 --seed 5 --start-on-signal
relay=$PEER_PID
start_serving_host
wait_listening "$SERVE_PID" 10
udp=$(client_udp_port "$SERVE_PID")
[ -n "$udp" ] || fail "no client socket found"

start_peer flood flood "$udp" 10000 150
flood=$PEER_PID
note "stranger flood on; waiting for the first sign-in (about 60 s)"
deadline=$(( $(date +%s) + 150 ))
answered=0
until [ "$(timed_request http://flood.test/a 2)" = "despite the flood" ]; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "no response within 150 s under the stranger flood"
    answered=$((answered + 1))
    sleep 1
done
kill -0 "$flood" || fail "the stranger flood ended before the response arrived"
kill "$flood"; wait "$flood" 2>/dev/null || true
note "response arrived under the stranger flood; $answered requests, slowest $(slowest_ms) ms"

kill -USR1 "$relay"
note "garbage from the server's address on"
for i in $(seq 1 20); do
    timed_request http://flood.test/a 2 >/dev/null
    answered=$((answered + 1))
    sleep 1
done
kill "$relay"; wait "$relay" 2>/dev/null || true
kill -0 "$SERVE_PID" || fail "the serving host died under the flood"
note "$answered requests answered during the floods, slowest $(slowest_ms) ms"
tail -n 3 "$E2E_DIR/relay.log" "$E2E_DIR/flood.log" >&2
