#!/usr/bin/env python3
"""Every value the finished image file carries in its DOS, PE/COFF and boot
headers, its extended-header record and its build words, against what it
must be: the fixed values from one table, the computed ones by the rule that
computes them from the linked parts (their symbols), never by one build's
numbers.

  check_image_values.py --image varnu.img --pm varnu-pm.elf --setup setup.elf
                        --report varnu.img.report

Exit status 0 when every value holds, 1 otherwise.
"""
import argparse
import struct
import subprocess
import sys

# Fixed values: (file offset, width in bytes, value, what). A width of 0
# means a byte string.
FIXED = [
    # DOS header: no DOS program, only the way to the PE header.
    (0x00, 0, b"MZ", "DOS signature"),
    (0x38, 4, 0x818223cd, "DOS header word at 0x38"),
    (0x3c, 4, 0x40, "PE header offset"),
    # COFF file header
    (0x40, 0, b"PE\0\0", "PE signature"),
    (0x44, 2, 0x8664, "Machine"),
    (0x46, 2, 3, "NumberOfSections"),
    (0x48, 4, 0, "TimeDateStamp"),
    (0x4c, 4, 0, "PointerToSymbolTable"),
    (0x50, 4, 1, "NumberOfSymbols"),
    (0x54, 2, 0xa0, "SizeOfOptionalHeader"),
    (0x56, 2, 0x0206, "Characteristics"),
    # PE32+ optional header
    (0x58, 2, 0x20b, "Magic"),
    (0x5a, 1, 2, "MajorLinkerVersion"),
    (0x5b, 1, 0x14, "MinorLinkerVersion"),
    (0x64, 4, 0, "SizeOfUninitializedData"),
    (0x70, 8, 0, "ImageBase"),
    (0x78, 4, 0x1000, "SectionAlignment"),
    (0x7c, 4, 0x200, "FileAlignment"),
    (0x80, 2, 0, "MajorOperatingSystemVersion"),
    (0x82, 2, 0, "MinorOperatingSystemVersion"),
    (0x84, 2, 3, "MajorImageVersion"),
    (0x86, 2, 0, "MinorImageVersion"),
    (0x88, 2, 0, "MajorSubsystemVersion"),
    (0x8a, 2, 0, "MinorSubsystemVersion"),
    (0x8c, 4, 0, "Win32VersionValue"),
    (0x94, 4, 0x1000, "SizeOfHeaders"),
    (0x98, 4, 0, "CheckSum"),
    (0x9c, 2, 10, "Subsystem (EFI application)"),
    (0x9e, 2, 0x0100, "DllCharacteristics (NX compatible)"),
    (0xa0, 8, 0, "SizeOfStackReserve"),
    (0xa8, 8, 0, "SizeOfStackCommit"),
    (0xb0, 8, 0, "SizeOfHeapReserve"),
    (0xb8, 8, 0, "SizeOfHeapCommit"),
    (0xc0, 4, 0, "LoaderFlags"),
    (0xc4, 4, 6, "NumberOfRvaAndSizes"),
    (0xc8, 0, bytes(6 * 8), "data directories, all empty"),
    # Section table: names, the .setup section's place and every flag word.
    (0xf8, 0, b".setup\0\0", ".setup name"),
    (0xf8 + 12, 4, 0x1000, ".setup VirtualAddress"),
    (0xf8 + 20, 4, 0x1000, ".setup PointerToRawData"),
    (0xf8 + 24, 0, bytes(12), ".setup relocations and line numbers"),
    (0xf8 + 36, 4, 0x42000040, ".setup Characteristics"),
    (0x120, 0, b".text\0\0\0", ".text name"),
    (0x120 + 24, 0, bytes(12), ".text relocations and line numbers"),
    (0x120 + 36, 4, 0x60000020, ".text Characteristics"),
    (0x148, 0, b".data\0\0\0", ".data name"),
    (0x148 + 24, 0, bytes(12), ".data relocations and line numbers"),
    (0x148 + 36, 4, 0xc0000040, ".data Characteristics"),
    # A page copied wholesale from the sector has a non-zero byte at 0x1ef.
    (0x170, 0, b"\xff" * 0x81, "0xff fill 0x170-0x1f0"),
    # boot_header
    (0x1f2, 2, 1, "root_readonly"),
    (0x1f8, 2, 0, "legacy_ram_word"),
    (0x1fa, 2, 0xffff, "video_mode_request"),
    (0x1fc, 2, 0, "root_disk_number"),
    (0x1fe, 2, 0xaa55, "boot_signature"),
    (0x200, 0, b"\xeb\x6a", "setup_jump"),
    (0x202, 0, b"HdrS", "header_magic"),
    (0x206, 2, 0x020f, "protocol_version"),
    (0x208, 4, 0, "pre_switch_callback"),
    (0x20c, 2, 0x1000, "legacy_load_segment"),
    (0x210, 1, 0, "loader_id"),
    (0x211, 1, 0x01, "image_state_bits"),
    (0x212, 2, 0x8000, "realmode_block_span"),
    (0x214, 4, 0x100000, "entry32_address"),
    (0x218, 4, 0, "initrd_base_lo"),
    (0x21c, 4, 0, "initrd_len_lo"),
    (0x220, 4, 0, "legacy_sector_word"),
    (0x226, 1, 0, "loader_rev_upper"),
    (0x227, 1, 0, "loader_kind_upper"),
    (0x228, 4, 0, "cmdline_addr_lo"),
    (0x22c, 4, 0x7fffffff, "initrd_ceiling"),
    (0x230, 4, 0x200000, "base_alignment"),
    (0x234, 1, 1, "can_relocate"),
    (0x235, 1, 0x15, "align_floor_log2"),
    (0x236, 2, 0x0063, "image_state_bits_ext"),
    (0x238, 4, 0x7ff, "cmdline_capacity"),
    (0x23c, 4, 0, "platform_kind"),
    (0x240, 8, 0, "platform_data"),
    (0x250, 8, 0, "boot_data_head"),
    (0x258, 8, 0x1000000, "favoured_base"),
    (0x264, 4, 0, "firmware_jump_offset"),
]

# The extended-header record, from its own offset.
EXTENDED = [
    (0, 0, b"VToP", "magic"),
    (4, 4, 16, "header size"),
    (8, 4, 16, "record size"),
    (12, 4, 0x8000000a, "largest node kind, with the indirect kind's bit"),
]

# Build words of the protected-mode part: (symbol, width the image reads).
BUILD_WORDS = [
    ("compressed_len_word", 4),
    ("expanded_size_word", 4),
    ("kernel_min_span", 8),
    ("kernel_rx_head_bytes", 8),
    ("kernel_rx_tail_offset", 8),
    ("kernel_rx_tail_bytes", 8),
]


def symbols(elf):
    out = subprocess.run(["nm", "-S", elf], capture_output=True, text=True, check=True).stdout
    syms = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) == 4:
            syms[f[3]] = (int(f[0], 16), int(f[1], 16))
        elif len(f) == 3:
            syms[f[2]] = (int(f[0], 16), None)
    return syms


def align_up(v, a):
    return (v + a - 1) // a * a


class File:
    def __init__(self, data):
        self.data = data

    def get(self, off, width):
        if width == 0:
            raise ValueError
        return int.from_bytes(self.data[off:off + width], "little")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--pm", required=True)
    ap.add_argument("--setup", required=True)
    ap.add_argument("--report", required=True)
    a = ap.parse_args()
    with open(a.image, "rb") as fh:
        f = File(fh.read())
    pm = symbols(a.pm)
    setup = symbols(a.setup)
    report = {}
    with open(a.report) as fh:
        for line in fh:
            if line.startswith("zstd in-place margin"):
                report["margin"] = int(line.split()[-1], 16)
    problems = []

    def expect(what, got, want):
        if got != want:
            problems.append("%s: %s, expected %s" % (what, hex(got) if isinstance(got, int) else got,
                                                      hex(want) if isinstance(want, int) else want))

    for off, width, value, what in FIXED:
        got = f.data[off:off + len(value)] if width == 0 else f.get(off, width)
        expect("%#x %s" % (off, what), got, value)

    # The rest of the DOS header is zero.
    dos = f.data[2:0x38]
    expect("DOS header 0x02-0x37", dos, bytes(len(dos)))

    # Computed values, by their rules. The setup sectors hold the setup
    # program's bytes; the protected-mode part follows on the first page
    # boundary after them, no lower than 0x4000.
    sectors = f.get(0x1f1, 1)
    pm_offset = (sectors + 1) * 512
    setup_end = setup["setup_init_data_end"][0]
    expect("0x1f1 realmode_part_sectors: the part's file offset", pm_offset,
           max(0x4000, align_up(setup_end, 0x1000)))
    text_size = pm["data_start"][0]
    data_file = align_up(pm["data_file_end"][0] - text_size, 512)
    image_mem = pm["image_mem_end"][0]
    expect("0x1f4 pm_image_paragraphs", f.get(0x1f4, 4), (text_size + data_file) // 16)
    expect("file size", len(f.data), pm_offset + text_size + data_file)
    expect("0x20e version_text_offset", f.get(0x20e, 2), setup["setup_version_text"][0] - 0x200)
    expect("0x224 setup_scratch_limit: 0x200 above setup_data_end", f.get(0x224, 2),
           setup["setup_data_end"][0] + 0x200)
    poff = f.get(0x248, 4)
    plen = f.get(0x24c, 4)
    expect("0x248 compressed_image_offset", poff, pm["compressed_image"][0])
    expect("0x268 extended_header_offset", f.get(0x268, 4), pm["extended_header_record"][0])
    expect("setup_signature", f.get(setup["setup_signature"][0], 4), 0x5a5aaa55)
    expect("setup_signature ends the initialised data", setup["setup_signature"][0] + 4, setup_end)

    # PE values computed from the parts.
    expect("SizeOfCode (the .text size)", f.get(0x5c, 4), text_size)
    expect("SizeOfInitializedData (the .data virtual size)", f.get(0x60, 4), image_mem - text_size)
    expect("AddressOfEntryPoint (the UEFI entry)", f.get(0x68, 4), pm_offset + pm["efi_firmware_entry_point"][0])
    expect("BaseOfCode (where .text begins)", f.get(0x6c, 4), pm_offset)
    expect("SizeOfImage", f.get(0x90, 4), pm_offset + image_mem)
    sections = [(".setup", 0xf8, 0x1000, pm_offset - 0x1000, pm_offset - 0x1000),
                (".text", 0x120, pm_offset, text_size, text_size),
                (".data", 0x148, pm_offset + text_size, image_mem - text_size, data_file)]
    for name, s, addr, vsize, raw in sections:
        expect(name + " VirtualSize", f.get(s + 8, 4), vsize)
        expect(name + " VirtualAddress", f.get(s + 12, 4), addr)
        expect(name + " SizeOfRawData", f.get(s + 16, 4), raw)
        expect(name + " PointerToRawData", f.get(s + 20, 4), addr)

    # The extended-header record.
    ext = pm_offset + f.get(0x268, 4)
    expect("extended header alignment", ext % 4, 0)
    for off, width, value, what in EXTENDED:
        got = f.data[ext + off:ext + off + len(value)] if width == 0 else f.get(ext + off, width)
        expect("extended header %s" % what, got, value)

    # Build words: each of its width, the 64-bit ones 8-byte aligned, and
    # the payload's two agreeing with the header and the trailer.
    words = {}
    for name, width in BUILD_WORDS:
        addr, size = pm[name]
        expect("build word %s width" % name, size, width)
        expect("build word %s alignment" % name, addr % width, 0)
        words[name] = f.get(pm_offset + addr, width)
    expect("compressed_len_word and the header's payload length", words["compressed_len_word"], plen)
    expect("compressed_len_word and the payload's size", pm["compressed_image"][1], plen)
    trailer = f.get(pm_offset + poff + plen - 4, 4)
    expect("expanded_size_word and the payload's trailer", words["expanded_size_word"], trailer)

    # The work area: the copy at its end; before it the kernel's run span,
    # and the in-place expansion with zstd's margin ending no later than the
    # copy's compressed frame.
    work = f.get(0x260, 4)
    before_copy = work - image_mem
    expect("0x260 work_area_size page aligned", work % 0x1000, 0)
    if before_copy < words["kernel_min_span"]:
        problems.append("0x260 work_area_size: the kernel's span does not fit before the copy")
    frame_end = before_copy + poff + plen - 4
    if words["expanded_size_word"] + report.get("margin", 0) > frame_end:
        problems.append("0x260 work_area_size: in-place expansion would overtake the copy's payload")
    if "margin" not in report:
        problems.append("no zstd margin in " + a.report)
    if words["expanded_size_word"] > before_copy + pm["zero_data_start"][0]:
        problems.append("0x260 work_area_size: the expanded data reaches the copy's zero-initialised data")

    for p in problems:
        print("FAIL " + p)
    print("%d fixed values, the computed ones and %d build words checked: %d wrong"
          % (len(FIXED) + len(EXTENDED), len(BUILD_WORDS), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
