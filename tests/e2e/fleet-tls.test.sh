# A fleet instance reaching a Redis that listens on its TLS port only, through
# stunnel4 set up from the shipped example (packaging/kestrum-redis-tunnel.conf,
# with this test's certificates and ports) and a password: the instance
# connects through the tunnel, and a response set in Redis and a change of it
# reach a client; Redis's plain port is closed and its TLS port takes no plain
# commands. About 65 s, most of it the first sign-in.
source "$(dirname "$0")/fleet-lib.sh"
EXAMPLE=$(cd "$(dirname "$0")/../../packaging" && pwd)/kestrum-redis-tunnel.conf

command -v stunnel4 >/dev/null && command -v openssl >/dev/null ||
    { echo "SKIP: stunnel4 and openssl are needed (Debian packages stunnel4, openssl)" >&2; exit 77; }

url=http://fleet.test/over-tls
TLS_PORT=6380
PASSWORD=pw-tls-41x
cd "$E2E_DIR"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Fleet test CA" -keyout ca.key -out ca.crt 2>/dev/null
for name in redis client; do
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$name.test" -keyout "$name.key" -out "$name.csr" 2>/dev/null
    printf 'subjectAltName=DNS:%s.test\n' "$name" > "$name.ext"
    openssl x509 -req -in "$name.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
        -extfile "$name.ext" -out "$name.crt" 2>/dev/null
done
redis-server --port 0 --tls-port "$TLS_PORT" --bind 127.0.0.1 --tls-cert-file redis.crt --tls-key-file redis.key \
    --tls-ca-cert-file ca.crt --requirepass "$PASSWORD" --save "" --appendonly no --dir "$E2E_DIR" \
    >>"$E2E_DIR/redis-tls.log" 2>&1 &
E2E_PIDS+=($!)
tls_cli() {
    REDISCLI_AUTH=$PASSWORD redis-cli --tls --cacert ca.crt --cert client.crt --key client.key \
        --sni redis.test -p "$TLS_PORT" "$@"
}
for _ in $(seq 50); do [ "$(tls_cli PING 2>/dev/null)" = PONG ] && break; sleep 0.1; done
[ "$(tls_cli PING 2>/dev/null)" = PONG ] || fail "redis-server did not answer on its TLS port"

# The shipped tunnel, with this test's files and ports, run as the test's user.
sed -e "s|^accept = .*|accept = 127.0.0.1:$REDIS_PORT|" -e "s|^connect = .*|connect = 127.0.0.1:$TLS_PORT|" \
    -e "s|/etc/kestrum/redis-ca.crt|$E2E_DIR/ca.crt|" -e "s|/etc/kestrum/redis-client|$E2E_DIR/client|" \
    -e "s|^checkHost = .*|checkHost = redis.test|" -e '/^set[ug]id/d' \
    "$EXAMPLE" > tunnel.conf
grep -q "^accept = 127.0.0.1:$REDIS_PORT" tunnel.conf || fail "the example tunnel did not take the test's ports"
stunnel4 tunnel.conf >>"$E2E_DIR/stunnel.log" 2>&1 &
E2E_PIDS+=($!)

tls_cli HSET kestrum:responses "$url" "through the tunnel" >/dev/null
KESTRUM_REDIS_PASSWORD=$PASSWORD start_instance 0
start_machine 0 0
note "waiting for the first sign-in (about 60 s)"
wait_machines "$url" "through the tunnel" 150 0
grep -q "Redis at 127.0.0.1:$REDIS_PORT connected" "$E2E_DIR/instance0.log" || fail "the instance never connected"
tls_cli HSET kestrum:responses "$url" "changed over TLS" >/dev/null
tls_cli PUBLISH kestrum:changes "$url" >/dev/null
wait_machines "$url" "changed over TLS" 10 0

# Nothing reaches Redis without TLS: no plain port, and plain commands on the
# TLS port get no answer.
[ "$(tls_cli CONFIG GET port | tail -1)" = 0 ] || fail "redis-server has a plain port"
! redis-cli -p 6379 PING >/dev/null 2>&1 || fail "a plain Redis answers on 6379"
[ "$(timeout 3 redis-cli -p "$TLS_PORT" PING 2>/dev/null)" != PONG ] || fail "the TLS port answered a plain PING"
! grep -q "$PASSWORD" "$E2E_DIR/instance0.log" || fail "the password is in the log"
