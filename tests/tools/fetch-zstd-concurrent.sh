#!/bin/bash
# Two fetches of the zstd source into one empty cache at the same time, as
# two configures started side by side do: both must end with the unpacked
# tree, and the source must be downloaded once, not once for each.
#   fetch-zstd-concurrent.sh
# Needs the network to the archive that tools/fetch-zstd.sh names; exit 77
# (skipped) when that host's name does not even resolve.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
fetch=$top/tools/fetch-zstd.sh

host=$(sed -n 's|^readonly archive=[a-z]*://\([^/]*\).*|\1|p' "$fetch")
[ -n "$host" ] || { echo "FAIL: no archive named in $fetch"; exit 1; }
getent hosts "$host" >/dev/null || { echo "skipped: $host does not resolve"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/varnu-fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
export VARNU_CACHE_DIR=$work/cache

pids=()
for i in 1 2; do
    bash "$fetch" "$work/src$i" >"$work/log$i" 2>&1 &
    pids+=($!)
done
status=0
for i in 1 2; do
    if ! wait "${pids[i - 1]}"; then
        echo "FAIL: fetch $i failed:"
        sed 's/^/  /' "$work/log$i"
        status=1
    elif [ ! -f "$work/src$i/lib/zstd.h" ] || [ ! -f "$work/src$i/.varnu-fetched" ]; then
        echo "FAIL: fetch $i succeeded without an unpacked tree"
        status=1
    fi
done
downloads=$(cat "$work/log1" "$work/log2" | grep -c "downloading" || true)
if [ "$downloads" -ne 1 ]; then
    echo "FAIL: the source was downloaded $downloads times, not once"
    status=1
fi
leftover=$(find "$VARNU_CACHE_DIR" -mindepth 2 -maxdepth 2 -name '.apt.*')
if [ -n "$leftover" ]; then
    echo "FAIL: apt state left in the cache: $leftover"
    status=1
fi
[ $status -eq 0 ] && echo "ok: two concurrent fetches into an empty cache"
exit $status
