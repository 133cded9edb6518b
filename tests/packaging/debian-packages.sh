#!/usr/bin/env bash
# Builds the Debian packages (scripts/package), checks them with lintian (no
# error), installs the three with apt-get, builds a C host (pkg-config) and a
# CMake host (find_package) against the installed files, runs them, and purges
# the packages again, also when a step fails. Root only; skipped elsewhere,
# and skipped when the packages are already installed on this machine (the
# test would remove them). One run at a time per machine.
#   debian-packages.sh SOURCE_DIR WORK_DIR VERSION SOVERSION
set -euo pipefail
src=$1 work=$2 version=$3 so=$4
lib=libkestrumclient$so
pkgs=("$lib" libkestrumclient-dev kestrum-tools)

[ "$(id -u)" -eq 0 ] || { echo "not root: skipped"; exit 77; }
if ! command -v apt-get >/dev/null || ! command -v dpkg-deb >/dev/null; then
    echo "not a Debian system: skipped"; exit 77
fi
installed() { [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == *" installed" ]]; }

lockdir=/run/lock
[ -d "$lockdir" ] || lockdir=/tmp
exec 9>"$lockdir/kestrum-packaging-test.lock"
flock -w 1100 9 || { echo "FAIL: another run holds the lock"; exit 1; }
for p in "${pkgs[@]}"; do
    if installed "$p"; then echo "$p is installed on this machine already: skipped"; exit 77; fi
done

tmp=$(mktemp -d)
purge() {
    local left=()
    local p state
    for p in "${pkgs[@]}"; do
        # Installed, half-installed or only its conffiles left: purged.
        state=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
        [ -z "$state" ] || [[ "$state" == *not-installed ]] || left+=("$p")
    done
    if [ ${#left[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=300 "${left[@]}" >"$tmp/purge.log" 2>&1 \
            || { cat "$tmp/purge.log" >&2; return 1; }
    fi
}
cleanup() {
    local status=$?
    purge || status=1
    rm -rf "$tmp"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
bash "$src/scripts/package" "$work" >"$tmp/package.log" 2>&1 || { tail -50 "$tmp/package.log" >&2; fail "scripts/package"; }
debs=()
for p in "${pkgs[@]}"; do
    found=("$work/${p}_${version}"-*.deb)
    [ -e "${found[0]}" ] || fail "no package $p"
    debs+=("${found[0]}")
done

# What each package holds and needs.
# (Output is taken whole before grep looks at it: grep -q may stop reading
# early, which pipefail would count as a failure of the writer.)
has() { grep -qx -- "$2" <<<"$(dpkg-deb -c "$1" | awk '{print $6}')" || fail "$(basename "$1") lacks $2"; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
has "${debs[0]}" "./usr/lib/$multiarch/libKestrumClient.so.$so"
has "${debs[1]}" "./usr/lib/$multiarch/libKestrumClient.so"
has "${debs[1]}" "./usr/lib/$multiarch/pkgconfig/kestrumclient.pc"
has "${debs[1]}" "./usr/lib/$multiarch/cmake/KestrumClient/KestrumClientConfigVersion.cmake"
has "${debs[1]}" ./usr/include/KestrumClient.h
has "${debs[2]}" ./usr/bin/kestrum-server
has "${debs[2]}" ./usr/bin/kestrum-get
has "${debs[2]}" ./usr/share/man/man1/kestrum-server.1.gz
has "${debs[2]}" ./usr/share/man/man1/kestrum-get.1.gz
has "${debs[2]}" ./usr/lib/systemd/system/kestrum-server.service
grep -q "$lib (= $version-" <<<"$(dpkg-deb -f "${debs[1]}" Depends)" || fail "-dev does not depend on its library"
grep -q "$lib (>= " <<<"$(dpkg-deb -f "${debs[2]}" Depends)" || fail "the tools do not depend on the library"
grep -q "libevent" <<<"$(dpkg-deb -f "${debs[0]}" Depends)" || fail "the library's dependencies are missing"
grep -q "libhiredis" <<<"$(dpkg-deb -f "${debs[2]}" Depends)" || fail "the tools do not depend on hiredis"
grep -q '^-rw------- root/root .* ./etc/kestrum/kestrum-server.conf$' <<<"$(dpkg-deb -c "${debs[2]}")" \
    || fail "the settings file is not root-only"
# The library and its development files install beside those of another architecture.
for i in 0 1; do
    [ "$(dpkg-deb -f "${debs[$i]}" Multi-Arch)" = same ] || fail "$(basename "${debs[$i]}") is not Multi-Arch: same"
done
[ "$(dpkg-deb -f "${debs[2]}" Multi-Arch)" = no ] || fail "the tools are Multi-Arch"
# The library's ldconfig runs through its trigger alone.
dpkg-deb -e "${debs[0]}" "$tmp/lib-control"
[ "$(cat "$tmp/lib-control/triggers")" = "activate-noawait ldconfig" ] || fail "the library has no ldconfig trigger"
for script in preinst postinst prerm postrm; do
    [ ! -e "$tmp/lib-control/$script" ] || fail "the library has a $script"
done

# The tools' maintainer scripts, run as dpkg runs them on a systemd machine
# (a private /run with a systemd/system folder, in a mount namespace of their own) with
# systemctl and deb-systemd-invoke replaced by stubs that note their calls:
# daemon-reload on each configuration, a restart of a running service after an
# upgrade only, a stop on removal only.
dpkg-deb -e "${debs[2]}" "$tmp/tools-control"
mkdir -p "$tmp/stubs"
for stub in systemctl deb-systemd-invoke deb-systemd-helper; do
    printf '#!/bin/sh\necho "%s $*" >>"$STUB_LOG"\n' "$stub" >"$tmp/stubs/$stub"
    chmod +x "$tmp/stubs/$stub"
done
maint() { # maint SCRIPT ARGS... -> the calls it made, one line each
    : >"$tmp/calls"
    unshare -m --propagation private sh -c 'mount -t tmpfs none /run && mkdir -p /run/systemd/system && exec "$@"' \
        sh env PATH="$tmp/stubs:$PATH" STUB_LOG="$tmp/calls" "$tmp/tools-control/$1" "${@:2}" \
        || fail "$* failed"
    cat "$tmp/calls"
}
reload="systemctl --system daemon-reload"
restart="deb-systemd-invoke try-restart kestrum-server.service"
if unshare -m --propagation private true 2>/dev/null; then
    [ "$(maint postinst configure)" = "$reload" ] || fail "a first installation does more than daemon-reload"
    [ "$(maint postinst configure "$version-0")" = "$reload"$'\n'"$restart" ] \
        || fail "an upgrade does not restart a running service"
    [ "$(maint postinst abort-upgrade "$version-0")" = "$reload"$'\n'"$restart" ] \
        || fail "a failed upgrade does not restart a running service"
    [ "$(maint prerm upgrade "$version-0")" = "" ] || fail "prerm stops the service on an upgrade"
    [ "$(maint prerm remove)" = "deb-systemd-invoke stop kestrum-server.service" ] \
        || fail "prerm does not stop the service on removal"
    echo "maintainer scripts: daemon-reload, restart after upgrade, stop on removal: ok"
else
    echo "no mount namespace: maintainer scripts not run"
fi

if command -v lintian >/dev/null; then
    lintian --fail-on error "${debs[@]}" >"$tmp/lintian.log" 2>&1 || { cat "$tmp/lintian.log" >&2; fail "lintian reports errors"; }
    echo "lintian (no errors):"; grep -v 'running with root privileges' "$tmp/lintian.log" || true
    ! grep -q 'maintscript-calls-ldconfig' "$tmp/lintian.log" || fail "a maintainer script calls ldconfig"
else
    fail "lintian is not installed (scripts/install-deps installs it)"
fi

DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 \
    "${debs[@]}" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "apt-get install"; }
for p in "${pkgs[@]}"; do installed "$p" || fail "$p not installed"; done
[ "$(stat -c '%a %U' /etc/kestrum/kestrum-server.conf)" = "600 root" ] || fail "settings file mode"
[ "$(/usr/bin/kestrum-server --version)" = "kestrum-server $version" ] || fail "kestrum-server --version"
[ "$(/usr/bin/kestrum-get --version)" = "kestrum-get $version" ] || fail "kestrum-get --version"

# Hosts against the installed files only: no prefix or library path given.
cp "$src/tests/api/c_host.c" "$tmp/host.c"
[ "$(pkg-config --modversion kestrumclient)" = "$version" ] || fail "pkg-config does not find kestrumclient"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$tmp/c_host" "$tmp/host.c" $(pkg-config --cflags --libs kestrumclient)
[ "$("$tmp/c_host")" = ok ] || fail "C host"
echo "C host through pkg-config: ok"
cmake -S "$src/tests/packaging/cmake-host" -B "$tmp/cmake-host" -G Ninja -DHOST_SOURCE="$tmp/host.c" \
    >"$tmp/cmake.log" 2>&1 || { cat "$tmp/cmake.log" >&2; fail "configuring the CMake host"; }
cmake --build "$tmp/cmake-host" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; fail "building the CMake host"; }
[ "$("$tmp/cmake-host/cmake_host")" = ok ] || fail "CMake host"
echo "CMake host through find_package: ok"

if command -v systemd-analyze >/dev/null; then
    unit=/usr/lib/systemd/system/kestrum-server.service
    # Images that leave manual pages out (dpkg path-exclude) cannot answer Documentation=.
    man_check=()
    [ -e /usr/share/man/man1/kestrum-server.1.gz ] || man_check=(--man=no)
    SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "${man_check[@]}" "$unit" >"$tmp/verify.log" 2>&1 \
        && [ ! -s "$tmp/verify.log" ] || { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify $unit"; }
    echo "installed unit verified: ok"
fi
if [ -d /run/systemd/system ]; then
    [ "$(systemctl is-enabled kestrum-server.service 2>/dev/null)" = disabled ] || fail "the service is enabled"
fi

purge
for p in "${pkgs[@]}"; do ! installed "$p" || fail "$p still installed"; done
for f in /usr/include/KestrumClient.h /usr/bin/kestrum-server /etc/kestrum/kestrum-server.conf; do
    [ ! -e "$f" ] || fail "$f left after purge"
done
echo "installed, used and purged: ok"
