# Shared by the end-to-end tests under wine (sourced, each test in its own
# network and mount namespace): the test folder, the clean-up that kills what
# the test started and shows its logs on failure, and the wine prefix.
set -euo pipefail
dir=$(mktemp -d /tmp/kestrum-wine-e2e.XXXXXX)
pids=()
cleanup() {
    local rc=$?
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    WINEPREFIX="$dir/prefix" wineserver -k 2>/dev/null || true
    wait 2>/dev/null || true
    if [ $rc -ne 0 ]; then
        for f in "$dir"/*.log "$dir"/host.ini "$dir"/*/host.ini; do [ -f "$f" ] && { echo "---- $f" >&2; tail -n 30 "$f" >&2; }; done
    fi
    rm -rf "$dir"
    exit $rc
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Makes the prefix and starts its wineserver here, inside the namespace, so
# wine's sockets are this namespace's; puts the DLL beside the host program,
# as a host ships it, and sets $host.
start_wine_prefix() {
    export WINEPREFIX="$dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    wineboot -i >/dev/null 2>"$dir/wineboot.log" || true
    cp "$KESTRUM_WIN_HOST" "$KESTRUM_WIN_DLL" "$dir/"
    host="$dir/$(basename "$KESTRUM_WIN_HOST")"
}
