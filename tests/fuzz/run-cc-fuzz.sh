#!/usr/bin/env bash
# Builds the confidential-computing fuzz targets with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer (outside the main g++
# build) and runs each for a short, bounded time from its seeds in
# tests/fuzz/seeds/<target without _fuzz>:
#   vc_fuzz         the second-stage #VC handler: hostile instruction bytes
#                   and hostile GHCB answers from the fake hypervisor
#   snp_cpuid_fuzz  the SNP CPUID table and the CC blob: the start-up over
#                   hostile blobs and pages, installs with any count, lookups
#
# Needs Debian's clang and compiler-rt: apt-get install clang libclang-rt-14-dev
# and python3 for the attribute-table generator.
#
# Settings (environment):
#   FUZZ_SECONDS   time per target, default 10
#   FUZZ_TARGETS   targets to run, default "vc_fuzz snp_cpuid_fuzz"
#   FUZZ_WORK      build and corpus directory, default build-fuzz/cc at the top
#   FUZZ_JOBS      parallel fuzzing processes per target, default 1
#   FUZZ_CXX       compiler, default clang++
#
# Running longer: the corpus in $FUZZ_WORK/corpus/<target> grows from run to
# run, e.g.
#   FUZZ_SECONDS=600 FUZZ_TARGETS=vc_fuzz bash tests/fuzz/run-cc-fuzz.sh
# A crash leaves its input as $FUZZ_WORK/<target>-crash-*; rerun it with
#   build-fuzz/cc/vc_fuzz build-fuzz/cc/vc_fuzz-crash-<hash>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${FUZZ_SECONDS:-10}
targets=${FUZZ_TARGETS:-"vc_fuzz snp_cpuid_fuzz"}
work=${FUZZ_WORK:-$top/build-fuzz/cc}
jobs=${FUZZ_JOBS:-1}
cxx=${FUZZ_CXX:-clang++}

if ! command -v "$cxx" >/dev/null; then
  echo "run-cc-fuzz: $cxx not found (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi

mkdir -p "$work/gen/decoder"
work=$(cd "$work" && pwd)
python3 "$top/tools/gen_decoder_tables.py" "$top/confidential/decoder/attr_tables.txt" \
    "$work/gen/decoder/attr_tables_data.h" "$work/gen/decoder/attr_tables_data.cpp"

flags=(-std=gnu++20 -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -DVARNU_HOST=1 -I"$top" -I"$top/tests" -I"$work/gen")
# The AMD guest support with the decoder behind it, the runtime it calls,
# and the fake machine and hypervisor behind the hardware layer. The
# identity map is stubbed in each target.
sources=("$top"/confidential/{vc_handler,ghcb_page,ghcb_msr,snp_cpuid,sev_startup,page_state}.cpp
         "$top"/confidential/decoder/{insn_decoder,attr_tables}.cpp
         "$work/gen/decoder/attr_tables_data.cpp"
         "$top"/runtime/{strlib,console,boot_page,cpu_caps,firmware_facts}.cpp
         "$top"/tests/fakes/{fake_machine,fake_hypervisor,sim_memory}.cpp)

for t in $targets; do
  echo "== building $t"
  "$cxx" "${flags[@]}" "$top/tests/fuzz/$t.cpp" "${sources[@]}" -o "$work/$t"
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
      "${parallel[@]}" -print_final_stats=1 -artifact_prefix="$work/$t-" "$corpus" "$seeds")
done
echo "== confidential-computing fuzz targets passed"
