#!/bin/bash
# Joins image objects into one object that a host program can link beside
# the C library: every symbol becomes local except the named entry points,
# which are renamed (so the image's memcpy and friends, and its zstd, never
# stand in for the host's). An entry SYMBOL becomes image_SYMBOL; an entry
# SYMBOL=NAME becomes NAME (for C++ names).
#   bench-image-objects.sh OUT ENTRY[,ENTRY...] OBJECT...
set -euo pipefail
out=$1
IFS=, read -r -a entries <<<"$2"
shift 2
ld -r -o "$out.joined.o" "$@"
rename=()
keep=()
for entry in "${entries[@]}"; do
    case $entry in
    *=*) sym=${entry%%=*} name=${entry#*=} ;;
    *) sym=$entry name=image_$entry ;;
    esac
    rename+=(--redefine-sym "$sym=$name")
    keep+=(--keep-global-symbol "$name")
done
objcopy "${rename[@]}" "$out.joined.o" "$out.renamed.o"
objcopy "${keep[@]}" "$out.renamed.o" "$out.tmp.o"
rm -f "$out.joined.o" "$out.renamed.o"

# Only the renamed entry points may be visible to the host program, and
# nothing may be left for the host to supply.
globals=$(nm -g --defined-only "$out.tmp.o" | awk '{print $3}' | grep -v '^image_' || true)
missing=$(nm -u "$out.tmp.o" | awk '{print $2}' | grep -vx '_GLOBAL_OFFSET_TABLE_' || true)
if [ -n "$globals$missing" ]; then
    echo "bench-image-objects: unexpected globals: $globals; undefined: $missing" >&2
    exit 1
fi
mv "$out.tmp.o" "$out"
