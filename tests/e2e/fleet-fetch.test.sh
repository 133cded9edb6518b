# Two kestrum-server instances with --fetch and one redis-server, each
# instance with a client machine listing the same two URLs of a test origin:
# each URL is fetched once per refresh interval across the fleet, not once per
# instance, and what one instance fetched reaches the other's machine.
source "$(dirname "$0")/fleet-lib.sh"

refresh=4
a=http://127.0.0.1:8080/a
b=http://127.0.0.1:8080/b
"$FLEET_ORIGIN_BIN" 8080 "$E2E_DIR/origin.txt" 2>"$E2E_DIR/origin.log" &
E2E_PIDS+=($!)
start_redis
start_instance 0 --fetch --refresh "$refresh"
start_instance 1 --fetch --refresh "$refresh"
start_machine 0 0 1
start_machine 1 1 0

# wait_fetched M URL SECONDS: until machine M has a fetched response for URL.
wait_fetched() {
    local deadline=$(( $(date +%s) + $3 ))
    until [[ "$(machine_request "$1" "$2")" == "fetched "* ]]; do
        [ "$(date +%s)" -lt "$deadline" ] || fail "machine $1 got no fetched response for $2 within $3 s"
        sleep 0.5
    done
}
note "waiting for the first sign-ins (about 60 s)"
for m in 0 1; do
    machine_request "$m" "$a" >/dev/null
    machine_request "$m" "$b" >/dev/null
done
for m in 0 1; do wait_fetched "$m" "$a" 150; wait_fetched "$m" "$b" 30; done
for m in 0 1; do signed_in_to "$m" "$m" || fail "machine $m is not signed in to instance $m"; done

# Both instances list both URLs now; count the origin's requests over four
# refresh intervals. With the lease every fetch is at least 0.9 interval
# after the one before, so at most five fall in the window; without it each
# instance would fetch on its own, about eight times.
window=$(( 4 * refresh ))
before=$(wc -l < "$E2E_DIR/origin.txt")
sleep "$window"
tail -n +"$((before + 1))" "$E2E_DIR/origin.txt" > "$E2E_DIR/window.txt"
for path in /a /b; do
    count=$(grep -cx "$path" "$E2E_DIR/window.txt" || true)
    note "$path fetched $count times in $window s"
    [ "$count" -ge 2 ] || fail "$path was fetched only $count times in $window s: the refresh stopped"
    [ "$count" -le 5 ] || fail "$path was fetched $count times in $window s: more than once per refresh"
done

# The origin numbers its answers, so the same text on both machines is one
# fetch shared, not two fetches.
deadline=$(( $(date +%s) + 10 ))
while :; do
    got0=$(machine_request 0 "$a")
    got1=$(machine_request 1 "$a")
    [ "$got0" = "$got1" ] && [ -n "$got0" ] && break
    [ "$(date +%s)" -lt "$deadline" ] || fail "the machines never had the same fetch of $a ('$got0', '$got1')"
    sleep 0.3
done
note "both machines have '$got0'"
