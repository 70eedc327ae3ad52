#!/bin/sh
# Wraps compiler output for 32-bit code so the 64-bit assembler encodes it
# as 32-bit code: wrap-code32.sh IN.s OUT.s
{
  echo '.code32'
  sed -e '/^[[:space:]]*\.ident/d' -e '/^[[:space:]]*\.cfi_/d' "$1"
  echo '.code64'
} > "$2"
