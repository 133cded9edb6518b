# Strangers and secrets: a response pushed from another address on the
# server's port, or from another port on the server's address, is neither
# acknowledged nor stored; the sign-in addend in force never appears in the
# client's log; as root, user nobody can neither change nor remove root's
# listen-port record, and is served by root's client. (The record's rules
# and the log against planted links are proven in detail by
# api_SharedMemIntTest and support_DebugLogTest.)
source "$(dirname "$0")/faults-lib.sh"

# An addend unlike anything else in the log, shared by client and server.
export KESTRUM_SIGNIN_ADDEND=0xC3
url=http://peers.test/a
printf '%s\tgenuine\n' "$url" > "$E2E_DIR/responses.tsv"
start_server server "$E2E_DIR/responses.tsv"
start_serving_host
wait_listening "$SERVE_PID" 10
note "waiting for the first sign-in (about 60 s)"
wait_for_response "$url" genuine 170
udp=$(client_udp_port "$SERVE_PID")
[ -n "$udp" ] || fail "no client socket found"

"$FAULT_PEER_BIN" spoof "$udp" 127.0.0.2 915 "$url" spoofed || fail "a spoofer on another address was answered"
"$FAULT_PEER_BIN" spoof "$udp" 127.0.0.1 9915 "$url" spoofed || fail "a spoofer on another port was answered"
sleep 1
[ "$(request "$url")" = genuine ] || fail "a spoofed response was stored"

# 0xC3 is 195: neither form, in any case, in the text of any line (after the
# process id and time prefix), outside the lines that show the server's random
# values and ids.
if sed -E 's/^\([0-9A-F]+\)[0-9:.]+: //' "$KESTRUM_LOG_FILE" | grep -v 'Random got\|client id allocated' | grep -i -E '(^|[^0-9a-z])(0x)?c3([^0-9a-z]|$)|(^|[^0-9])195([^0-9]|$)'; then
    fail "the addend appears in the client log"
fi
grep -q 'Transit to online' "$KESTRUM_LOG_FILE" || fail "the client never signed in"

if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    record=/dev/shm/global.kestrumclientlistenport
    [ -f "$record" ] || fail "root's client published no machine-wide record"
    before=$(od -An -tx1 "$record")
    as_nobody() { (cd / && setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"); }
    as_nobody sh -c "printf 'AAAAAAAA' > $record" 2>/dev/null && fail "nobody wrote root's record"
    as_nobody rm -f "$record" 2>/dev/null || true
    [ -f "$record" ] || fail "nobody removed root's record"
    [ "$(od -An -tx1 "$record")" = "$before" ] || fail "root's record changed"
    got=$(as_nobody env -u KESTRUM_LOG_FILE "$KESTRUM_GET_BIN" --wait 0 "$url" 2>/dev/null) || true
    [ "$got" = genuine ] || fail "nobody was not served by root's client (got '$got')"
    [ "$(request "$url")" = genuine ] || fail "root's client stopped serving"
    note "user nobody left root's record as it was and was served by root's client"
fi
