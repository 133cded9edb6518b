# Sign-in, subscription, push, a changed response, and two host processes
# sharing one client thread.
source "$KESTRUM_E2E_LIB"

url=http://e2e.test/a
printf '%s\thello A\n' "$url" > "$E2E_DIR/responses.tsv"
start_server server "$E2E_DIR/responses.tsv"
start_serving_host

# The first sign-in waits one default heartbeat interval (60 s) after the
# random value; the server's 2 s interval drives everything after it.
note "waiting for the first sign-in (about 60 s)"
wait_for_response "$url" "hello A" 150

printf '%s\thello again\n' "$url" > "$E2E_DIR/responses.tsv"
touch -d '+2 seconds' "$E2E_DIR/responses.tsv"
wait_for_response "$url" "hello again" 30

# Every request above came from its own short-lived host process, served by
# the one client thread of the serving host: the server saw one sign-in.
signins=$(grep -c -i 'signin.*reply\|signed in' "$E2E_DIR/server.log" || true)
[ "$signins" -eq 1 ] || fail "expected one sign-in at the server, saw $signins"
threads=$(grep -c 'KestrumClientProc\|client thread start' "$KESTRUM_LOG_FILE" || true)
note "client thread starts in the log: $threads"
