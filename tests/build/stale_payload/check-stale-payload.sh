#!/bin/sh
# A kernel that packed once, then one whose packer dies of a signal: the
# second build fails and leaves neither the payload files nor the image
# (nor its report) of the first.
#   check-stale-payload.sh CMAKE SOURCE_DIR WORK_DIR
set -eu
cmake=$1 source_dir=$2 work=$3
project=$source_dir/tests/build/stale_payload
rm -rf "$work"
mkdir -p "$work"
echo good > "$work/kernel.elf"
"$cmake" -S "$project" -B "$work/build" -DVARNU_SOURCE_DIR="$source_dir" -DKERNEL="$work/kernel.elf" >/dev/null
"$cmake" --build "$work/build" >/dev/null
for f in payload.bin payload.S payload_words.h kernel.img kernel.img.report; do
  [ -f "$work/build/$f" ] || { echo "FAIL: the first build made no $f"; exit 1; }
done
echo crash > "$work/kernel.elf"
if "$cmake" --build "$work/build" >"$work/second.log" 2>&1; then
  echo "FAIL: the build went on after the packer died"; exit 1
fi
status=0
for f in payload.bin payload.S payload_words.h kernel.img kernel.img.report; do
  if [ -e "$work/build/$f" ]; then echo "FAIL: $f of the earlier kernel is still there"; status=1; fi
done
[ $status -eq 0 ] && echo "ok: nothing of the earlier kernel is left"
exit $status
