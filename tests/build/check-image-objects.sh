#!/bin/sh
# The image's 64-bit objects use general registers only: exception handlers
# save only those, and nothing sets the FPU or SSE state up. Lists any
# instruction that touches x87, MMX, SSE or AVX state. The CPU probe's test
# for an FPU (fninit, then fnstsw and fnstcw) only initialises and reads the
# control and status words, and is allowed.
#   check-image-objects.sh OBJECT-LIST-FILE
set -eu
list=$1
status=0
while read -r obj; do
  [ -n "$obj" ] || continue
  case "$obj" in
    *.code32.s.o) continue ;;   # 32-bit code, checked by its own flags
  esac
  hits=$(objdump -d --no-show-raw-insn "$obj" |
         grep -E '%(x|y|z)mm[0-9]|%mm[0-9]|%st(\(|$|,)|\<(f(ld|st|ldcw|xsave|xrstor|init)|emms|ldmxcsr|stmxcsr|xsave|xrstor)' |
         head -n 5 || true)
  if [ -n "$hits" ]; then
    echo "$obj uses floating-point or vector state:"
    echo "$hits"
    status=1
  fi
done < "$list"
[ $status -eq 0 ] && echo "no floating-point or vector instructions in $(grep -c . "$list") objects"
exit $status
