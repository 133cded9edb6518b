# The debug log is on, but neither the log file's directory nor the current
# directory (the fallback) can be written: the client runs and serves as usual.
source "$(dirname "$0")/faults-lib.sh"

ro="$E2E_DIR/ro"
mkdir -p "$ro"
mount -t tmpfs -o ro tmpfs "$ro" || { echo "SKIP: cannot mount a read-only folder" >&2; exit 77; }
export KESTRUM_LOG_FILE="$ro/KestrumClient.log"
printf 'http://rolog.test/a\tno log needed\n' > "$E2E_DIR/responses.tsv"
start_server server "$E2E_DIR/responses.tsv"
(cd "$ro" && exec "$KESTRUM_GET_BIN" --serve 2>"$E2E_DIR/serve.log") &
SERVE_PID=$!
E2E_PIDS+=($SERVE_PID)
wait_listening "$SERVE_PID" 10
note "waiting for the first sign-in (about 60 s)"
cd "$ro"
wait_for_response http://rolog.test/a "no log needed" 170
kill -0 "$SERVE_PID" || fail "the serving host died"
[ -z "$(ls -A "$ro")" ] || fail "something was written into the read-only folder"
cd /
kill "$SERVE_PID"; wait "$SERVE_PID" 2>/dev/null || true
umount "$ro"
