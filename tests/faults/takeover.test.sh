# SIGKILL to the host whose client serves while four other hosts, four threads
# each, keep calling. Their look-ups start at most one client per host; only the
# client that wins the listen-port record signs in, the others stand by without
# a word to the server, and the winner is online and answering within about one
# first-sign-in wait (60 s) of the kill. Counted at the server: after the kill,
# challenges go to one client socket only and one client signs in.
source "$(dirname "$0")/faults-lib.sh"

printf 'http://takeover.test/a\tanswered\n' > "$E2E_DIR/responses.tsv"
start_server server "$E2E_DIR/responses.tsv"
start_serving_host
wait_signed_in 120
wait_for_response http://takeover.test/a answered 30

# The callers also ask for a URL the server never answers, so they keep calling
# (every 500 ms per thread) until the script ends them.
printf 'http://takeover.test/a\tanswered\nhttp://takeover.test/never\tnever\n' > "$E2E_DIR/calls.tsv"
# A host's client thread takes SIGTERM to end its loop and the host lives on:
# the callers are ended with SIGKILL, whatever way the script ends.
callers=()
takeover_cleanup() {
    local rc=$?
    [ ${#callers[@]} -eq 0 ] || kill -KILL "${callers[@]}" 2>/dev/null || true
    (exit $rc)
    e2e_cleanup
}
trap takeover_cleanup EXIT
for p in 1 2 3 4; do
    "$FAULT_LOAD_BIN" "$E2E_DIR/calls.tsv" 280 4 2>"$E2E_DIR/caller$p.log" &
    E2E_PIDS+=($!)
    callers+=($!)
done
sleep 5
for pid in "${callers[@]}"; do
    kill -0 "$pid" 2>/dev/null || fail "caller $pid ended before the kill"
    [ -z "$(client_udp_port "$pid")" ] || fail "caller $pid started a client while one served"
done

server_lines=$(wc -l < "$E2E_DIR/server.log")
kill -KILL "$SERVE_PID"
wait "$SERVE_PID" 2>/dev/null || true
killed_at=$(date +%s)
note "serving host killed; waiting for one caller's client to sign in (about 60 s)"

online=""
while [ "$(( $(date +%s) - killed_at ))" -le 100 ]; do
    rc=0
    "$KESTRUM_GET_BIN" --status >/dev/null 2>&1 || rc=$?
    [ "$rc" -eq 0 ] && { online=$(( $(date +%s) - killed_at )); break; }
    sleep 1
done
[ -n "$online" ] || fail "no client online within 100 s of the kill"
note "a client is online $online s after the kill"
[ "$online" -le 75 ] || fail "the first client came online $online s after the kill, not within about 60 s"

# Whatever a restart or a second client would send shows within a few seconds.
sleep 8
after=$(tail -n +"$((server_lines + 1))" "$E2E_DIR/server.log")
sockets=$(grep -o 'sent a random challenge to [0-9.:]*' <<<"$after" | awk '{print $NF}' | sort -u)
signins=$(grep -c 'signed in from' <<<"$after" || true)
note "after the kill: challenges to $(wc -l <<<"$sockets") client socket(s), $signins sign-in(s)"
[ "$(wc -l <<<"$sockets")" -eq 1 ] || fail "challenges went to several client sockets: $(echo $sockets)"
[ "$signins" -eq 1 ] || fail "$signins sign-ins after the kill, not one"

served_by=$("$KESTRUM_GET_BIN" --status --json 2>/dev/null | grep -o '"ProcessId":[0-9]*' | cut -d: -f2)
printf '%s\n' "${callers[@]}" | grep -qx "$served_by" || fail "the online client ($served_by) is no caller's"
got=$(timeout 10 "$KESTRUM_GET_BIN" --wait 5 http://takeover.test/a 2>/dev/null) || true
[ "$got" = answered ] || fail "the online client did not answer (got '$got')"
for pid in "${callers[@]}"; do kill -0 "$pid" 2>/dev/null || fail "caller $pid died"; done
