#!/usr/bin/env bash
# Runs every GoogleTest program among the unit tests under valgrind's
# memcheck, in a build of its own without the sanitizers (they and valgrind
# exclude each other), and fails when a program fails or memcheck reports
# an error in it. Not part of run-tests.sh: it needs that extra build.
#
# Needs Debian's valgrind (apt-get install valgrind).
#
# Settings (environment):
#   VALGRIND_BUILD_DIR  the build, default build-valgrind/ at the top
#   VALGRIND_TESTS      a ctest regular expression that picks the tests,
#                       default every unit test
#   VALGRIND_JOBS       programs run side by side, default the processors
#
# Each program's memcheck report is <build>/valgrind/<test>.log and its own
# output <build>/valgrind/<test>.out.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed: apt-get install valgrind" >&2
  exit 2
fi
build=${VALGRIND_BUILD_DIR:-$top/build-valgrind}
jobs=${VALGRIND_JOBS:-$(nproc)}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNU_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"$jobs"

reports=$build/valgrind
mkdir -p "$reports"
# The programs: tests whose command is one executable of the build, each
# with the directory it runs in.
ctest --test-dir "$build" -L unit ${VALGRIND_TESTS:+-R "$VALGRIND_TESTS"} --show-only=json-v1 |
  python3 -c '
import json, os, sys
build = sys.argv[1]
for t in json.load(sys.stdin)["tests"]:
    cmd = t.get("command") or []
    if len(cmd) != 1 or not cmd[0].startswith(build + "/"):
        continue
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    print(t["name"], props.get("WORKING_DIRECTORY", os.path.dirname(cmd[0])), cmd[0], sep="\t")
' "$build" >"$reports/programs.tsv"

run_one() {
  local name=$1 dir=$2 program=$3 reports=$4 status=0
  (cd "$dir" && valgrind --tool=memcheck --error-exitcode=99 -q --log-file="$reports/$name.log" \
     "$program" >"$reports/$name.out" 2>&1) || status=$?
  if [ "$status" = 0 ] && [ ! -s "$reports/$name.log" ]; then
    echo "passed  $name"
  elif [ "$status" = 99 ] || [ -s "$reports/$name.log" ]; then
    echo "FAILED  $name: memcheck reports errors, see $reports/$name.log"
  else
    echo "FAILED  $name: status $status, see $reports/$name.out"
  fi
}
export -f run_one
tr '\t' '\n' <"$reports/programs.tsv" |
  xargs -d '\n' -n 3 -P "$jobs" bash -c 'run_one "$0" "$1" "$2" "'"$reports"'"' | tee "$reports/summary.txt"

passed=$(grep -c '^passed' "$reports/summary.txt" || true)
failed=$(grep -c '^FAILED' "$reports/summary.txt" || true)
echo "valgrind: $passed passed, $failed failed"
[ "$failed" = 0 ]
