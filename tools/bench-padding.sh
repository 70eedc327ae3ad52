#!/bin/bash
# Writes OUT with SIZE_MIB MiB of real x86-64 machine code: the .text of the
# largest shared libraries on this machine, at most PIECE_MIB from each.
#   bench-padding.sh OUT [SIZE_MIB] [PIECE_MIB]
set -euo pipefail
out=$1
size=$(( ${2:-40} * 1024 * 1024 ))
piece=$(( ${3:-8} * 1024 * 1024 ))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Largest first; names break ties so the choice is stable on one machine.
mapfile -t libraries < <(find /usr/lib/x86_64-linux-gnu /usr/lib/llvm-*/lib -maxdepth 1 -name '*.so*' \
                             -type f -size +1M -printf '%s %p\n' 2>/dev/null | sort -k1,1nr -k2 | awk '{print $2}')
: >"$work/padding"
have=0
for lib in "${libraries[@]}"; do
    [ "$have" -ge "$size" ] && break
    objcopy -O binary --only-section=.text "$lib" "$work/text" 2>/dev/null || continue
    text=$(stat -c %s "$work/text")
    [ "$text" -ge $((1024 * 1024)) ] || continue
    take=$(( text < piece ? text : piece ))
    take=$(( take < size - have ? take : size - have ))
    head -c "$take" "$work/text" >>"$work/padding"
    have=$(( have + take ))
    echo "bench padding: $((take / 1024)) KiB of .text from $lib" >&2
done
[ "$have" -ge "$size" ] || { echo "bench-padding: found only $have bytes of machine code" >&2; exit 1; }
mv "$work/padding" "$out"
