#!/usr/bin/env bash
# Installs the build into a temporary prefix (not the one it was configured
# for) and builds two hosts against it the way users do: a C host through
# pkg-config and a CMake host through find_package(KestrumClient 1). Both run.
# The CMake package must also work after the prefix was moved, and must refuse
# a request for another major version.
#   install-prefix.sh BUILD_DIR SOURCE_DIR C_COMPILER CMAKE_GENERATOR VERSION
set -euo pipefail
build=$1 src=$2 cc=$3 generator=$4 version=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log" >&2; fail "install"; }
# Everything went below the prefix.
if grep -q -v -e "^-- Install configuration" -e "$prefix/" "$tmp/install.log"; then
    cat "$tmp/install.log" >&2
    fail "files installed outside $prefix"
fi
for f in include/KestrumClient.h bin/kestrum-server bin/kestrum-get share/man/man1/kestrum-server.1.gz \
         share/man/man1/kestrum-get.1.gz lib/systemd/system/kestrum-server.service; do
    [ -e "$prefix/$f" ] || fail "$f not installed"
done

# The settings of the service are installed once and then left as edited.
conf=$prefix/etc/kestrum/kestrum-server.conf
[ "$(stat -c %a "$conf")" = 600 ] || fail "$conf is not mode 600"
echo "KESTRUM_SIGNIN_ADDEND=0x21 # edited" >>"$conf"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log" >&2; fail "second install"; }
grep -q "# edited" "$conf" || fail "a second install replaced the edited $conf"

# The host's source alone, so its header can only come from the prefix.
cp "$src/tests/api/c_host.c" "$tmp/host.c"

# pkg-config: only the installed file, with the prefix of this install.
pc=$(find "$prefix" -name kestrumclient.pc)
[ -n "$pc" ] || fail "kestrumclient.pc not installed"
export PKG_CONFIG_LIBDIR
PKG_CONFIG_LIBDIR=$(dirname "$pc")
[ "$(pkg-config --modversion kestrumclient)" = "$version" ] || fail "pkg-config version"
[ "$(pkg-config --variable=prefix kestrumclient)" = "$prefix" ] || { cat "$pc" >&2; fail "pkg-config prefix"; }
libdir=$(pkg-config --variable=libdir kestrumclient)
[ -e "$libdir/libKestrumClient.so" ] || fail "libdir $libdir has no libKestrumClient.so"
cflags=$(pkg-config --cflags kestrumclient)
[ "${cflags% }" = "-I$prefix/include" ] || fail "cflags: $cflags"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -o "$tmp/c_host" "$tmp/host.c" $(pkg-config --cflags --libs kestrumclient)
grep -q "libKestrumClient.so.[0-9]* => $libdir/" <<<"$(LD_LIBRARY_PATH=$libdir ldd "$tmp/c_host")" \
    || fail "C host does not load the installed library"
[ "$(LD_LIBRARY_PATH=$libdir "$tmp/c_host")" = ok ] || fail "C host"
echo "C host through pkg-config: ok"

cmake_host() { # PREFIX BUILD_DIR
    cmake -S "$src/tests/packaging/cmake-host" -B "$2" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_PREFIX_PATH="$1" -DHOST_SOURCE="$tmp/host.c" >"$tmp/cmake.log" 2>&1 \
        || { cat "$tmp/cmake.log" >&2; fail "configuring the CMake host against $1"; }
    cmake --build "$2" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; fail "building the CMake host"; }
    # The imported target's library lies outside any system folder: CMake's
    # build RPATH finds it.
    grep -q "libKestrumClient.so.[0-9]* => $1/" <<<"$(ldd "$2/cmake_host")" || fail "CMake host does not load $1's library"
    [ "$("$2/cmake_host")" = ok ] || fail "CMake host"
}
cmake_host "$prefix" "$tmp/cmake-host"
echo "CMake host through find_package: ok"

if cmake -S "$src/tests/packaging/cmake-host-v2" -B "$tmp/cmake-host-v2" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/v2.log" 2>&1; then
    fail "find_package(KestrumClient 2) accepted version $version"
fi
grep -q "KestrumClientConfig.cmake, version: $version" "$tmp/v2.log" || { cat "$tmp/v2.log" >&2; fail "no version refusal"; }
echo "find_package(KestrumClient 2) refused: ok"

mv "$prefix" "$tmp/moved"
cmake_host "$tmp/moved" "$tmp/cmake-host-moved"
echo "CMake host against the moved prefix: ok"
