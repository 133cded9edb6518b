# A server that restarts with a fresh sequence counter: the client signs in
# again, and the new session's messages, which carry the numbers the previous
# session used (its sign-in replies, then a push of the same URL with the same
# number as before), are taken as new, not dropped as repeats of the old
# session's.
source "$(dirname "$0")/faults-lib.sh"

url=http://session.test/a
start_peer server restarting-server 915 "$url" 280
start_serving_host
wait_listening "$SERVE_PID" 10
request "$url" >/dev/null # registers the URL
note "waiting for the first sign-in (about 60 s)"
wait_for_response "$url" "session 1" 170
wait_for_response "$url" "session 2" 40
[ "$(grep -c 'Transit to online' "$KESTRUM_LOG_FILE")" -ge 2 ] || fail "the client did not sign in twice"
grep -q 'session 2: push 3 acknowledged' "$E2E_DIR/server.log" ||
    fail "the second session's push was not acknowledged: $(cat "$E2E_DIR/server.log")"
