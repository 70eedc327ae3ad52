#!/usr/bin/env python3
"""Checks that an image's payload carries the kernel as the image needs it
and nothing more: the payload is cut out of the image file where the boot
header says, decompressed with the system's zstd, and the ELF file in it must
have no section headers, hold the kernel's loaded bytes unchanged, zeros
between them, and be followed directly by the relocation list; none of the
kernel's debug information, symbols or section names may be left in it.

  check_payload_loaded_only.py --image varnu-init.img --kernel varnu-sample-init.elf
"""
import argparse
import struct
import subprocess
import sys

PM_START = 0x4000  # the protected-mode image; payload offsets count from it


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--kernel", required=True)
    a = ap.parse_args()
    with open(a.image, "rb") as f:
        image = f.read()
    with open(a.kernel, "rb") as f:
        kernel = f.read()
    offset, length = struct.unpack_from("<II", image, 0x248)
    payload = image[PM_START + offset:PM_START + offset + length]
    frame, (size,) = payload[:-4], struct.unpack("<I", payload[-4:])
    data = subprocess.run(["zstd", "-d", "-c", "-q"], input=frame, stdout=subprocess.PIPE, check=True).stdout
    problems = []
    if len(data) != size:
        problems.append(f"the payload expands to {len(data):#x} bytes, its trailer says {size:#x}")

    shoff, = struct.unpack_from("<Q", kernel, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", kernel, 0x3a)
    phoff, = struct.unpack_from("<Q", kernel, 0x20)
    phnum, = struct.unpack_from("<H", kernel, 0x38)
    out_shoff, = struct.unpack_from("<Q", data, 0x28)
    out_shnum, out_shstrndx = struct.unpack_from("<HH", data, 0x3c)
    if (out_shoff, out_shnum, out_shstrndx) != (0, 0, 0):
        problems.append(f"section headers in the payload's ELF: offset {out_shoff:#x}, {out_shnum} of them")

    # What the kernel loads, and the debug sections it does not.
    kept = bytearray(len(kernel))
    kept[0:0x40] = b"\x01" * 0x40
    kept[phoff:phoff + phnum * 56] = b"\x01" * (phnum * 56)
    for i in range(phnum):
        _, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", kernel, phoff + i * 56)
        kept[p_offset:p_offset + p_filesz] = b"\x01" * p_filesz
    end = max(i + 1 for i, k in enumerate(kept) if k)
    for i in range(0x40, end):
        want = kernel[i] if kept[i] else 0
        if data[i] != want:
            problems.append(f"byte {i:#x} of the payload's ELF is {data[i]:#x}, not {want:#x}")
            break
    # The list follows: read backwards, two zero-terminated runs of words.
    p = len(data) - 4
    for _ in range(2):
        while struct.unpack_from("<I", data, p)[0]:
            p -= 4
        p -= 4
    if p + 4 != (end + 3) & ~3 or any(data[end:p + 4]):
        problems.append(f"the relocation list begins at {p + 4:#x}, not on the word boundary after the ELF bytes "
                        f"at {end:#x}")

    names = kernel[struct.unpack_from("<Q", kernel, shoff + shstrndx * shentsize + 0x18)[0]:][:4096]
    debug = []
    for i in range(shnum):
        name_at, = struct.unpack_from("<I", kernel, shoff + i * shentsize)
        name = names[name_at:names.index(b"\0", name_at)].decode()
        s_offset, s_size = struct.unpack_from("<QQ", kernel, shoff + i * shentsize + 0x18)
        if name.startswith(".debug") and s_size:
            debug.append(name)
            if s_size >= 64 and kernel[s_offset:s_offset + 64] in data:
                problems.append(f"the bytes of {name} are in the payload")
    if not debug:
        problems.append("the kernel carries no debug sections: nothing checked")
    if b".debug_info" in data or b".symtab" in data:
        problems.append("section names in the payload")
    for p in problems:
        print("FAIL " + p)
    if not problems:
        print(f"PASS payload {len(data):#x} bytes; left out {', '.join(debug)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
