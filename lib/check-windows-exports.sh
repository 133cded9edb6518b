#!/bin/sh
# Passes when KestrumClient.dll exports exactly RequestURL and StopKestrumClient by their plain names, imports
# only system DLLs, and both import libraries bring in exactly those two names:
#   check-windows-exports.sh BITS KestrumClient.dll libKestrumClient.dll.a KestrumClient.lib
# Tools from the environment: OBJDUMP (the target's objdump), LLVM_NM, LLVM_READOBJ.
set -eu
bits=$1 dll=$2 mingw_lib=$3 msvc_lib=$4
: "${OBJDUMP:=objdump}" "${LLVM_NM:=llvm-nm}" "${LLVM_READOBJ:=llvm-readobj}"
want="RequestURL StopKestrumClient "
fail=0
check() { # what got
    if [ "$2" != "$want" ]; then
        echo "FAIL: $1: '$2', expected '$want'" >&2
        fail=1
    else
        echo "ok: $1: $2"
    fi
}
# On 32-bit x86 a C name carries a leading underscore in the symbol tables.
if [ "$bits" = 32 ]; then u=_; else u=; fi

# The DLL's export table: the lines after "[Ordinal/Name Pointer] Table" up to the next blank line.
exports=$("$OBJDUMP" -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort | tr '\n' ' ')
check "exports of $(basename "$dll")" "$exports"

# Imports: system DLLs only (no libstdc++, libgcc or winpthread DLL beside the host).
imports=$("$OBJDUMP" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
echo "imports: $(echo "$imports" | tr '\n' ' ')"
for name in $imports; do
    case $name in
        kernel32.dll | msvcrt.dll | ws2_32.dll | iphlpapi.dll | dnsapi.dll | advapi32.dll | shell32.dll | user32.dll) ;;
        *) echo "FAIL: imports $name, which is not a system DLL" >&2; fail=1 ;;
    esac
done

# The mingw import library: an __imp_ pointer for each export and nothing else.
mingw=$("$LLVM_NM" "$mingw_lib" | awk '$2 == "I" && $3 ~ /^__imp_/ {print $3}' | sed "s/^__imp_$u//" | sort | tr '\n' ' ')
check "imports defined by $(basename "$mingw_lib")" "$mingw"

# The MSVC-style import library: short import members whose name type makes the loader look up the plain
# name (noprefix strips the underscore of a 32-bit C symbol), each with its thunk and its __imp_ pointer.
msvc=$("$LLVM_READOBJ" --coff-imports "$msvc_lib" | awk -v u="$u" '
    /^Name type:/ { type = $3 }
    /^Symbol: / && $2 !~ /^__imp_/ {
        name = $2
        if (type == "noprefix" || type == "undecorate") sub("^" u, "", name)
        else if (type != "name") name = name "(" type ")"
        print name
    }' | sort | tr '\n' ' ')
check "import names of $(basename "$msvc_lib")" "$msvc"
thunks=$("$LLVM_NM" "$msvc_lib" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
want_thunks=$(printf '%s\n' "${u}RequestURL" "${u}StopKestrumClient" "__imp_${u}RequestURL" "__imp_${u}StopKestrumClient" |
    sort | tr '\n' ' ')
if [ "$thunks" != "$want_thunks" ]; then
    echo "FAIL: symbols of $(basename "$msvc_lib"): '$thunks', expected '$want_thunks'" >&2
    fail=1
else
    echo "ok: symbols of $(basename "$msvc_lib"): $thunks"
fi
exit $fail
