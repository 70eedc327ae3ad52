#!/bin/sh
# The image relocates nothing of itself: its link has no relocations, and a
# link must be refused, with the linker script's own message, when an object
# brings an absolute address in data, a static constructor or a GOT entry.
#   check-link-rules.sh PM.elf OBJECT-LIST-FILE LINKER-SCRIPT WORKDIR
set -eu
pm=$1 list=$2 lds=$3 work=$4
mkdir -p "$work"
[ -f "$pm" ] || { echo "$pm is missing"; exit 1; }
if readelf -rW "$pm" | grep -q 'Relocation section'; then
  echo "$pm has relocations:"; readelf -rW "$pm" | head; exit 1
fi
objs=$(grep . "$list" | tr '\n' ' ')
link() {  # output, extra objects...
  out=$1; shift
  # shellcheck disable=SC2086
  cc -static-pie -nostdlib -Wl,--build-id=none -Wl,-T,"$lds" -Wl,-z,norelro -Wl,-z,noexecstack \
     $objs "$@" -o "$out" > "$out.log" 2>&1
}
link "$work/control.elf" || { echo "the image objects alone do not link:"; cat "$work/control.elf.log"; exit 1; }
status=0
refuse() {  # name, expected message, assembly source
  printf '%s\n.section .note.GNU-stack,"",@progbits\n' "$3" > "$work/$1.S"
  cc -c -Wa,-mrelax-relocations=no "$work/$1.S" -o "$work/$1.o"
  if link "$work/$1.elf" "$work/$1.o"; then
    echo "FAIL: the link with $1 was not refused"; status=1
  elif grep -q "$2" "$work/$1.elf.log"; then
    echo "ok: $1 refused ($2)"
  else
    echo "FAIL: the link with $1 failed for another reason:"; cat "$work/$1.elf.log"; status=1
  fi
}
refuse absolute-address "must not need run-time relocations" '.data
.quad _head'
refuse static-constructor "must not have static constructors" '.section .init_array,"aw"
.quad 0'
# A GOT reference that the linker cannot turn into a direct one.
refuse got-entry "must not need a GOT" '.section .rodata
.long _head@GOTPCREL'
exit $status
