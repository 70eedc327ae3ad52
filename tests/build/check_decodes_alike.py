#!/usr/bin/env python3
"""Checks that a routine of the linked image decodes to the same operations
in 32-bit and in 64-bit mode, so that 64-bit code may call 32-bit code:

  check_decodes_alike.py ELF SYMBOL...

For each symbol, objdump disassembles its bytes both ways. The two listings
must have the same instructions at the same addresses; where their texts
differ, the difference must be one of BENIGN (a push or pop of a whole
register, which is 8 bytes wide in 64-bit mode on both sides alike). The
64-bit listing must not name the 32-bit stack or frame pointer (a write
there cuts rsp to 32 bits, a read gives a cut address), must call nothing
and must not jump out of the routine. Prints the table of differences.
"""
import re
import subprocess
import sys

# (32-bit text, 64-bit text) pairs that mean the same operation.
BENIGN = [
    (re.compile(r"^(push|pop)\s+%e(ax|bx|cx|dx|si|di|bp)$"), r"\1 %r\2"),
]
CUT_POINTER = re.compile(r"%(esp|ebp|sp|bp)\b")
BRANCH = re.compile(r"^(j\w+|loop\w*|jmp)\s+([0-9a-f]+)")


def symbol(elf, name):
    out = subprocess.run(["nm", "-S", elf], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) == 4 and f[3] == name:
            return int(f[0], 16), int(f[1], 16)
    raise SystemExit("%s: no sized symbol %s" % (elf, name))


def listing(elf, start, end, mode):
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-M", mode, "--insn-width=16",
                          "--start-address=%#x" % start, "--stop-address=%#x" % end, elf],
                         capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\s+(.*?)\s*$", line)
        if m:
            text = re.sub(r"\s+", " ", m.group(2))
            text = re.sub(r"\s*<[^>]*>$", "", text)  # symbol annotations
            rows.append((int(m.group(1), 16), text))
    return rows


def benign(t32, t64):
    return any(p.match(t32) and p.sub(r, t32) == t64 for p, r in BENIGN)


def check(elf, name):
    start, size = symbol(elf, name)
    end = start + size
    l32 = listing(elf, start, end, "i386")
    l64 = listing(elf, start, end, "x86-64")
    problems = []
    table = []
    if [a for a, _ in l32] != [a for a, _ in l64]:
        problems.append("the instructions begin at different addresses")
    for (a, t32), (_, t64) in zip(l32, l64):
        if t32 != t64:
            ok = benign(t32, t64)
            table.append("  %#x  %-28s %-28s %s" % (a, t32, t64, "benign" if ok else "DIFFERS"))
            if not ok:
                problems.append("%#x decodes as %r and %r" % (a, t32, t64))
        if CUT_POINTER.search(t64):
            problems.append("%#x %r uses a 32-bit stack or frame pointer" % (a, t64))
        if t64.startswith("call"):
            problems.append("%#x calls out: %r" % (a, t64))
        m = BRANCH.match(t64)
        if m and not start <= int(m.group(2), 16) < end:
            problems.append("%#x jumps out of the routine: %r" % (a, t64))
    if not l32:
        problems.append("nothing disassembled")
    print("%s: %d instructions, %d differ" % (name, len(l32), len(table)))
    if table:
        print("  address  32-bit                       64-bit")
        print("\n".join(table))
    return problems


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    elf = sys.argv[1]
    failed = False
    for name in sys.argv[2:]:
        for p in check(elf, name):
            print("FAIL %s: %s" % (name, p))
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
