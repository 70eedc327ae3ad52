#!/bin/bash
# Checks that the zstd objects built for the image can run without a C
# library and without the FPU/SSE state:
#   check-freestanding.sh OBJECT_LIST WORK_DIR
# OBJECT_LIST names one object file per line.
set -euo pipefail
list=$1
work=$2
mkdir -p "$work"
mapfile -t objects < <(grep -v '^$' "$list")
[ ${#objects[@]} -gt 0 ] || { echo "no objects listed in $list" >&2; exit 1; }

combined=$work/zstd_image_combined.o
ld -r -o "$combined" "${objects[@]}"

status=0
# Undefined symbols, strong or weak. _GLOBAL_OFFSET_TABLE_ is defined by the
# linker itself; it is named by the assembler whenever code calls through a
# GOT slot (-fno-plt), which the final link relaxes to direct calls.
undefined=$(nm -u "$combined" | awk '{print $NF}' |
            grep -vxE 'memcpy|memmove|memset|_GLOBAL_OFFSET_TABLE_' || true)
if [ -n "$undefined" ]; then
    echo "zstd_image needs symbols that the image does not provide:" >&2
    echo "$undefined" >&2
    status=1
fi
defined=$(nm --defined-only "$combined" | awk '{print $NF}')
for needed in ZSTD_initStaticDCtx ZSTD_decompressDCtx ZSTD_findFrameCompressedSize; do
    if ! grep -qx "$needed" <<<"$defined"; then
        echo "zstd_image does not define $needed" >&2
        status=1
    fi
done

# Any use of an MMX, SSE or AVX register (or an AVX-512 mask register).
vector=$(objdump -d --no-show-raw-insn "$combined" |
         grep -E '%(x|y|z)mm[0-9]|%mm[0-7]|%k[0-7]\b|\b(ldmxcsr|stmxcsr|fxsave|fxrstor|xsave|xrstor|emms)' || true)
if [ -n "$vector" ]; then
    echo "zstd_image uses vector or FPU state:" >&2
    echo "$vector" | head -20 >&2
    status=1
fi
[ $status -eq 0 ] && echo "zstd_image: ${#objects[@]} objects, only memcpy/memmove/memset undefined, no vector registers"
exit $status
