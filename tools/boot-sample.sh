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
# VARNU_TIMEOUT (seconds before QEMU is stopped, a positive number, 60),
# VARNU_QEMU (the QEMU to run, or a wrapper that runs it with the arguments
# it is given; qemu-system-x86_64), VARNU_BUILD=0 (boot what the build
# directory holds: install, configure and build nothing).
#
# An image of this build (one the build directory's image list names) is
# brought up to date first; any other file is booted as it is. Another
# kernel than the sample gets no verdict: its serial output and the way it
# ended (what it wrote to the debug-exit port, a power-off or reset, or the
# timeout) are all there is. When the image stops before the kernel, the
# lines of the text screen, where the image writes on this path, are shown;
# a run with nothing written after the loader entered the image ends so too.
# SIGTERM, SIGINT (Ctrl-C) or SIGHUP during the boot stops it: QEMU is
# ended with it, and the exit status is 128 plus the signal's number.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${VARNU_BUILD_DIR:-$top/build}")
build_it=${VARNU_BUILD:-1}
timeout=${VARNU_TIMEOUT:-60}

# Digits with at most one point, and one of them not zero.
if ! [[ $timeout =~ ^([0-9]+\.?[0-9]*|\.[0-9]+)$ && $timeout =~ [1-9] ]]; then
  echo "VARNU_TIMEOUT is '$timeout': it takes a positive number of seconds, such as 60 or 2.5" >&2
  exit 1
fi
if [ "$build_it" = 0 ] && [ ! -d "$build" ]; then
  echo "VARNU_BUILD=0: the build directory $build does not exist" \
    "(build it first, or name another one with VARNU_BUILD_DIR)" >&2
  exit 1
fi

readable() { [ -f "$1" ] && [ -r "$1" ]; }
if [ -n "${VARNU_INITRD:-}" ] && ! readable "$VARNU_INITRD"; then
  echo "VARNU_INITRD names $VARNU_INITRD, which is not a readable file" >&2
  exit 1
fi
[ -z "${VARNU_INITRD:-}" ] || [ -n "${VARNU_IMAGE:-}" ] ||
  echo "VARNU_INITRD is for VARNU_IMAGE; the sample boots its own initrd" >&2

# Paths as the user would type them from the current directory.
shown() { realpath -m --relative-base="$PWD" "$1"; }

if [ "$build_it" != 0 ]; then
  echo "packages: installing what is missing of tools/packages.txt"
  bash "$top/tools/install-deps.sh"
  echo "configuring: $(shown "$build") (the first time, zstd's source is fetched and unpacked)"
  cmake --log-level=WARNING -S "$top" -B "$build" >/dev/null ||
    { echo "configuring failed (its errors are above)" >&2; exit 1; }
fi

# The images this build makes, one "FILE TARGET" line each (image/CMakeLists.txt).
target_of() {
  local list=$build/image/image-targets.txt
  [ "$(dirname "$1")" = "$build/image" ] && [ -f "$list" ] || return 0
  awk -v f="$(basename "$1")" '$1 == f { print $2 }' "$list"
}
targets=(varnu_image varnu_loader)
image=$build/image/varnu.img
sample=--sample
if [ -n "${VARNU_IMAGE:-}" ]; then
  image=$(realpath -m "$VARNU_IMAGE")
  sample=
  target=$(target_of "$image")
  if [ -n "$target" ]; then
    targets+=("$target")
    echo "image: $image (this build's $target)"
  else
    if ! readable "$image"; then
      if [ "$image" = "$build/image/varnu-kernel.img" ]; then
        # The build's own image of the user's kernel, not configured.
        echo "VARNU_IMAGE names $VARNU_IMAGE, which is not a readable file: the build makes it around" \
          "your kernel once configured with it (cmake -S $(shown "$top") -B $(shown "$build")" \
          "-DVARNU_KERNEL_ELF=/path/to/kernel.elf)" >&2
      else
        echo "VARNU_IMAGE names $VARNU_IMAGE, which is not a readable file" >&2
      fi
      exit 1
    fi
    echo "image: $image (not an image this build makes: booted as it is)"
  fi
fi
if [ "$build_it" != 0 ]; then
  # The steps that do work, and every error; not the targets found up to date.
  echo "building: ${targets[*]} (the first time takes a minute or two)"
  built=0
  cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" |
    { grep -Ev '^\[ *[0-9]+%\] Built target |^Consolidate compiler generated dependencies of target ' || true; } ||
    built=$?
  [ "$built" = 0 ] || { echo "building failed (its errors are above)" >&2; exit 1; }
fi

args=("$@")
[ ${#args[@]} -eq 0 ] && args=(entry=64 -- console=ttyS0)
initrd=()
if [ -z "${VARNU_IMAGE:-}" ]; then
  initrd=(--initrd "$build/sample-initrd.bin")
  if [ "$build_it" != 0 ] || [ ! -f "$build/sample-initrd.bin" ]; then
    tmp=$(mktemp "$build/sample-initrd.bin.XXXXXX")
    seq 1 20000 >"$tmp"
    mv -f "$tmp" "$build/sample-initrd.bin"
  fi
elif [ -n "${VARNU_INITRD:-}" ]; then
  initrd=(--initrd "$(realpath "$VARNU_INITRD")")
fi

echo "qemu: -cpu ${QEMU_CPU:-qemu64} -m ${QEMU_MEM:-512M}, image: $image, loader: ${args[*]}"
exec python3 "$top/tools/boot_sample_run.py" --loader "$build/tests/loader/loader.elf" --image "$image" \
  "${initrd[@]}" $sample --cpu "${QEMU_CPU:-qemu64}" --mem "${QEMU_MEM:-512M}" \
  --timeout "$timeout" -- "${args[@]}"
