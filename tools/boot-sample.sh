#!/usr/bin/env bash
# Builds the image around the sample kernel and boots it under QEMU through
# the test loader. The serial output shows what the loader did and what the
# kernel received; the exit status says whether the kernel's checks passed.
#
#   bash tools/boot-sample.sh [LOADER OPTIONS] [-- KERNEL COMMAND LINE]
#
# Loader options: entry=32|64, load=ADDR (1M, 16M, 0x1234000, 17M+4K, 5G...),
# la57=1, stale=1, high=1, adjacent=1. Without arguments: entry=64 -- console=ttyS0.
# Environment: VARNU_BUILD_DIR (build), QEMU_CPU (qemu64), QEMU_MEM (512M).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/install-deps.sh"
build=${VARNU_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target varnu_image varnu_loader >/dev/null

args=("$@")
[ ${#args[@]} -eq 0 ] && args=(entry=64 -- console=ttyS0)
initrd=$build/sample-initrd.bin
seq 1 20000 >"$initrd"

echo "qemu: -cpu ${QEMU_CPU:-qemu64} -m ${QEMU_MEM:-512M}, loader: ${args[*]}"
status=0
timeout 60 qemu-system-x86_64 -machine pc -accel tcg -cpu "${QEMU_CPU:-qemu64}" -m "${QEMU_MEM:-512M}" \
  -display none -serial stdio -monitor none -net none -no-reboot \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  -kernel "$build/tests/loader/loader.elf" -append "${args[*]}" \
  -initrd "$build/image/varnu.img,$initrd" </dev/null || status=$?
case $status in
  33) echo "sample kernel: every check passed" ;;
  35) echo "sample kernel: a check failed" ; exit 1 ;;
  37) echo "the test loader refused (see its error line)" ; exit 1 ;;
  124) echo "no end within 60 s: the image stopped before the kernel (the text screen says why)" ; exit 1 ;;
  *) echo "QEMU ended with status $status (a reset or a fault)" ; exit 1 ;;
esac
