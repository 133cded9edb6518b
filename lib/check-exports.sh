#!/bin/sh
# Passes when the shared library defines exactly RequestURL and StopKestrumClient.
set -eu
got=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort | tr '\n' ' ')
if [ "$got" != "RequestURL StopKestrumClient " ]; then
    echo "unexpected dynamic symbols: $got" >&2
    exit 1
fi
echo "exports: $got"
