# 20% of the datagrams of each direction dropped, 20% duplicated and 20%
# reordered by a relay on 127.0.0.1:915 in front of the server on port 9150,
# from the first sign-in on: the URL list and the pushed responses still get
# through, a changed response too, and the link stays or comes back online.
# (The first sign-in goes through the relay unharmed: a failed one costs a
# default heartbeat interval of 60 s each time; later ones use the server's 2 s.)
source "$(dirname "$0")/faults-lib.sh"

: > "$E2E_DIR/responses.tsv"
for i in 1 2 3 4 5; do printf 'http://relay.test/%s\tlossy %s\n' "$i" "$i" >> "$E2E_DIR/responses.tsv"; done
start_server_on 9150 server "$E2E_DIR/responses.tsv"
start_peer relay relay 915 9150 280 --drop 0.2 --dup 0.2 --reorder 0.2 --seed 11 --start-on-signal
relay=$PEER_PID
start_serving_host

wait_signed_in 120
kill -USR1 "$relay"
note "losses, duplicates and reordering from now on"
# All five asked at once, then one more URL over a second later, so a further
# change of the URL set follows the burst.
for i in 1 2 3 4 5; do request "http://relay.test/$i" >/dev/null; done
sleep 1.1
request http://relay.test/later >/dev/null
for i in 1 2 3 4 5; do wait_for_response "http://relay.test/$i" "lossy $i" 60; done

# A changed response is pushed again through the same losses.
printf 'http://relay.test/1\tchanged\n' > "$E2E_DIR/responses.tsv"
touch -d '+2 seconds' "$E2E_DIR/responses.tsv"
wait_for_response http://relay.test/1 changed 60

# The link is online at the end (it may have gone offline and come back).
deadline=$(( $(date +%s) + 30 ))
until [ "$(grep -o 'Transit to o[a-z]*' "$KESTRUM_LOG_FILE" | tail -n 1)" = "Transit to online" ]; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "the link did not come back online"
    sleep 1
done
note "$(grep -c 'CKestrumClientMsgHandler: Transit to offline' "$KESTRUM_LOG_FILE" || true) offline periods"
kill "$relay"; wait "$relay" 2>/dev/null || true
tail -n 2 "$E2E_DIR/relay.log" >&2
