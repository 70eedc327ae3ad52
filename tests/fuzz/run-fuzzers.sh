#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (outside the main g++ build) and runs each one
# for a short, bounded time from the seeds in tests/fuzz/seeds/<target>.
#
# Needs Debian's clang and compiler-rt: apt-get install clang libclang-rt-14-dev
#
# Settings (environment):
#   FUZZ_SECONDS   time per target, default 10
#   FUZZ_TARGETS   targets to run, default "cmdline_fuzz format_fuzz efi_fuzz placement_fuzz efi_memmap_fuzz efi_eventlog_fuzz"
#   FUZZ_WORK      build and corpus directory, default build-fuzz/ at the top
#   FUZZ_JOBS      parallel fuzzing processes per target, default 1
#
# Running longer: the corpus in $FUZZ_WORK/corpus/<target> grows from run to
# run, so repeat with a larger budget, e.g.
#   FUZZ_SECONDS=3600 FUZZ_JOBS=8 bash tests/fuzz/run-fuzzers.sh
# or call a built target directly with any libFuzzer options:
#   build-fuzz/cmdline_fuzz -max_total_time=600 build-fuzz/corpus/cmdline_fuzz
# A crash leaves its input as $FUZZ_WORK/crash-*; rerun it with
#   build-fuzz/<target> build-fuzz/crash-<hash>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${FUZZ_SECONDS:-10}
targets=${FUZZ_TARGETS:-"cmdline_fuzz format_fuzz efi_fuzz placement_fuzz efi_memmap_fuzz efi_eventlog_fuzz"}
work=${FUZZ_WORK:-$top/build-fuzz}
jobs=${FUZZ_JOBS:-1}
cxx=${FUZZ_CXX:-clang++}

if ! command -v "$cxx" >/dev/null; then
  echo "run-fuzzers: $cxx not found (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi

flags=(-std=gnu++20 -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -DVARNU_HOST=1 -I"$top" -I"$top/tests")
# What each target links: the runtime sources it exercises and the fakes
# behind the hardware layer.
runtime=("$top"/runtime/{strlib,console,boot_page,cmdline,format}.cpp
         "$top"/tests/fakes/{fake_machine,sim_memory}.cpp)

# Targets that need more than the runtime.
extra_sources() {
  case $1 in
    efi_fuzz | efi_memmap_fuzz | efi_eventlog_fuzz)
      echo "$top"/efi/{system_table,console,options,cmdline,initrd,measure,display,alloc,memmap,pci}.cpp \
           "$top"/efi/unaccepted_table.cpp "$top"/confidential/unaccepted_table_addr.cpp "$top"/runtime/bitmap.cpp \
           "$top"/tests/efi/fake_firmware.cpp ;;
    placement_fuzz)
      echo "$top"/placement/{choose,mem_scan,entropy,build_id_host}.cpp \
           "$top"/runtime/{heap,firmware_facts,cpu_caps}.cpp "$top"/extract/paging_words.cpp ;;
  esac
}

mkdir -p "$work"
work=$(cd "$work" && pwd)
for t in $targets; do
  echo "== building $t"
  # shellcheck disable=SC2046
  "$cxx" "${flags[@]}" "$top/tests/fuzz/$t.cpp" "${runtime[@]}" $(extra_sources "$t") -o "$work/$t"
done

for t in $targets; do
  corpus="$work/corpus/$t"
  seeds="$top/tests/fuzz/seeds/${t%_fuzz}"
  mkdir -p "$corpus"
  echo "== running $t for ${seconds}s"
  parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
  # In the work directory: parallel runs leave their fuzz-<n>.log there.
  (cd "$work" && "$work/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      "${parallel[@]}" -print_final_stats=1 -artifact_prefix="$work/" "$corpus" "$seeds")
done
echo "== fuzz targets passed"
