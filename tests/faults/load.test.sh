# 1,000 URLs asked by 8 host processes of 16 threads each, all at once, through
# one shared client: every process gets every response right, nothing is lost
# and no process ever sees another URL's response.
source "$(dirname "$0")/faults-lib.sh"

: > "$E2E_DIR/responses.tsv"
for i in $(seq 1 1000); do printf 'http://load.test/%04d\tresponse %d\n' "$i" "$i"; done >> "$E2E_DIR/responses.tsv"
start_server server "$E2E_DIR/responses.tsv"
start_serving_host
wait_listening "$SERVE_PID" 10

wait_signed_in 120
note "8 processes x 16 threads asking for 1000 URLs"
start=$(date +%s)
pids=()
for p in $(seq 1 8); do
    "$FAULT_LOAD_BIN" "$E2E_DIR/responses.tsv" 120 16 2>"$E2E_DIR/load$p.log" &
    pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
cat "$E2E_DIR"/load*.log | grep '^fault-load' >&2
[ "$failed" -eq 0 ] || fail "$failed of 8 load processes did not get every response right"
kill -0 "$SERVE_PID" || fail "the serving host died"
note "every process had every response right after $(( $(date +%s) - start )) s"
