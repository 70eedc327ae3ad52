#!/usr/bin/env python3
"""Makes the packer fuzz target's seeds from kernel ELF files.

    make_packer_seeds.py OUT_DIR KERNEL.elf...

Each kernel is made small while the packer still accepts it: its debug
information goes (objcopy --strip-debug), the 2 MiB of padding in front of
each segment's bytes go (the packer does not ask that file offsets follow
the addresses), and a writable segment keeps only its first 0x4100 file
bytes, the rest becoming zero-initialised (the sample kernel's page tables
are mostly zeros) and the relocations of fields there dropped. The seed is written as
OUT_DIR/<kernel's name without .elf>.

The seeds in tests/fuzz/seeds/packer come from the three sample kernels:
    python3 tests/fuzz/make_packer_seeds.py tests/fuzz/seeds/packer build/sample-kernel/*.elf
"""
import os
import struct
import subprocess
import sys
import tempfile

PT_LOAD, PF_W, SHT_RELA, SHT_NOBITS, SHF_ALLOC = 1, 2, 4, 8, 2
EHDR = struct.Struct("<16sHHIQQQIHHHHHH")  # ..., phoff [5], shoff [6], ..., phnum [10], ..., shnum [12]
PHDR = struct.Struct("<IIQQQQQQ")  # type, flags, offset, vaddr, paddr, filesz, memsz, align
SHDR = struct.Struct("<IIQQQQIIQQ")  # name, type, flags, addr, offset, size, link, info, ...
RELA = struct.Struct("<QQq")
KEEP = 0x4100


def align(v, a):
    return (v + a - 1) // a * a


def compact(data):
    e = list(EHDR.unpack_from(data, 0))
    phoff, shoff, phnum, shnum = e[5], e[6], e[10], e[12]
    phdrs = [list(PHDR.unpack_from(data, phoff + i * PHDR.size)) for i in range(phnum)]
    shdrs = [list(SHDR.unpack_from(data, shoff + i * SHDR.size)) for i in range(shnum)]

    # A writable segment keeps its first KEEP file bytes; fields that a
    # relocation names beyond them are dropped (R_X86_64_NONE).
    data = bytearray(data)
    for i, ph in enumerate(phdrs):
        if ph[0] == PT_LOAD and ph[1] & PF_W:
            ph[5] = min(ph[5], KEEP)
    for sh in shdrs:
        if sh[1] != SHT_RELA or not shdrs[sh[7]][2] & SHF_ALLOC:
            continue
        for at in range(sh[4], sh[4] + sh[5], RELA.size):
            place, info, addend = RELA.unpack_from(data, at)
            for ph in phdrs:
                if ph[0] == PT_LOAD and ph[3] <= place < ph[3] + ph[6] and place + 8 > ph[3] + ph[5]:
                    RELA.pack_into(data, at, place, info & ~0xffffffff, addend)

    # New file offsets: the header, the program headers, each loadable
    # segment's bytes, then the sections that are not loaded, then the
    # section headers.
    out = bytearray(EHDR.size + phnum * PHDR.size)
    moved = []  # (old start, old end, new start)
    for ph in sorted((p for p in phdrs if p[0] == PT_LOAD), key=lambda p: p[2]):
        out += bytes(align(len(out), 16) - len(out))
        moved.append((ph[2], ph[2] + ph[5], len(out)))
        out += data[ph[2]:ph[2] + ph[5]]

    def new_offset(old, size):
        for start, end, new in moved:
            if start <= old and old + size <= end:
                return new + old - start
        return None

    for ph in phdrs:
        if ph[5]:
            ph[2] = new_offset(ph[2], ph[5])
    for sh in shdrs:
        if sh[1] == SHT_NOBITS or not sh[5]:
            continue
        if sh[2] & SHF_ALLOC:
            # Bytes cut from a segment's end: the section keeps what is left.
            for start, end, new in moved:
                if start <= sh[4] < end:
                    sh[5] = min(sh[5], end - sh[4])
                    sh[4] = new + sh[4] - start
                    break
            else:
                sh[1], sh[4] = SHT_NOBITS, len(out)
            continue
        out += bytes(align(len(out), 8) - len(out))
        old = sh[4]
        sh[4] = len(out)
        out += data[old:old + sh[5]]
    out += bytes(align(len(out), 8) - len(out))
    e[6] = len(out)
    for sh in shdrs:
        out += SHDR.pack(*sh)
    e[5] = EHDR.size
    EHDR.pack_into(out, 0, *e)
    for i, ph in enumerate(phdrs):
        PHDR.pack_into(out, EHDR.size + i * PHDR.size, *ph)
    return bytes(out)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for kernel in sys.argv[2:]:
        with tempfile.TemporaryDirectory() as tmp:
            stripped = os.path.join(tmp, "kernel.elf")
            subprocess.run(["objcopy", "--strip-debug", kernel, stripped], check=True)
            with open(stripped, "rb") as f:
                seed = compact(f.read())
        name = os.path.basename(kernel)
        name = name[:-4] if name.endswith(".elf") else name
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(seed)
        print(f"{name}: {len(seed)} bytes")


if __name__ == "__main__":
    main()
