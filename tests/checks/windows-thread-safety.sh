#!/usr/bin/env bash
# Clang's thread-safety analysis over the Windows platform sources, which only
# the mingw-w64 gcc compiles otherwise: each platform/*Win.cpp is checked
# (-fsyntax-only) for the 64-bit Windows target against the mingw-w64 headers.
#   windows-thread-safety.sh SOURCE_DIR CLANGXX
# Exits 77 (skipped) when clang++ or the mingw-w64 compiler is not installed.
set -euo pipefail
src=$1
clangxx=$2
triplet=x86_64-w64-mingw32
if ! command -v "$clangxx" >/dev/null || ! command -v "$triplet-g++" >/dev/null; then
    echo "SKIP: needs $clangxx and $triplet-g++" >&2
    exit 77
fi
# The C++ library headers of the mingw-w64 gcc, in its own search order.
includes=()
while read -r dir; do
    includes+=(-isystem "$dir")
done < <("$triplet-g++" -xc++ -E -v /dev/null 2>&1 | sed -n '/#include <...> search starts here:/,/End of search list./p' |
    sed '1d;$d' | grep '/c++')
[ ${#includes[@]} -gt 0 ] || { echo "FAIL: no C++ headers of $triplet-g++ found" >&2; exit 1; }
# The Windows builds of the dependencies (libevent's headers for a source
# that uses it), as scripts/install-windows-deps lists them.
deps=()
prefixes=${KESTRUM_WIN_DEPS_ROOT:-/opt/kestrum-win-deps}/$triplet/prefixes.cmake
if [ -f "$prefixes" ]; then
    while read -r dir; do
        [ -d "$dir/include" ] && deps+=(-I"$dir/include")
    done < <(grep -o '"[^"]*"' "$prefixes" | tr -d '"')
fi
status=0
for file in "$src"/platform/*Win.cpp; do
    if ! "$clangxx" --target="$triplet" -std=c++17 -fsyntax-only -nostdinc++ "${includes[@]}" \
        -I"$src" -I"$src/include" "${deps[@]}" -Wthread-safety -Werror=thread-safety "$file"; then
        echo "FAIL: ${file#"$src"/}" >&2
        status=1
    fi
done
[ "$status" -ne 0 ] || echo "thread-safety analysis clean over $(ls "$src"/platform/*Win.cpp | wc -l) Windows sources"
exit "$status"
