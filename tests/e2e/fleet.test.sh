# Three kestrum-server instances sharing their responses through one
# redis-server, and three client machines, each signed in to another instance
# first: a response written once through the writer's file reaches every
# machine, and so does a change of it and one set with redis-cli alone; an
# instance killed: its machine moves to another address of the name and is
# served there; redis-server stopped: the instances keep serving, and once it
# is back with a change made while they were cut off (no message announced
# it), they reconnect, read everything again and push the change.
source "$(dirname "$0")/fleet-lib.sh"

written=http://fleet.test/written
operator=http://fleet.test/operator
late=http://fleet.test/late
printf '%s\tfirst\n%s\theld\n' "$written" "$late" > "$E2E_DIR/fleet.tsv"

start_redis
start_instance 0 --responses "$E2E_DIR/fleet.tsv"
start_instance 1
start_instance 2
start_machine 0 0 1 2
start_machine 1 1 2 0
start_machine 2 2 0 1

note "waiting for the first sign-ins (about 60 s)"
wait_machines "$written" first 150 0 1 2
for m in 0 1 2; do signed_in_to "$m" "$m" || fail "machine $m is not signed in to instance $m"; done
grep -q "Redis at 127.0.0.1:$REDIS_PORT connected" "$E2E_DIR/instance1.log" || fail "instance 1 never connected"
[ "$(rcli HGET kestrum:responses "$written")" = first ] || fail "the writer did not put its file into Redis"

# A change through the writer's file, then one by an operator with redis-cli.
start=$(date +%s%N)
printf '%s\tsecond\n%s\theld\n' "$written" "$late" > "$E2E_DIR/fleet.tsv"
wait_machines "$written" second 20 0 1 2
note "the file's change reached all three machines after $(( ($(date +%s%N) - start) / 1000000 )) ms"
rcli HSET kestrum:responses "$operator" "set by hand" >/dev/null
rcli PUBLISH kestrum:changes "$operator" >/dev/null
wait_machines "$operator" "set by hand" 20 0 1 2

# Instance 2 killed: machine 2 goes offline, signs in to instance 0 (the next
# address in its hosts file) and gets the next change from there.
kill -9 "${INSTANCE_PIDS[2]}"
note "instance 2 killed"
printf '%s\tthird\n%s\theld\n' "$written" "$late" > "$E2E_DIR/fleet.tsv"
wait_machines "$written" third 20 0 1
wait_machines "$written" third 60 2
signed_in_to 2 0 || fail "machine 2 is not signed in to instance 0"
grep -q "Transit to offline" "$E2E_DIR/client2.log" || fail "machine 2 never went offline"

# redis-server stopped (its data saved): the instances keep serving what
# they hold, also to a URL asked for the first time now.
rcli SHUTDOWN SAVE >/dev/null 2>&1 || true
wait "$REDIS_PID" 2>/dev/null || true
note "redis-server stopped"
wait_machines "$late" held 20 1
for n in 0 1; do
    for _ in $(seq 50); do grep -q "Redis at .* lost" "$E2E_DIR/instance$n.log" && break; sleep 0.1; done
    grep -q "Redis at .* lost" "$E2E_DIR/instance$n.log" || fail "instance $n did not log the loss"
done
# An operator's change while the instances are cut off: made on a second
# redis-server from the saved data, so no instance hears of it.
start_redis 6391
redis-cli -p 6391 HSET kestrum:responses "$operator" "changed while cut off" >/dev/null
redis-cli -p 6391 SHUTDOWN SAVE >/dev/null 2>&1 || true
wait "$REDIS_PID" 2>/dev/null || true
sleep 2 # a few failed attempts: the back-off grows
start_redis
note "redis-server back with the change"
wait_machines "$operator" "changed while cut off" 30 0 1 2
for n in 0 1; do
    [ "$(grep -c "Redis at .* lost" "$E2E_DIR/instance$n.log")" -eq 1 ] || fail "instance $n logged the loss more than once"
    grep -q "Redis at .* reached again" "$E2E_DIR/instance$n.log" || fail "instance $n did not log its reconnection"
done
