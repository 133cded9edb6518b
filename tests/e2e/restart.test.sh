# The server killed and restarted: the client goes offline, signs in again,
# sends its list again, and responses flow again.
source "$KESTRUM_E2E_LIB"

url=http://e2e.test/r
printf '%s\tbefore restart\n' "$url" > "$E2E_DIR/responses1.tsv"
printf '%s\tafter restart\n' "$url" > "$E2E_DIR/responses2.tsv"
start_server server1 "$E2E_DIR/responses1.tsv"
start_serving_host

note "waiting for the first sign-in (about 60 s)"
wait_for_response "$url" "before restart" 150

kill -9 "$SERVER_PID"
note "server killed"
sleep 3
start_server server2 "$E2E_DIR/responses2.tsv"
wait_for_response "$url" "after restart" 90
grep -q "Transit to offline" "$KESTRUM_LOG_FILE" || fail "the client never went offline"
# One restart costs one sign-in: the old session's reliable messages end with
# the new sign-in, so the restarted server never rejects one into a second.
sleep 5
signins=$(grep -c 'signed in from' "$E2E_DIR/server2.log" || true)
rejected=$(grep -c 'is not signed in here' "$E2E_DIR/server2.log" || true)
note "restarted server: $signins sign-in(s), $rejected message(s) of the old session refused"
[ "$signins" -eq 1 ] || fail "$signins sign-ins at the restarted server, not one"
