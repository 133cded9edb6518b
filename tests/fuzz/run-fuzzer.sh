#!/usr/bin/env bash
# run-fuzzer.sh FUZZER CORPUS ARTIFACTS [PERCENT]: fuzzes for KESTRUM_FUZZ_SECONDS (default 60), or PERCENT
# of them (at least 1 s), from a scratch copy of the corpus; new inputs stay in the scratch copy, a failing
# input is written to ARTIFACTS/<fuzzer>-crash-* and printed as the hex bytes to add to CORPUS.
set -euo pipefail
fuzzer=$1 corpus=$2 artifacts=$3 percent=${4:-100}
seconds=$(( ${KESTRUM_FUZZ_SECONDS:-60} * percent / 100 ))
[ "$seconds" -ge 1 ] || seconds=1
name=$(basename "$fuzzer")
work=$(mktemp -d "/tmp/$name.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"
cp "$corpus"/* "$work"/
rc=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=70000 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$work" || rc=$?
if [ $rc -ne 0 ]; then
    for f in "$artifacts/$name-"*; do
        [ -f "$f" ] || continue
        echo "failing input $f:" >&2
        od -An -tx1 "$f" | head -n 20 >&2
    done
fi
exit $rc
