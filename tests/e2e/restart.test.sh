# The server killed and restarted: the client goes offline, signs in again,
# sends its list again, and responses flow again. After the restart the client
# ends holding the restarted server's view of every URL: also while the
# response file is rewritten during the new session's first pushes, and for a
# URL withdrawn and asked for again within one subscription tick.
# About 100 s: the first sign-in waits 60 s; the rest runs on the 2 s heartbeat,
# and asking for 128 URLs one host process at a time takes a few seconds a round.
source "$KESTRUM_E2E_LIB"

url=http://e2e.test/r
urls=()
for i in $(seq -w 1 128); do urls+=("http://e2e.test/u$i"); done
# 128 responses of 20 kB: the restarted server pushes them all at once, 64
# datagrams of 40 kB, which overflow the client socket's receive buffer, so
# many are lost and sent again while the rewrites below are pushed.
pad=$(printf '%*s' 20000 '' | tr ' ' x)
# text VERSION URL: what the file answers for URL at VERSION.
text() { printf 'v%s %s %s' "$1" "${2##*/}" "$pad"; }
# responses FILE TEXT VERSION: the file with url's TEXT and every u<i> at VERSION.
responses() {
    { printf '%s\t%s\n' "$url" "$2"
      printf 'http://e2e.test/wd\tkept\n'
      for u in "${urls[@]}"; do printf '%s\t%s\n' "$u" "$(text "$3" "$u")"; done; } > "$1.new"
    mv "$1.new" "$1"
}
responses "$E2E_DIR/responses1.tsv" "before restart" 0
responses "$E2E_DIR/responses2.tsv" "after restart" 1
start_server server1 "$E2E_DIR/responses1.tsv"
start_serving_host

note "waiting for the first sign-in (about 60 s)"
wait_for_response "$url" "before restart" 150
# every_url_holds VERSION SECONDS: until each u<i> answers its text at VERSION.
every_url_holds() {
    local deadline=$(( $(date +%s) + $2 )) u
    for u in "${urls[@]}"; do
        until [ "$(request "$u")" = "$(text "$1" "$u")" ]; do
            [ "$(date +%s)" -lt "$deadline" ] ||
                fail "$u holds '$(request "$u" | cut -c1-10)...', not the server's '$(text "$1" "$u" | cut -c1-10)...'"
            sleep 0.5
        done
    done
    note "every URL holds version $1"
}
for u in "${urls[@]}"; do request "$u" >/dev/null; done
every_url_holds 0 40

kill -9 "$SERVER_PID"
note "server killed"
sleep 3
start_server server2 "$E2E_DIR/responses2.tsv"
wait_for_response "$url" "after restart" 90
grep -q "Transit to offline" "$KESTRUM_LOG_FILE" || fail "the client never went offline"

# The file changes again and again while the new session's pushes go out.
for version in 2 3 4; do
    responses "$E2E_DIR/responses2.tsv" "after restart" "$version"
    touch -d "+$version seconds" "$E2E_DIR/responses2.tsv"
    sleep 1.1
done
every_url_holds 4 40

# A URL withdrawn and asked for again before the next list: the server, which
# sees it listed throughout, pushes nothing; the client must still answer it.
wd='http%3A%2F%2Fe2e.test%2Fwd'
deadline=$(( $(date +%s) + 20 ))
until [ "$(local_api "/RequestURL?url=$wd&clientid=e2e")" = "APIResult;00;kept" ]; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "http://e2e.test/wd never answered"
    sleep 0.5
done
local_api "/DeleteURL?url=$wd&clientid=e2e" >/dev/null
[ "$(local_api "/RequestURL?url=$wd&clientid=e2e")" = "APIResult;00;kept" ] ||
    fail "a URL asked for again right after its withdrawal lost its response"
sleep 5 # two subscription ticks: the list naming it again has gone out
got=$(local_api "/RequestURL?url=$wd&clientid=e2e")
[ "$got" = "APIResult;00;kept" ] || fail "after the next list http://e2e.test/wd answers '$got'"

# One restart costs one sign-in: the old session's reliable messages end with
# the new sign-in, so the restarted server never rejects one into a second.
signins=$(grep -c 'signed in from' "$E2E_DIR/server2.log" || true)
rejected=$(grep -c 'is not signed in here' "$E2E_DIR/server2.log" || true)
note "restarted server: $signins sign-in(s), $rejected message(s) of the old session refused"
[ "$signins" -eq 1 ] || fail "$signins sign-ins at the restarted server, not one"
