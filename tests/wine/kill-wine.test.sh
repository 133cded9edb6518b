# Under wine, in this test's own network and mount namespace: the Windows
# host whose client publishes the port is killed; the next host must not be
# sent to the dead port (its first call comes back at once) and gets the
# response through a client of its own.
. "$(dirname "$0")/lib.sh"

start_wine_prefix
export KESTRUM_SERVER_HOST=127.0.0.1
export KESTRUM_DEBUG_MARKER='Z:'"${dir//\//\\}"'\marker' KESTRUM_LOG_FILE='Z:'"${dir//\//\\}"'\client.log'
: > "$dir/marker"

url=http://wine-e2e.test/kill
printf '%s\tstill here\n' "$url" > "$dir/responses.tsv"
"$KESTRUM_SERVER_BIN" --listen 127.0.0.1:915 --heartbeat 2 --responses "$dir/responses.tsv" 2>"$dir/server.log" &
pids+=($!)
wine "$host" --serve >"$dir/serve.log" 2>&1 &
serve=$!
pids+=($serve)
for _ in $(seq 100); do tr -d '\r' <"$dir/serve.log" | grep -q '^serving' && break; sleep 0.1; done
tr -d '\r' <"$dir/serve.log" | grep -q '^serving' || fail "the serving host did not start"
sleep 1

get() { wine "$host" --get "$1" "$2" 2>>"$dir/get.log" | tr -d '\r' | grep -E '^(response|crashed)' || true; }
out=$(get "$url" 150)
[ "$out" = "response: still here" ] || fail "expected the pushed response, got '$out'"

# Killed as a crash or the task manager would: nothing of it runs any more.
kill -9 "$serve"
wait "$serve" 2>/dev/null || true
sleep 1
start=$(date +%s)
out=$(get "$url" 0)
took=$(( $(date +%s) - start ))
case "$out" in *crashed*) fail "the host crashed: $out" ;; esac
[ "$took" -le 5 ] || fail "the first call after the kill took ${took}s: sent to the dead port?"
# Its own client signs in (one default heartbeat interval) and is served.
out=$(get "$url" 150)
[ "$out" = "response: still here" ] || fail "no recovery after the kill, got '$out'"
echo "ok"
