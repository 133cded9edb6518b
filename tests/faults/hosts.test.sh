# Host processes that end badly: one killed (SIGKILL) while its client
# publishes the listen port, one ended by SIGTERM while serving and one while
# waiting for a response. Requests from other processes never hang, a new host
# takes over the record, and its client signs in and serves responses.
source "$(dirname "$0")/faults-lib.sh"

printf 'http://hosts.test/a\tsurvivor\n' > "$E2E_DIR/responses.tsv"
start_server server "$E2E_DIR/responses.tsv"

# SIGTERM to a serving host: it stops its client, withdraws the port, exits 0.
"$KESTRUM_GET_BIN" --serve 2>"$E2E_DIR/term.log" &
term=$!
wait_listening "$term" 10
kill -TERM "$term"
rc=0; timeout 10 tail --pid="$term" -f /dev/null || fail "SIGTERM did not end the serving host within 10 s"
wait "$term" || rc=$?
[ "$rc" -eq 0 ] || fail "the serving host exited $rc after SIGTERM"

# SIGTERM to a host waiting for a response: it ends with 128 + 15.
"$KESTRUM_GET_BIN" --wait 100 http://hosts.test/waiting 2>"$E2E_DIR/waiting.log" >/dev/null &
waiting=$!
wait_listening "$waiting" 10
kill -TERM "$waiting"
rc=0; wait "$waiting" || rc=$?
[ "$rc" -eq 143 ] || fail "a waiting host exited $rc after SIGTERM, not 143"

# SIGKILL to the host whose client publishes the port.
"$KESTRUM_GET_BIN" --serve 2>"$E2E_DIR/killed.log" &
killed=$!
wait_listening "$killed" 10
kill -KILL "$killed"
wait "$killed" 2>/dev/null || true
# A caller finds the dead publisher's record, starts its own client and returns.
timed_request http://hosts.test/a 10 >/dev/null
start_serving_host
wait_listening "$SERVE_PID" 10
note "waiting for the new client's sign-in (about 60 s)"
wait_for_response http://hosts.test/a survivor 170
note "slowest request $(slowest_ms) ms"
