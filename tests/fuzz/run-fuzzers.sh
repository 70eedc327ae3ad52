#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (outside the main g++ build) and runs each one
# for a short, bounded time from the seeds in tests/fuzz/seeds/<target
# without _fuzz>.
#
# Needs Debian's clang and compiler-rt (apt-get install clang
# libclang-rt-14-dev) and python3 for the decoder's attribute tables.
#
# Settings (environment):
#   FUZZ_SECONDS   time per target, default the table's (10, the decoder 20)
#   FUZZ_TARGETS   targets to run, default every target of the table
#   FUZZ_WORK      build and corpus directory, default build-fuzz/ at the top
#   FUZZ_JOBS      parallel fuzzing processes per target, default 1
#   FUZZ_CXX       compiler, default clang++
#
# Sources are compiled once for all targets, and targets build and run side
# by side, as many at a time as there are processors (with FUZZ_JOBS
# processes each). Each run's output is $FUZZ_WORK/logs/<target>.log.
#
# Running longer: the corpus in $FUZZ_WORK/corpus/<target> grows from run to
# run, so repeat with a larger budget, e.g.
#   FUZZ_SECONDS=3600 FUZZ_JOBS=8 FUZZ_TARGETS=vc_fuzz bash tests/fuzz/run-fuzzers.sh
# or call a built target directly with any libFuzzer options:
#   build-fuzz/cmdline_fuzz -max_total_time=600 build-fuzz/corpus/cmdline_fuzz
# A failing input is left as $FUZZ_WORK/<target>-crash-* (or -timeout-,
# -oom-); rerun it with
#   build-fuzz/<target> build-fuzz/<target>-crash-<hash>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

# The targets: the longest input, the default seconds, and the sets of
# sources each links besides its own tests/fuzz/<target>.cpp.
table='
cmdline_fuzz        8192  10  core text
format_fuzz         8192  10  core text
efi_fuzz            8192  10  core text efi
efi_memmap_fuzz     8192  10  core text efi
efi_eventlog_fuzz   8192  10  core text efi
placement_fuzz      8192  10  core text placement
decoder_fuzz          64  20  core decoder
vc_fuzz             8192  10  core decoder sev
snp_cpuid_fuzz      8192  10  core decoder sev
mem_accept_fuzz     8192  10  core text decoder sev accept
packer_fuzz        65536  10  packer
'

# The sets: the runtime's core with the fakes behind the hardware layer,
# the command-line and formatting code, the UEFI front end over the fake
# firmware, the placement, the decoder with its generated tables, the AMD
# guest support over the fake hypervisor, memory acceptance (with TDX), and
# the payload packer (a host tool, over the system's libzstd).
set_sources() {
  case $1 in
    core) echo runtime/{strlib,console,boot_page}.cpp tests/fakes/{fake_machine,sim_memory}.cpp ;;
    text) echo runtime/{cmdline,format}.cpp ;;
    efi) echo efi/{system_table,console,options,cmdline,initrd,measure,display,alloc,memmap,pci}.cpp \
              efi/unaccepted_table.cpp confidential/unaccepted_table_addr.cpp runtime/bitmap.cpp \
              tests/efi/fake_firmware.cpp ;;
    placement) echo placement/{choose,mem_scan,entropy,build_id_host}.cpp \
                    runtime/{heap,firmware_facts,cpu_caps}.cpp extract/paging_words.cpp ;;
    decoder) echo confidential/decoder/{insn_decoder,attr_tables}.cpp gen/decoder/attr_tables_data.cpp ;;
    sev) echo confidential/{vc_handler,ghcb_page,ghcb_msr,snp_cpuid,sev_startup,page_state}.cpp \
              runtime/{cpu_caps,firmware_facts}.cpp tests/fakes/fake_hypervisor.cpp tests/fuzz/no_ident_map.cpp ;;
    accept) echo confidential/{mem_accept,tdx,unaccepted_table_addr}.cpp runtime/bitmap.cpp ;;
    packer) echo tools/payload_pack.cpp ;;
    *) echo "run-fuzzers: no source set $1" >&2; exit 1 ;;
  esac
}

all_targets=$(awk 'NF { print $1 }' <<<"$table" | xargs)
targets=${FUZZ_TARGETS:-$all_targets}
work=${FUZZ_WORK:-$top/build-fuzz}
jobs=${FUZZ_JOBS:-1}
cxx=${FUZZ_CXX:-clang++}
cpus=$(nproc)

if ! command -v "$cxx" >/dev/null; then
  echo "run-fuzzers: $cxx not found (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi

row_of() { awk -v t="$1" '$1 == t' <<<"$table"; }
for t in $targets; do
  if [ -z "$(row_of "$t")" ]; then
    echo "run-fuzzers: no target $t (targets: $all_targets)" >&2
    exit 1
  fi
done
# Sources of a target, relative to the top (gen/ ones to the work directory).
sources_of() {
  local set
  echo "tests/fuzz/$1.cpp"
  for set in $(row_of "$1" | awk '{ for (i = 4; i <= NF; i++) print $i }'); do set_sources "$set"; done
}

mkdir -p "$work/obj" "$work/logs"
work=$(cd "$work" && pwd)

needed=$(for t in $targets; do sources_of "$t" | tr ' ' '\n'; done | sort -u)
if grep -q '^gen/' <<<"$needed"; then
  mkdir -p "$work/gen/decoder"
  python3 "$top/tools/gen_decoder_tables.py" "$top/confidential/decoder/attr_tables.txt" \
      "$work/gen/decoder/attr_tables_data.h" "$work/gen/decoder/attr_tables_data.cpp"
fi

# shellcheck disable=SC2054
flags=(-std=gnu++20 -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -DVARNU_HOST=1 -I"$top" -I"$top/tests" -I"$work/gen")
export FUZZ_TOP=$top FUZZ_WORK_DIR=$work FUZZ_CXX_BIN=$cxx
export FUZZ_FLAGS=${flags[*]@Q}

# Every source once, as many at a time as there are processors.
echo "== compiling $(wc -w <<<"$needed") sources"
# shellcheck disable=SC2016
xargs -P "$cpus" -n 1 bash -c '
  set -euo pipefail
  src=$1; eval "flags=($FUZZ_FLAGS)"
  case $src in gen/*) path=$FUZZ_WORK_DIR/$src ;; *) path=$FUZZ_TOP/$src ;; esac
  obj=$FUZZ_WORK_DIR/obj/${src%.cpp}.o
  mkdir -p "$(dirname "$obj")"
  "$FUZZ_CXX_BIN" "${flags[@]}" -c "$path" -o "$obj"
' _ <<<"$needed"

# Then every target, as many at a time: one line per target, its name and
# its objects.
echo "== linking $targets"
# shellcheck disable=SC2016,SC2046
for t in $targets; do
  echo "$t" $(sources_of "$t" | tr ' ' '\n' | sed "s|^\(.*\)\.cpp$|$work/obj/\1.o|" | sort -u)
done | xargs -P "$cpus" -L 1 bash -c '
  set -euo pipefail
  t=$1; shift; eval "flags=($FUZZ_FLAGS)"
  libs=()
  case " $* " in *" $FUZZ_WORK_DIR/obj/tools/payload_pack.o "*) libs=(-lzstd) ;; esac
  "$FUZZ_CXX_BIN" "${flags[@]}" "$@" "${libs[@]}" -o "$FUZZ_WORK_DIR/$t"
' _

# One bounded run: the corpus grows in $work/corpus/<target>; parallel
# processes leave their fuzz-<n>.log in $work/logs/<target>.
run_one() {
  local t=$1 max_len seconds row
  row=$(row_of "$t")
  max_len=$(awk '{ print $2 }' <<<"$row")
  seconds=${FUZZ_SECONDS:-$(awk '{ print $3 }' <<<"$row")}
  local parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
  mkdir -p "$work/corpus/$t" "$work/logs/$t"
  echo "== running $t for ${seconds}s"
  (cd "$work/logs/$t" && "$work/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$max_len" "${parallel[@]}" -print_final_stats=1 -artifact_prefix="$work/$t-" \
      "$work/corpus/$t" "$top/tests/fuzz/seeds/${t%_fuzz}") >"$work/logs/$t.log" 2>&1
}

# Side by side, each target with $jobs processes, bounded by the processors.
at_once=$((cpus / jobs))
[ "$at_once" -ge 1 ] || at_once=1
declare -A running=()
failed=()
finish_one() {
  local pid status=0 t
  wait -n -p pid || status=$?
  t=${running[$pid]}
  unset "running[$pid]"
  if [ "$status" -eq 0 ]; then
    # libFuzzer's last line: "Done <n> runs in <s> second(s)" (with FUZZ_JOBS
    # above 1 the runs are in $work/logs/<target>/fuzz-<n>.log).
    echo "== $t passed: $(grep -h -o 'Done [0-9]* runs in [0-9]* second' "$work/logs/$t.log" | tail -n 1 |
                          sed 's/Done //; s/second/s/' || true)"
  else
    failed+=("$t")
    echo "== $t FAILED (exit $status), the end of $work/logs/$t.log:"
    tail -n 60 "$work/logs/$t.log"
    ls "$work/$t"-* 2>/dev/null || true
  fi
}
for t in $targets; do
  while [ "${#running[@]}" -ge "$at_once" ]; do finish_one; done
  run_one "$t" &
  running[$!]=$t
done
while [ "${#running[@]}" -gt 0 ]; do finish_one; done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "== fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
echo "== fuzz targets passed: $targets"
