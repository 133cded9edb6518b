# A long-lived host beside a stream of short-lived ones: a new `kestrum-get
# --wait 0` every second, each of which starts a client of its own whenever it
# finds no port and is gone half a second later. The serving host starts while
# a short-lived host's client publishes, so its first call finds that port and
# starts nothing. Yet the serving host's client must take the record within
# seconds, keep it while the short hosts come and go, and be the one client
# that signs in, within about one first-sign-in wait (60 s). About 80 s.
source "$(dirname "$0")/faults-lib.sh"

printf 'http://short.test/a\tanswered\n' > "$E2E_DIR/responses.tsv"
start_server server "$E2E_DIR/responses.tsv"

# published_pid: the process id of the client whose port is published, or nothing.
published_pid() {
    "$KESTRUM_GET_BIN" --status --json --timeout 2 2>/dev/null | grep -o '"ProcessId":[0-9]*' | cut -d: -f2 || true
}

# The short-lived hosts; each one's process id goes to short-pids, so the
# script ends every one it started, however it ends.
short_hosts() {
    while :; do
        "$KESTRUM_GET_BIN" --wait 0 http://short.test/a >/dev/null 2>&1 &
        echo $! >> "$E2E_DIR/short-pids"
        sleep 1
    done
}
short_cleanup() {
    local rc=$?
    [ -z "${STREAM_PID:-}" ] || kill "$STREAM_PID" 2>/dev/null || true
    [ -f "$E2E_DIR/short-pids" ] && xargs kill -KILL < "$E2E_DIR/short-pids" 2>/dev/null || true
    (exit $rc)
    e2e_cleanup
}
trap short_cleanup EXIT

# A short-lived host that lives a little longer (3 s): its client publishes
# when the serving host makes its first call.
"$KESTRUM_GET_BIN" --wait 3 http://short.test/never >/dev/null 2>&1 &
FIRST_PID=$!
echo "$FIRST_PID" >> "$E2E_DIR/short-pids"
deadline=$(( $(date +%s) + 10 ))
until [ "$(published_pid)" = "$FIRST_PID" ]; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "the first short-lived host's client did not publish within 10 s"
    sleep 0.1
done
short_hosts &
STREAM_PID=$!
"$KESTRUM_GET_BIN" --serve 2>"$E2E_DIR/serve.log" &
E2E_PIDS+=($!)
SERVE_PID=$!
started=$(date +%s)
note "serving host $SERVE_PID started while the short-lived host $FIRST_PID publishes"

# The serving host's client takes the record within seconds (the first
# short-lived host has gone by then) and keeps it from then on.
deadline=$(( started + 15 ))
until [ "$(published_pid)" = "$SERVE_PID" ]; do
    [ "$(date +%s)" -lt "$deadline" ] ||
        fail "the serving host's client did not take the record within 15 s (published: '$(published_pid)')"
    sleep 0.2
done
note "the serving host's client publishes $(( $(date +%s) - started )) s after its start"
server_lines=$(wc -l < "$E2E_DIR/server.log")

note "waiting for its sign-in (about 60 s) while a short-lived host starts every second"
online=""
while [ "$(( $(date +%s) - started ))" -le 100 ]; do
    pid=$(published_pid)
    [ -z "$pid" ] || [ "$pid" = "$SERVE_PID" ] || fail "a short-lived host's client ($pid) took the record"
    rc=0
    "$KESTRUM_GET_BIN" --status --timeout 2 >/dev/null 2>&1 || rc=$?
    [ "$rc" -eq 0 ] && { online=$(( $(date +%s) - started )); break; }
    sleep 1
done
[ -n "$online" ] || fail "the serving host's client was not online within 100 s"
note "online $online s after the serving host started"
[ "$online" -le 80 ] || fail "online only $online s after the serving host started, not within about 60 s"
[ "$(published_pid)" = "$SERVE_PID" ] || fail "the online client is not the serving host's"

# Everything after the serving host took the record: one client signed in.
signins=$(tail -n +"$((server_lines + 1))" "$E2E_DIR/server.log" | grep -c 'signed in from' || true)
note "sign-ins since the serving host took the record: $signins"
[ "$signins" -eq 1 ] || fail "$signins sign-ins since the serving host took the record, not one"
wait_for_response http://short.test/a answered 30
