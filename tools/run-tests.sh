#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, build checks, boots
# under QEMU and the bounded fuzz runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/tools/install-deps.sh"
build=${VARNU_BUILD_DIR:-$top/build}
jobs=$(nproc)
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" -j"$jobs" --output-on-failure
bash "$top/tests/fuzz/run-fuzzers.sh"
