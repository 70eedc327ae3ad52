#!/usr/bin/env bash
# Time from entering the image to the kernel's first instruction, per entry
# path: the test loader prints the time stamp counter just before it jumps
# into the image, the sample kernel reads it with its first instruction.
# Under QEMU without KVM the figures are relative.
#
#   bash tools/boot-bench.sh [BOOTS PER PATH]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/install-deps.sh"
build=${VARNU_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target varnu_image varnu_loader >/dev/null
python3 "$top/tests/boot/run_boot.py" --loader "$build/tests/loader/loader.elf" \
  --image "$build/image/varnu.img" --work "$build/tests/boot/bench" --bench -n "${1:-5}"
