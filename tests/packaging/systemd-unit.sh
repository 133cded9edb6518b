#!/usr/bin/env bash
# systemd-analyze verify accepts kestrum-server.service as built (with its
# ExecStart pointed at the built program). Skipped where systemd is absent.
#   systemd-unit.sh UNIT MAN_DIR SERVER
set -euo pipefail
unit=$1 man=$2 server=$3
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed: skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[ -n "$exec_start" ] || { echo "FAIL: no ExecStart"; exit 1; }
sed "s|^ExecStart=$exec_start|ExecStart=$server|" "$unit" >"$tmp/kestrum-server.service"
# The Documentation= page is checked too: MANPATH finds the built one.
if ! MANPATH=$man SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "$tmp/kestrum-server.service" >"$tmp/verify.log" 2>&1 \
    || [ -s "$tmp/verify.log" ]; then
    echo "FAIL: systemd-analyze verify:"; cat "$tmp/verify.log"; exit 1
fi
for key in DynamicUser=yes AmbientCapabilities=CAP_NET_BIND_SERVICE CapabilityBoundingSet=CAP_NET_BIND_SERVICE \
           NoNewPrivileges=yes ProtectSystem=strict EnvironmentFile=; do
    grep -q "^$key" "$unit" || { echo "FAIL: $key missing"; exit 1; }
done
# The addend never goes on the command line.
if grep -q -- '--addend' <(grep '^ExecStart' "$unit"); then echo "FAIL: --addend on ExecStart"; exit 1; fi
systemd-analyze security --offline=true "$tmp/kestrum-server.service" 2>/dev/null | grep 'Overall exposure' || true
echo "systemd unit: ok"
