#!/usr/bin/env bash
# Builds the image around the sample kernel and boots it under QEMU through
# the test loader. The serial output shows what the loader did and what the
# kernel received; the exit status says whether the kernel's checks passed.
#
#   bash tools/boot-sample.sh [LOADER OPTIONS] [-- KERNEL COMMAND LINE]
#
# Loader options: entry=32|64, load=ADDR (1M, 16M, 0x1234000, 17M+4K, 5G...),
# la57=1, stale=1, high=1, adjacent=1. Without arguments: entry=64 -- console=ttyS0.
# Environment: VARNU_BUILD_DIR (build), QEMU_CPU (qemu64), QEMU_MEM (512M),
# VARNU_IMAGE (an image file to boot instead, such as
# build/image/varnu-kernel.img), VARNU_INITRD (its initrd; none by default),
# VARNU_TIMEOUT (seconds before QEMU is stopped, 60).
#
# Another kernel than the sample does not end QEMU with a verdict: its serial
# output is all there is, and QEMU runs until the kernel powers the machine
# off or resets it, or until the timeout.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/install-deps.sh"
build=${VARNU_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" >/dev/null
targets=(varnu_image varnu_loader)
image=${VARNU_IMAGE:-$build/image/varnu.img}
if [ -n "${VARNU_IMAGE:-}" ]; then
  image=$(realpath -m "$VARNU_IMAGE")
  # An image of this build (build/image/STEM.img) is brought up to date too.
  if [ "$(dirname "$image")" = "$(realpath -m "$build/image")" ]; then
    stem=$(basename "$image" .img)
    targets+=("${stem//-/_}_image")
  fi
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null
[ -f "$image" ] || { echo "no image file $image" >&2; exit 1; }

args=("$@")
[ ${#args[@]} -eq 0 ] && args=(entry=64 -- console=ttyS0)
modules=$image
if [ -z "${VARNU_IMAGE:-}" ]; then
  initrd=$build/sample-initrd.bin
  tmp=$(mktemp "$initrd.XXXXXX")
  seq 1 20000 >"$tmp"
  mv -f "$tmp" "$initrd"
  modules+=",$initrd"
elif [ -n "${VARNU_INITRD:-}" ]; then
  modules+=",$(realpath "$VARNU_INITRD")"
fi
timeout=${VARNU_TIMEOUT:-60}

echo "qemu: -cpu ${QEMU_CPU:-qemu64} -m ${QEMU_MEM:-512M}, image: $image, loader: ${args[*]}"
status=0
timeout "$timeout" qemu-system-x86_64 -machine pc -accel tcg -cpu "${QEMU_CPU:-qemu64}" -m "${QEMU_MEM:-512M}" \
  -display none -serial stdio -monitor none -net none -no-reboot \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  -kernel "$build/tests/loader/loader.elf" -append "${args[*]}" \
  -initrd "$modules" </dev/null || status=$?
# A kernel of the sample's kind gives its verdict through the debug-exit
# device; any other status of another kernel is no verdict.
case $status in
  33) echo "sample kernel: every check passed" ;;
  35) echo "sample kernel: a check failed" ; exit 1 ;;
  37) echo "the test loader refused (see its error line)" ; exit 1 ;;
  124)
    if [ -n "${VARNU_IMAGE:-}" ]; then
      echo "stopped after ${timeout} s (VARNU_TIMEOUT); the lines above are what the kernel wrote"
    else
      echo "no end within ${timeout} s: the image stopped before the kernel (the text screen says why)"
      exit 1
    fi ;;
  *)
    echo "QEMU ended with status $status: a power-off, a reset or a fault"
    [ -n "${VARNU_IMAGE:-}" ] || exit 1 ;;
esac
