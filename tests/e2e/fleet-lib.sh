# Helpers of the fleet scripts, over lib.sh: one redis-server, several
# kestrum-server instances on addresses of their own, and client "machines",
# each a mount namespace with its own /dev/shm (so its own listen-port record
# and client thread) and its own /etc/hosts, in which the name fleet.test has
# every instance's address in an order of the machine's own. Each script runs
# inside netns-run, so the addresses and ports are its own.
source "$KESTRUM_E2E_LIB"

command -v redis-server >/dev/null && command -v redis-cli >/dev/null ||
    { echo "SKIP: redis-server and redis-cli are needed (Debian package redis-server)" >&2; exit 77; }

REDIS_PORT=6390
# Addresses whose common prefix with the loopback source address 127.0.0.1 is
# equally long, so the resolver's address sorting keeps each hosts file's order.
FLEET_ADDRS=(127.64.0.1 127.80.0.1 127.96.0.1)
export KESTRUM_SERVER_HOST=fleet.test
MACHINE_PIDS=()

rcli() { redis-cli -p "$REDIS_PORT" "$@"; }

# start_redis [PORT]: a redis-server keeping its data in $E2E_DIR/dump.rdb only
# when told to (SHUTDOWN SAVE); returns once it answers.
start_redis() {
    local port=${1:-$REDIS_PORT}
    redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$E2E_DIR" \
        --dbfilename dump.rdb >>"$E2E_DIR/redis-$port.log" 2>&1 &
    E2E_PIDS+=($!)
    REDIS_PID=$!
    local i
    for i in $(seq 50); do
        [ "$(redis-cli -p "$port" PING 2>/dev/null)" = PONG ] && return 0
        sleep 0.1
    done
    fail "redis-server on port $port did not answer within 5 s"
}

# start_instance N [options...]: kestrum-server number N (0, 1, 2) on its
# address of FLEET_ADDRS, port 915, with the fleet's Redis ($FLEET_REDIS when
# set, else the redis-server on REDIS_PORT).
start_instance() {
    local n=$1; shift
    "$KESTRUM_SERVER_BIN" --listen "${FLEET_ADDRS[$n]}:915" --heartbeat 2 --server-id $((n + 1)) \
        --redis "${FLEET_REDIS:-redis://127.0.0.1:$REDIS_PORT}" "$@" 2>>"$E2E_DIR/instance$n.log" &
    E2E_PIDS+=($!)
    INSTANCE_PIDS[$n]=$!
}

# start_replica PORT: a redis-server replicating the one on REDIS_PORT.
start_replica() {
    redis-server --port "$1" --bind 127.0.0.1 --save "" --appendonly no --dir "$E2E_DIR" \
        --dbfilename "dump-$1.rdb" --replicaof 127.0.0.1 "$REDIS_PORT" >>"$E2E_DIR/redis-$1.log" 2>&1 &
    E2E_PIDS+=($!)
}

# start_sentinel PORT: a Sentinel (redis-server --sentinel) watching the master
# on REDIS_PORT under the name "fleet", quick to take it for down (1 s).
start_sentinel() {
    local conf="$E2E_DIR/sentinel-$1.conf"
    printf '%s\n' "port $1" "bind 127.0.0.1" "dir $E2E_DIR" \
        "sentinel monitor fleet 127.0.0.1 $REDIS_PORT 2" \
        "sentinel down-after-milliseconds fleet 1000" \
        "sentinel failover-timeout fleet 5000" > "$conf"
    redis-server "$conf" --sentinel >>"$E2E_DIR/sentinel-$1.log" 2>&1 &
    E2E_PIDS+=($!)
    SENTINEL_PIDS+=($!)
}

# metrics PORT: the /metrics page served on 127.0.0.1:PORT.
metrics() {
    local page
    exec 3<>"/dev/tcp/127.0.0.1/$1" || return 0
    printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    page=$(cat <&3)
    exec 3<&-
    printf '%s\n' "$page"
}

# now_ms: the wall clock in milliseconds.
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# start_machine M FIRST...: client machine M with a serving host, whose hosts
# file lists the instances numbered FIRST... for fleet.test, in that order.
start_machine() {
    local m=$1; shift
    local hosts="$E2E_DIR/hosts$m" n
    echo "127.0.0.1 localhost" > "$hosts"
    for n in "$@"; do echo "${FLEET_ADDRS[$n]} fleet.test" >> "$hosts"; done
    KESTRUM_LOG_FILE="$E2E_DIR/client$m.log" unshare -m --propagation private bash -c \
        'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && mount --bind "$1" /etc/hosts && exec "$2" --serve' \
        _ "$hosts" "$KESTRUM_GET_BIN" 2>"$E2E_DIR/serve$m.log" &
    E2E_PIDS+=($!)
    MACHINE_PIDS[$m]=$!
}

# machine_request M URL: one RequestURL from a fresh host on machine M.
machine_request() {
    KESTRUM_LOG_FILE="$E2E_DIR/client$1.log" nsenter -t "${MACHINE_PIDS[$1]}" -m -- \
        "$KESTRUM_GET_BIN" --wait 0 "$2" 2>/dev/null || true
}

# wait_machines URL EXPECTED SECONDS M...: until every machine M... returns EXPECTED for URL.
wait_machines() {
    local url=$1 want=$2 secs=$3; shift 3
    local deadline=$(( $(date +%s) + secs )) m got pending
    while :; do
        pending=()
        for m in "$@"; do
            got=$(machine_request "$m" "$url")
            [ "$got" = "$want" ] || pending+=("$m: '$got'")
        done
        [ ${#pending[@]} -eq 0 ] && { note "every machine ($*) got '$want' for $url"; return 0; }
        [ "$(date +%s)" -lt "$deadline" ] || fail "no '$want' for $url within ${secs}s on ${pending[*]}"
        sleep 0.5
    done
}

# signed_in_to M N: whether machine M's client is signed in to instance N now,
# by the server id in its status (every machine's client has the same
# loopback address, so the instances' logs cannot tell them apart).
signed_in_to() {
    local status
    status=$(nsenter -t "${MACHINE_PIDS[$1]}" -m -- "$KESTRUM_GET_BIN" --status 2>&1) || true
    grep -Eq "^server id +000$(( $2 + 1 ))$" <<<"$status" && return 0
    echo "machine $1's status: $status" >&2
    return 1
}
