# kestrum-get --status through the quick start's steps: no client (exit 2), a
# client signing in (exit 1, the link state on the progress line), online with
# the server's ids and interval and a pushed response (exit 0), offline once
# the server is gone (exit 1), and no client again once it stopped (exit 2).
source "$KESTRUM_E2E_LIB"

GET=$KESTRUM_GET_BIN
url=http://example.com/hello
printf '%s\tHello from the status test\n' "$url" > "$E2E_DIR/responses.tsv"

# status_json: the document, or nothing; the exit status of kestrum-get in $rc.
status_json() { rc=0; "$GET" --status --json 2>/dev/null || rc=$?; }
# member NAME: the value of one scalar member of a compact document on stdin, quotes removed.
member() { sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p"; }

rc=0; "$GET" --status >/dev/null 2>"$E2E_DIR/nostatus.err" || rc=$?
[ "$rc" -eq 2 ] || fail "no client: exit $rc, expected 2"
grep -q "no Kestrum client answers" "$E2E_DIR/nostatus.err" || fail "no client: $(cat "$E2E_DIR/nostatus.err")"

"$KESTRUM_SERVER_BIN" --listen 127.0.0.1:915 --heartbeat 2 --server-id 7 --responses "$E2E_DIR/responses.tsv" \
    2>"$E2E_DIR/server.log" &
E2E_PIDS+=($!)
SERVER_PID=$!
start_serving_host

doc=""
for _ in $(seq 50); do
    doc=$(status_json) && [ -n "$doc" ] && break
    sleep 0.1
done
[ -n "$doc" ] || fail "the serving host's client never answered /Status"
status_json >/dev/null
[ "$rc" -eq 1 ] || fail "signing in: exit $rc, expected 1"
state=$(echo "$doc" | member LinkState)
case "$state" in WaitRand|GotRand) ;; *) fail "a fresh client in state $state" ;; esac
echo "$doc" | grep -q "example.com" && fail "the document holds URL text"

# As in the quick start: ask until the response is pushed, with the progress line on stderr.
note "asking for $url; the first sign-in takes about a minute"
"$GET" --wait 150 "$url" >"$E2E_DIR/fetch.out" 2>"$E2E_DIR/fetch.err" || fail "no response: $(cat "$E2E_DIR/fetch.err")"
grep -q "Hello from the status test" "$E2E_DIR/fetch.out" || fail "wrong response: $(cat "$E2E_DIR/fetch.out")"
grep -Eq "URLs, [0-9]+ s of 150 s; (signing in, request due in [0-9]+ s|asking the server for its challenge)" \
    "$E2E_DIR/fetch.err" || fail "no link state on the progress line: $(cat "$E2E_DIR/fetch.err")"

rc=0; "$GET" --status >"$E2E_DIR/status.txt" 2>&1 || rc=$?
cat "$E2E_DIR/status.txt" >&2
[ "$rc" -eq 0 ] || fail "online: exit $rc, expected 0"
grep -Eq '^link state +Online \(online, URL list sent [0-9]+ s ago\)$' "$E2E_DIR/status.txt" || fail "no online line"
grep -Eq '^server id +0007$' "$E2E_DIR/status.txt" || fail "no server id 0007"
grep -Eq '^heartbeat interval +2 s$' "$E2E_DIR/status.txt" || fail "no 2 s interval"
grep -Eq '^table published +true$' "$E2E_DIR/status.txt" || fail "no table line"
grep -Eq '^(ResponseTable|Now)' "$E2E_DIR/status.txt" && fail "a member shown by its JSON name"
doc=$(status_json)
[ "$(echo "$doc" | member Signins)" -eq 1 ] || fail "sign-ins: $doc"
[ "$(echo "$doc" | member URLsAnswered)" -ge 1 ] || fail "no answered URL: $doc"
[ "$(echo "$doc" | member PushesReceived)" -ge 1 ] || fail "no push counted: $doc"
[ "$(echo "$doc" | member LastListURLs)" -ge 1 ] || fail "no list counted: $doc"
echo "$doc" | grep -q "Hello from" && fail "the document holds response text"
# The shared response table is on by default and holds the answered URL.
[ "$(echo "$doc" | member ResponseTablePublished)" = true ] || fail "no response table: $doc"
[ "$(echo "$doc" | member ResponseTableEntries)" -ge 1 ] || fail "no entry in the response table: $doc"
[ "$(echo "$doc" | member ResponseTableCapacityBytes)" -eq 33554432 ] || fail "table capacity: $doc"

# Without the server the third heartbeat goes unacknowledged and is given up.
kill "$SERVER_PID"
for _ in $(seq 60); do
    status_json >/dev/null
    [ "$rc" -eq 1 ] && break
    sleep 1
done
[ "$rc" -eq 1 ] || fail "still online a minute after the server stopped"
doc=$(status_json)
[ "$(echo "$doc" | member LastOfflineReason)" = MessageGivenUp ] || fail "offline reason: $doc"

kill -INT "$SERVE_PID"
wait "$SERVE_PID" || true
rc=0; "$GET" --status >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 2 ] || fail "after the client stopped: exit $rc, expected 2"
note "status exit codes 2, 1, 0, 1, 2 as the client came, signed in, lost the server and stopped"
