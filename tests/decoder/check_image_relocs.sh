#!/bin/sh
# The image relocates nothing of itself: its objects may carry no absolute
# address outside the debug sections (the decoder's index tables are filled
# at run time for that reason).
# Usage: check_image_relocs.sh OBJECT...   (an argument may be a ;-list)
status=0
count=0
for arg in "$@"; do
  old_ifs=$IFS; IFS=';'; set -f
  for obj in $arg; do
    IFS=$old_ifs
    count=$((count + 1))
    relocs=$(readelf -rW "$obj") || { echo "$obj: cannot read"; status=1; continue; }
    bad=$(printf '%s\n' "$relocs" | awk '
      /^Relocation section/ { sec = $3; next }
      sec !~ /debug/ && $3 ~ /^R_X86_64_(64|32|32S|RELATIVE|GLOB_DAT)$/ { print sec, $3, $5 }')
    if [ -n "$bad" ]; then
      echo "$obj: absolute relocations:"
      echo "$bad"
      status=1
    fi
  done
  IFS=$old_ifs; set +f
done
[ "$count" -gt 0 ] || { echo "no objects given"; exit 1; }
echo "$count objects checked"
exit $status
