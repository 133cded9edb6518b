# Under wine, in this test's own network and mount namespace: the server's
# name is resolved by DnsQuery_W at the DNS server that GetNetworkParams lists
# (dnsmasq on 127.0.0.53:53, through a private /etc/resolv.conf), saved to
# host.ini beside the host, and read back from host.ini once the DNS server no
# longer answers. The host sits in a folder with Cyrillic letters, which the
# ANSI code page cannot hold. The debug log stays off: with it on the library
# asks the system resolver instead.
. "$(dirname "$0")/lib.sh"
[ -x /usr/sbin/dnsmasq ] || { echo "SKIP: no dnsmasq" >&2; exit 77; }

# This namespace's resolver: only the DNS server below, and a hosts file that
# knows this machine's name (wine looks it up when the prefix starts).
printf 'nameserver 127.0.0.53\n' > "$dir/resolv.conf"
printf '127.0.0.1 localhost %s\n' "$(hostname)" > "$dir/hosts"
mount --bind "$dir/resolv.conf" /etc/resolv.conf
mount --bind "$dir/hosts" /etc/hosts
ip addr add 127.0.0.53/8 dev lo 2>/dev/null || true

/usr/sbin/dnsmasq -k --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.53 --port=53 \
    --address=/cache.wine.test/127.0.0.1 --log-queries --log-facility="$dir/dnsmasq.log" --pid-file= \
    --user=root 2>"$dir/dnsmasq.err" &
dnsmasq=$!
pids+=($dnsmasq)

start_wine_prefix
folder="$dir/Программы-кэш"
mkdir "$folder"
mv "$host" "$dir/$(basename "$KESTRUM_WIN_DLL")" "$folder/"
host="$folder/$(basename "$host")"
ini="$folder/host.ini"
export KESTRUM_SERVER_HOST=cache.wine.test
unset KESTRUM_DEBUG_MARKER KESTRUM_LOG_FILE KESTRUM_RESOLV_CONF

url=http://wine-dns.test/a
printf '%s\tresolved\n' "$url" > "$dir/responses.tsv"
"$KESTRUM_SERVER_BIN" --listen 127.0.0.1:915 --heartbeat 2 --responses "$dir/responses.tsv" 2>"$dir/server.log" &
pids+=($!)

get() { wine "$host" --get "$1" "$2" 2>>"$dir/get.log" | tr -d '\r' | grep -E '^(response|crashed)' || true; }
out=$(get "$url" 150)
[ "$out" = "response: resolved" ] || fail "expected the response through the resolved name, got '$out'"
grep -q 'query\[A\] cache.wine.test' "$dir/dnsmasq.log" || fail "DnsQuery_W did not ask the DNS server"
[ -f "$ini" ] || fail "no host.ini beside the host: $(cd "$dir" && find . -name host.ini)"
tr -d '\r' <"$ini" | grep -qx 'cache.wine.test=127.0.0.1;' || fail "host.ini does not hold the address"
cp "$ini" "$dir/host.ini.before"

# The DNS server stops answering: the next client falls back to host.ini,
# which the failed resolution leaves as it was.
kill "$dnsmasq"
wait "$dnsmasq" 2>/dev/null || true
out=$(get "$url" 150)
[ "$out" = "response: resolved" ] || fail "no response through host.ini, got '$out'"
cmp -s "$ini" "$dir/host.ini.before" || fail "host.ini changed after a failed resolution"
echo "ok"
