# Under wine, in this test's own network and mount namespace: the Linux
# reference server on 127.0.0.1:915, a Windows host that serves a client, and
# short-lived Windows hosts that get the pushed response through it.
. "$(dirname "$0")/lib.sh"

start_wine_prefix
export KESTRUM_SERVER_HOST=127.0.0.1
export KESTRUM_DEBUG_MARKER='Z:'"${dir//\//\\}"'\marker' KESTRUM_LOG_FILE='Z:'"${dir//\//\\}"'\client.log'
: > "$dir/marker"

url=http://wine-e2e.test/a
printf '%s\thello from Linux\n' "$url" > "$dir/responses.tsv"
"$KESTRUM_SERVER_BIN" --listen 127.0.0.1:915 --heartbeat 2 --responses "$dir/responses.tsv" 2>"$dir/server.log" &
pids+=($!)
wine "$host" --serve >"$dir/serve.log" 2>&1 &
pids+=($!)
# Served once its client runs: the first call started it (after half a second
# of port checks), and the client publishes its port right after.
for _ in $(seq 100); do tr -d '\r' <"$dir/serve.log" | grep -q '^serving' && break; sleep 0.1; done
tr -d '\r' <"$dir/serve.log" | grep -q '^serving' || fail "the serving host did not start"
sleep 1

# The first sign-in waits one default heartbeat interval (60 s).
# Only the host's own lines count: the client also prints its fixed lines.
get() { wine "$host" --get "$1" "$2" 2>>"$dir/get.log" | tr -d '\r' | grep -E '^(response|crashed)' || true; }
out=$(get "$url" 150)
echo "$out"
case "$out" in *crashed*) fail "the host crashed: $out" ;; esac
[ "$out" = "response: hello from Linux" ] || fail "expected the pushed response, got '$out'"
grep -q crashed "$dir/serve.log" && fail "the serving host crashed"
# A second short-lived host is served by the same client thread at once.
out=$(get "$url" 10)
[ "$out" = "response: hello from Linux" ] || fail "a second host got '$out'"
signins=$(grep -c -i 'signin.*reply\|signed in' "$dir/server.log" || true)
[ "$signins" -eq 1 ] || fail "expected one sign-in at the server, saw $signins"

# kestrum-get.exe --status reads the serving host's client: online, the one push stored.
cp "$KESTRUM_WIN_GET" "$dir/"
rc=0
wine "$dir/$(basename "$KESTRUM_WIN_GET")" --status --json >"$dir/status.txt" 2>>"$dir/get.log" || rc=$?
status=$(tr -d '\r' <"$dir/status.txt")
echo "$status"
[ "$rc" -eq 0 ] || fail "kestrum-get.exe --status exited $rc, expected 0 (online)"
case "$status" in
    *'"LinkState":"Online"'*'"ResponsesStored":1'* | *'"ResponsesStored":1'*'"LinkState":"Online"'*) ;;
    *) fail "the status shows no online client with one stored response: $status" ;;
esac
echo "ok"
