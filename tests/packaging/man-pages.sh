#!/usr/bin/env bash
# The manual pages format without a warning (groff -ww), and each names every option that
# its program's --help lists (so the two cannot drift apart).
#   man-pages.sh MAN_DIR SERVER GET      (MAN_DIR holds the pages as built)
set -euo pipefail
man=$1 server=$2 get=$3
command -v groff >/dev/null || { echo "groff is not installed: skipped"; exit 77; }
status=0
for prog in "$server" "$get"; do
    name=$(basename "$prog")
    page=$man/$name.1
    [ -f "$page" ] || { echo "FAIL: no page $page"; status=1; continue; }
    warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z "$page" 2>&1)
    if [ -n "$warnings" ]; then
        echo "FAIL: groff warns about $name.1:"; echo "$warnings"; status=1
    fi
    # The compressed page that gets installed is this page.
    cmp -s "$page" <(gzip -dc "$man/man1/$name.1.gz") || { echo "FAIL: $name.1.gz is stale"; status=1; }
    text=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -P-cbou -rLL=200n "$page")
    for opt in $("$prog" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
        grep -qE -- "$opt([^a-z-]|$)" <<<"$text" || { echo "FAIL: $name.1 does not describe $opt"; status=1; }
    done
    [[ "$("$prog" --version)" =~ ^$name\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "FAIL: $name --version"; status=1; }
    grep -q "$("$prog" --version | cut -d' ' -f2)" <<<"$(head -1 "$page")" || { echo "FAIL: $name.1 names another version"; status=1; }
done
[ "$status" -ne 0 ] || echo "manual pages: ok"
exit "$status"
