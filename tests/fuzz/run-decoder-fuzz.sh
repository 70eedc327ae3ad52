#!/usr/bin/env bash
# Builds the instruction decoder's fuzz target with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer (outside the main g++
# build) and runs it for a short, bounded time from the seeds in
# tests/fuzz/seeds/decoder.
#
# Needs Debian's clang and compiler-rt: apt-get install clang libclang-rt-14-dev
# and python3 for the attribute-table generator.
#
# Settings (environment):
#   FUZZ_SECONDS   run time, default 20
#   FUZZ_WORK      build and corpus directory, default build-fuzz/decoder at the top
#   FUZZ_JOBS      parallel fuzzing processes, default 1
#   FUZZ_CXX       compiler, default clang++
#
# Running longer: the corpus in $FUZZ_WORK/corpus grows from run to run, e.g.
#   FUZZ_SECONDS=3600 FUZZ_JOBS=8 bash tests/fuzz/run-decoder-fuzz.sh
# A crash leaves its input as $FUZZ_WORK/crash-*; rerun it with
#   build-fuzz/decoder/decoder_fuzz build-fuzz/decoder/crash-<hash>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${FUZZ_SECONDS:-20}
work=${FUZZ_WORK:-$top/build-fuzz/decoder}
jobs=${FUZZ_JOBS:-1}
cxx=${FUZZ_CXX:-clang++}

if ! command -v "$cxx" >/dev/null; then
  echo "run-decoder-fuzz: $cxx not found (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi

mkdir -p "$work/gen/decoder" "$work/corpus"
python3 "$top/tools/gen_decoder_tables.py" "$top/confidential/decoder/attr_tables.txt" \
    "$work/gen/decoder/attr_tables_data.h" "$work/gen/decoder/attr_tables_data.cpp"

flags=(-std=gnu++20 -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -DVARNU_HOST=1 -I"$top" -I"$top/tests" -I"$work/gen")
# The decoder, its generated tables, and the runtime behind memset with the
# fakes behind the hardware layer.
sources=("$top"/confidential/decoder/{insn_decoder,attr_tables}.cpp
         "$work/gen/decoder/attr_tables_data.cpp"
         "$top"/runtime/{strlib,console,boot_page}.cpp
         "$top"/tests/fakes/{fake_machine,sim_memory}.cpp)

echo "== building decoder_fuzz"
"$cxx" "${flags[@]}" "$top/tests/fuzz/decoder_fuzz.cpp" "${sources[@]}" -o "$work/decoder_fuzz"

echo "== running decoder_fuzz for ${seconds}s"
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
"$work/decoder_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=64 \
    "${parallel[@]}" -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/corpus" "$top/tests/fuzz/seeds/decoder"
echo "== decoder fuzz target passed"
