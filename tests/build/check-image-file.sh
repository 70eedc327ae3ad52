#!/bin/sh
# The finished image file: the checker passes it, objdump reads its PE
# header, each damage in the table is caught by the checker, and files it
# must not read through are refused with the reason.
#   check-image-file.sh MKIMAGE IMAGE WORKDIR
set -eu
mkimage=$1 image=$2 work=$3
mkdir -p "$work"
"$mkimage" --check "$image"
pe=$(objdump -x "$image")
echo "$pe" | grep -q 'file format pei-x86-64' || { echo "objdump does not read a PE32+ x86-64 file"; exit 1; }
echo "$pe" | grep -q 'Subsystem.*(EFI application)' || { echo "objdump does not see an EFI application"; exit 1; }
# The signing tools read the same header: sbverify lists no signature, and
# a copy signed with a throwaway key verifies against that key.
if command -v sbverify >/dev/null; then
  out=$(sbverify --list "$image" 2>&1) || { echo "sbverify does not read the PE header: $out"; exit 1; }
  echo "$out" | grep -q 'No signature table present' || { echo "sbverify lists: $out"; exit 1; }
  if command -v sbsign >/dev/null && command -v openssl >/dev/null; then
    openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=varnu-check -days 1 \
      -keyout "$work/check.key" -out "$work/check.pem" 2>/dev/null || { echo "openssl cannot make a key"; exit 1; }
    sbsign --key "$work/check.key" --cert "$work/check.pem" --output "$work/signed.img" "$image" 2>/dev/null ||
      { echo "sbsign cannot sign the image"; exit 1; }
    out=$(sbverify --cert "$work/check.pem" "$work/signed.img" 2>&1) ||
      { echo "the signed image does not verify: $out"; exit 1; }
  fi
fi
status=0
# offset (decimal), bytes (printf escapes), the problem the checker must name
damage() {
  cp "$image" "$work/damaged.img"
  printf "$2" | dd of="$work/damaged.img" bs=1 seek="$1" conv=notrunc 2>/dev/null
  if out=$("$mkimage" --check "$work/damaged.img" 2>&1); then
    echo "FAIL: damage at $1 not caught ($3)"; status=1
  elif echo "$out" | grep -q "$3"; then
    echo "ok: $3"
  else
    echo "FAIL: damage at $1 reported as: $out"; status=1
  fi
}
damage 0 'ZM' 'no MZ signature'
damage $((0x1ef)) '\000' 'bytes 0x170 to 0x1f0 must be 0xff'
damage $((0x1fe)) '\000\000' 'no boot signature'
damage $((0x202)) 'HdrZ' 'no HdrS magic'
damage $((0x1f4)) '\001\000\000\000' 'does not end at the end of the file'
damage $((0x268)) '\000\000\000\000' 'no VToP at the extended header offset'
damage $((0x24c)) '\010\000\000\000' 'not one zstd frame'
damage $((0x260)) '\000\020\000\000' 'work area smaller'
damage $((0x40 + 4 + 20 + 0xa0 + 40 + 20)) '\000\000\000\000' 'file offset differs from its address'
# Files the checker does not read through: each refused at once, before
# it waits on a pipe or allocates, with one line that gives the reason.
# path, the line after "varnu-mkimage: "
refuse() {
  out=$(timeout 20 "$mkimage" --check "$1" 2>&1) && st=0 || st=$?
  if [ "$st" = 1 ] && [ "$out" = "varnu-mkimage: $2" ]; then
    echo "ok: $2"
  else
    echo "FAIL: $1 gives status $st and: $out"; status=1
  fi
}
rm -f "$work/fifo" "$work/large.img"
mkfifo "$work/fifo"
truncate -s $((0x100000000)) "$work/large.img"  # sparse, one byte past the largest image
refuse "$work/none.img" "cannot read $work/none.img: No such file or directory"
refuse "$work" "cannot read $work: Is a directory"
refuse "$work/fifo" "cannot read $work/fifo: not a regular file"
refuse /dev/zero "cannot read /dev/zero: not a regular file"
refuse /proc/self/pagemap "cannot read /proc/self/pagemap: it yields more bytes than its size (0)"
refuse "$work/large.img" \
  "$work/large.img: 4294967296 bytes, more than an image can be (4294967295 bytes: its PE header gives each byte a 32-bit address)"
rm -f "$work/fifo" "$work/large.img"
exit $status
