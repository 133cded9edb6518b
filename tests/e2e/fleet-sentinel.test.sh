# Three kestrum-server instances on a Redis master with one replica, watched by
# three Sentinels; each instance is given an address where no Sentinel answers
# first. The instances start before any Sentinel does: the writer serves its
# file meanwhile and all keep asking. Then the master is killed: the Sentinels
# promote the replica, every instance follows, every client stays online, the
# change written just before the kill (held by the replica) is still served, a
# change written at the promotion reaches every machine within 2 s of it, the
# writer writes to the new master only, and nothing served is older than what
# Redis holds. About 80 s, most of it the first sign-ins.
source "$(dirname "$0")/fleet-lib.sh"

written=http://fleet.test/written
operator=http://fleet.test/operator
SENTINEL_PIDS=()
export FLEET_REDIS="redis+sentinel://127.0.0.1:26399,127.0.0.1:26390,127.0.0.1:26391,127.0.0.1:26392/fleet"
NEW_MASTER=6391
printf '%s\tfirst\n' "$written" > "$E2E_DIR/fleet.tsv"

start_redis
start_replica "$NEW_MASTER"
start_instance 0 --responses "$E2E_DIR/fleet.tsv"
start_instance 1 --metrics-listen 127.0.0.1:9915
start_instance 2
start_machine 0 0 1 2
start_machine 1 1 2 0
start_machine 2 2 0 1

# No Sentinel yet: every instance says so once and keeps asking.
for n in 0 1 2; do
    for _ in $(seq 50); do grep -q "cannot be reached (no Sentinel named the master" "$E2E_DIR/instance$n.log" && break; sleep 0.1; done
    grep -q "cannot be reached (no Sentinel named the master" "$E2E_DIR/instance$n.log" ||
        fail "instance $n did not tell that no Sentinel answered"
done
for port in 26390 26391 26392; do start_sentinel "$port"; done

note "waiting for the first sign-ins (about 60 s)"
wait_machines "$written" first 150 0 1 2
for n in 0 1 2; do
    grep -q "connected: .*master 127.0.0.1:$REDIS_PORT" "$E2E_DIR/instance$n.log" ||
        fail "instance $n did not connect to the master"
done
# The Sentinels know each other and the replica before the master goes.
for _ in $(seq 100); do
    info=$(redis-cli -p 26390 SENTINEL master fleet 2>/dev/null | paste -sd ' ')
    [[ "$info" == *"num-slaves 1 "* && "$info" == *"num-other-sentinels 2 "* ]] && break
    sleep 0.1
done
[[ "$info" == *"num-other-sentinels 2 "* ]] || fail "the Sentinels did not find each other: $info"

# A change just before the kill, once the replica holds it.
printf '%s\tbefore the kill\n' "$written" > "$E2E_DIR/fleet.tsv"
wait_machines "$written" "before the kill" 20 0 1 2
for _ in $(seq 50); do
    [ "$(redis-cli -p "$NEW_MASTER" HGET kestrum:responses "$written")" = "before the kill" ] && break
    sleep 0.1
done
kill -9 "$REDIS_PID"
killed=$(now_ms)
note "master killed"

for _ in $(seq 300); do
    [ "$(redis-cli -p "$NEW_MASTER" ROLE 2>/dev/null | head -1)" = master ] && break
    sleep 0.05
done
[ "$(redis-cli -p "$NEW_MASTER" ROLE | head -1)" = master ] || fail "the replica was not promoted within 15 s"
writable=$(now_ms)
redis-cli -p "$NEW_MASTER" HSET kestrum:responses "$operator" "after the failover" >/dev/null
redis-cli -p "$NEW_MASTER" PUBLISH kestrum:changes "$operator" >/dev/null
# The promotion is done once the Sentinels name the new master.
for _ in $(seq 100); do
    redis-cli -p 26390 SENTINEL get-master-addr-by-name fleet | grep -qx "$NEW_MASTER" && break
    sleep 0.02
done
promoted=$(now_ms)
note "replica writable $((writable - killed)) ms and named the master $((promoted - killed)) ms after the kill"

# Every machine gets the change within 2 s of the promotion.
first_follow=""
while :; do
    pending=()
    for m in 0 1 2; do
        [ "$(machine_request "$m" "$operator")" = "after the failover" ] || pending+=("$m")
    done
    [ ${#pending[@]} -eq 0 ] && break
    [ "$(now_ms)" -le $((promoted + 2000)) ] || fail "machines ${pending[*]} lack the change 2 s after the promotion"
    sleep 0.05
done
last_client=$(now_ms)
# The first instance's time from its own log line (milliseconds since midnight).
first_follow=$(grep -h "reached again: .*master 127.0.0.1:$NEW_MASTER" "$E2E_DIR"/instance*.log | cut -c12-23 | sort | head -1)
first_follow=$(( $(date -d "$(date +%F) $first_follow" +%s%N) / 1000000 ))
note "from the kill: first instance on the new master after $((first_follow - killed)) ms," \
    "the last machine had the change after $((last_client - killed)) ms ($((last_client - promoted)) ms after the promotion)"

for n in 0 1 2; do
    grep -q "reached again: .*master 127.0.0.1:$NEW_MASTER" "$E2E_DIR/instance$n.log" ||
        fail "instance $n did not follow the failover"
    # Moved by the announcement, not by a retry that happened to come after it.
    grep -q "announces 127.0.0.1:$NEW_MASTER as the master of fleet; following" "$E2E_DIR/instance$n.log" ||
        fail "instance $n did not act on +switch-master"
done
for m in 0 1 2; do
    [ "$(machine_request "$m" "$written")" = "before the kill" ] || fail "machine $m lost the change made before the kill"
    ! grep -q "Transit to offline" "$E2E_DIR/client$m.log" || fail "machine $m went offline"
done
page=$(metrics 9915)
grep -q "^kestrum_redis_master_info{address=\"127.0.0.1:$NEW_MASTER\"} 1" <<<"$page" || fail "no new master on /metrics: $page"
grep -q "^kestrum_redis_failovers_total 1" <<<"$page" || fail "the failover is not counted: $page"

# The writer writes to the new master, and what is served is what it holds.
printf '%s\tafter the failover, from the file\n' "$written" > "$E2E_DIR/fleet.tsv"
wait_machines "$written" "after the failover, from the file" 20 0 1 2
for url in "$written" "$operator"; do
    held=$(redis-cli -p "$NEW_MASTER" HGET kestrum:responses "$url")
    for m in 0 1 2; do
        [ "$(machine_request "$m" "$url")" = "$held" ] || fail "machine $m serves other than Redis holds for $url"
    done
done
