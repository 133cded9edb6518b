# A server whose acknowledgements never arrive: the client gives its URL list
# up after the tenth transmission, goes offline, signs in again and sends the
# list again; pushes still arrive, and the local API keeps answering throughout.
source "$(dirname "$0")/faults-lib.sh"

printf 'http://noack.test/a\tpushed anyway\n' > "$E2E_DIR/responses.tsv"
start_server_on 9150 server "$E2E_DIR/responses.tsv"
start_peer relay relay 915 9150 280 --drop-acks
start_serving_host

note "waiting for the first sign-in (about 60 s)"
wait_for_response http://noack.test/a "pushed anyway" 170
# The unacknowledged list is given up (10 x 900 ms) and the link goes offline.
deadline=$(( $(date +%s) + 60 ))
until grep -q 'Transit to offline' "$KESTRUM_LOG_FILE"; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "the link never went offline without acknowledgements"
    [ "$(timed_request http://noack.test/a 3)" = "pushed anyway" ] || fail "the stored response was lost"
    sleep 1
done
# It signs in again after one heartbeat interval.
deadline=$(( $(date +%s) + 60 ))
until [ "$(grep -c 'Transit to online' "$KESTRUM_LOG_FILE")" -ge 4 ]; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "the link did not come back online"
    sleep 1
done
[ "$(timed_request http://noack.test/a 3)" = "pushed anyway" ] || fail "the stored response was lost"
note "slowest request $(slowest_ms) ms"
