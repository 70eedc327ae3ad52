/*
 * Turns a 16-bit setup ELF and a protected-mode ELF into one kernel image file that carries both a
 * PE32+ header for EFI firmware and a boot header with the HdrS magic, and checks finished files.
 * read_setup flattens the setup program into the bytes that start at file offset 0x200;
 * write_image checks the protected-mode part's layout marks and its zstd payload, records what it
 * measured in an image_facts, places .text and .data at a page-aligned file offset after the setup
 * sectors, and then writes both headers over the first page. check_image rereads a file on its own
 * and returns one message per broken rule, an empty list when all hold.
 */
#include "tools/image_writer.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace varnu::tools {

namespace {

constexpr uint32_t sector = 512;
constexpr uint32_t page = 4096;
constexpr uint32_t pe_offset = 0x40;
constexpr uint32_t coff_offset = pe_offset + 4;
constexpr uint32_t opt_offset = coff_offset + 20;
constexpr uint32_t opt_size = 0xa0;  // PE32+ with six data directories
// The section table follows the optional header at 0x40 + 4 + 20 + 0xa0 = 0xf8; three 40-byte
// entries end at 0x170, where the 0xff fill begins.
constexpr uint32_t section_table = opt_offset + opt_size;
constexpr uint32_t stale_fill_start = 0x170, stale_fill_end = 0x1f1;
// The boot header spans 0x1f1 up to 0x26c, the point the setup program's opening short jump must
// reach.
constexpr uint32_t header_start = 0x1f1, header_end = 0x26c;
constexpr uint32_t setup_start = 0x200;
constexpr uint32_t min_pm_offset = 0x4000;
constexpr uint64_t setup_segment_size = 0x10000;

uint32_t below_4g(uint64_t v) {
    if (v > UINT32_MAX) throw std::runtime_error("image larger than 4 GiB");
    return (uint32_t)v;
}

// Rounds up to a multiple of a, which must be nonzero, then applies the 4 GiB limit;
// align_up(0x1a01, 0x1000) gives 0x2000.
uint32_t align_up(uint64_t v, uint64_t a) { return below_4g((v + a - 1) / a * a); }

// No bounds check: callers keep off + sizeof(T) inside f, which write_image does by sizing the
// file before any put.
template <typename T>
void put(std::vector<uint8_t>& f, uint64_t off, T v) {
    std::memcpy(f.data() + off, &v, sizeof v);
}
template <typename T>
T get(const std::vector<uint8_t>& f, uint64_t off) {
    T v;
    std::memcpy(&v, f.data() + off, sizeof v);
    return v;
}

// Fills the 40-byte entry at 0xf8 + 40 × index; the name is copied without its terminator, so
// names must fit in 8 bytes and the zero-filled file supplies the padding.
void put_section(std::vector<uint8_t>& f, int index, const char* name, uint32_t vsize, uint32_t vaddr,
                 uint32_t raw_size, uint32_t flags) {
    uint32_t s = section_table + 40 * index;
    std::memcpy(f.data() + s, name, std::strlen(name));
    put<uint32_t>(f, s + 8, vsize);
    put<uint32_t>(f, s + 12, vaddr);
    put<uint32_t>(f, s + 16, raw_size);
    put<uint32_t>(f, s + 20, vaddr);  // file offset = address
    put<uint32_t>(f, s + 36, flags);
}

uint32_t mark(const elf_file& pm, const char* name) {
    uint64_t v = pm.require_symbol(name);
    if (v > UINT32_MAX) throw std::runtime_error(std::string("layout mark ") + name + " beyond 4 GiB");
    return (uint32_t)v;
}

}  // namespace

// Two passes: the first finds the end of the highest section with file bytes, the second copies
// each such section to addr - 0x200 inside a zeroed buffer, so gaps between sections read as zero.
setup_part read_setup(const elf_file& setup) {
    setup_part part;
    uint64_t end = setup_start;
    // Allocated sections with file bytes; the zero-initialised data
    // (NOBITS) takes no room in the file.
    auto in_file = [](const elf_section& sec) { return (sec.flags & 2) && sec.size && sec.type != 8; };
    for (auto& sec : setup.sections())
        if (in_file(sec)) {
            if (sec.addr < setup_start) throw std::runtime_error("setup program below file offset 0x200");
            // The setup program runs in one 64 KiB segment: nothing of it
            // lies beyond, and no sum of its addresses wraps.
            if (sec.addr > setup_segment_size || sec.size > setup_segment_size - sec.addr)
                throw std::runtime_error("setup section " + sec.name + " reaches beyond its 64 KiB segment");
            end = std::max(end, sec.addr + sec.size);
        }
    part.bytes.assign(end - setup_start, 0);
    for (auto& sec : setup.sections())
        if (in_file(sec)) {
            auto bytes = setup.contents(sec);
            std::copy(bytes.begin(), bytes.end(), part.bytes.begin() + (sec.addr - setup_start));
        }
    // Kept as an absolute address; write_image subtracts 0x200 before storing it.
    uint64_t version_text = setup.require_symbol("setup_version_text");
    if (version_text < setup_start || version_text >= end)
        throw std::runtime_error("setup_version_text lies outside the setup program's bytes");
    part.version_text = (uint32_t)version_text;
    uint64_t data_end = setup.require_symbol("setup_data_end");
    // The upper bound keeps data_end + 0x200, written as 16 bits at 0x224, from overflowing: the
    // largest accepted value 0xfdff gives 0xffff.
    if (data_end < end || data_end > 0xffff - 0x200)
        throw std::runtime_error("setup_data_end must follow the setup program's bytes within its segment");
    part.data_end = (uint32_t)data_end;
    // The 0x6c bytes from 0x200 to 0x26c must exist because write_image overwrites all but the
    // first two with header fields; those two must be the 0xeb short jump.
    if (part.bytes.size() < header_end - setup_start || part.bytes[0] != 0xeb)
        throw std::runtime_error("setup program must begin with a short jump over the boot header");
    return part;
}

// Worked case: expanded 0x800000 plus margin 0x10000 is 0x810000; with the frame ending at
// 0x302000 the expansion needs 0x50e000 before the copy, the kernel span 0x600000 is larger and
// wins, and with image_mem_size 0x400000 the result is 0xa00000, already page aligned.
uint32_t compute_work_area_size(const image_facts& f) {
    // Room before the copy: the kernel's run span, and the expanded data
    // plus zstd's margin ending no later than the copy's compressed frame.
    uint64_t in_place = (uint64_t)f.expanded_size + f.zstd_margin;
    uint64_t frame_end = (uint64_t)f.payload_offset + f.frame_length;
    uint64_t before_copy = f.kernel_min_span;
    // The guard keeps the unsigned subtraction from wrapping when the frame ends beyond the
    // expanded data plus margin.
    if (in_place > frame_end) before_copy = std::max(before_copy, in_place - frame_end);
    return align_up((uint64_t)f.image_mem_size + before_copy, page);
}

// out_facts is written only after every check has passed, so a throw leaves it untouched; it may
// be null.
std::vector<uint8_t> write_image(const elf_file& pm, const setup_part& setup, image_facts* out_facts) {
    image_facts f{};
    if (pm.require_symbol("_head") != 0) throw std::runtime_error("_head must be at address 0");
    if (pm.require_symbol("long_mode_entry") != 0x200) throw std::runtime_error("long_mode_entry must be at 0x200");

    const elf_section* text = pm.section(".text");
    const elf_section* data = pm.section(".data");
    if (!text || !data) throw std::runtime_error("protected-mode part lacks .text or .data");
    f.text_size = mark(pm, "data_start");
    // With .text at address 0, symbol values are offsets into the .text bytes, which word and the
    // payload reads rely on.
    if (f.text_size % page || text->addr != 0 || text->size > f.text_size || data->addr != f.text_size)
        throw std::runtime_error("unexpected layout of .text and .data");
    const uint32_t data_file_end = mark(pm, "data_file_end");
    if (data_file_end < f.text_size) throw std::runtime_error("data_file_end lies before data_start");
    f.data_file_size = align_up(data_file_end - f.text_size, sector);
    f.image_copy_size = mark(pm, "zero_data_start");
    f.zero_data_end = mark(pm, "zero_data_end");
    f.table_area = mark(pm, "table_area");
    f.image_mem_size = mark(pm, "image_mem_end");
    if (f.image_copy_size % page || f.image_mem_size % page)
        throw std::runtime_error("the zero-initialised data and the table area must be page aligned");

    // The payload and its build words, as linked, each of the width that
    // the image's readers take.
    auto text_bytes = pm.contents(*text);
    // Reads a build word from the linked .text bytes at its symbol's address, after every symbol
    // of that name has been checked to declare the expected width.
    auto word = [&](const char* name, uint64_t width) -> uint64_t {
        uint64_t at = pm.require_symbol(name);
        for (auto& s : pm.symbols())
            if (s.name == name && s.size != width)
                throw std::runtime_error(std::string("build word ") + name + " is " + std::to_string(s.size) +
                                         " bytes wide, not " + std::to_string(width));
        // Compared against the room left after at, so at + width cannot wrap.
        if (at > text_bytes.size() || width > text_bytes.size() - at)
            throw std::runtime_error(std::string(name) + " is not in .text");
        return width == 8 ? get<uint64_t>(text_bytes, at) : get<uint32_t>(text_bytes, at);
    };
    f.payload_offset = mark(pm, "compressed_image");
    f.payload_length = (uint32_t)word("compressed_len_word", 4);
    f.expanded_size = (uint32_t)word("expanded_size_word", 4);
    f.kernel_min_span = word("kernel_min_span", 8);
    if (f.payload_length < 4 || (uint64_t)f.payload_offset + f.payload_length > text_bytes.size())
        throw std::runtime_error("payload runs past .text or has no size trailer");
    const uint8_t* frame = text_bytes.data() + f.payload_offset;
    // The trailer is the last 4 bytes of the payload and must equal expanded_size_word.
    if (get<uint32_t>(text_bytes, f.payload_offset + f.payload_length - 4) != f.expanded_size)
        throw std::runtime_error("payload trailer disagrees with the expanded size");
    size_t frame_len = ZSTD_findFrameCompressedSize(frame, f.payload_length);
    // Exactly one frame then the 4-byte trailer: a second frame or any extra bytes make frame_len
    // + 4 differ from payload_length.
    if (ZSTD_isError(frame_len) || frame_len + 4 != f.payload_length)
        throw std::runtime_error("payload is not one zstd frame followed by its size");
    f.frame_length = (uint32_t)frame_len;
    // Extra room zstd needs when decompressing in place, fed to compute_work_area_size.
    size_t margin = ZSTD_decompressionMargin(frame, frame_len);
    if (ZSTD_isError(margin)) throw std::runtime_error("cannot measure zstd's in-place margin");
    f.zstd_margin = margin;
    // Must follow every field it reads: payload_offset, frame_length, expanded_size, zstd_margin,
    // kernel_min_span and image_mem_size.
    f.work_area_size = compute_work_area_size(f);

    f.extended_header_offset = mark(pm, "extended_header_record");
    f.version_text_offset = setup.version_text - setup_start;

    // Setup sectors: the protected-mode part starts on a page so that its
    // file offset can equal its PE address, and no lower than 0x4000, where
    // loaders of the protocol expect it at the least.
    uint32_t setup_bytes = std::max<uint32_t>(align_up(setup_start + setup.bytes.size(), page), min_pm_offset) - sector;
    f.setup_sectors = setup_bytes / sector;
    f.pm_offset = sector + setup_bytes;
    f.pm_file_size = below_4g((uint64_t)f.text_size + f.data_file_size);
    below_4g((uint64_t)f.pm_offset + f.pm_file_size);  // the file's size, below
    f.efi_entry = f.pm_offset + mark(pm, "efi_firmware_entry_point");
    // The count is stored in the single byte at 0x1f1, hence the limit of 0xff.
    if (f.setup_sectors > 0xff) throw std::runtime_error("setup program too large");

    // Zero-filled, so everything the code below leaves unwritten reads as zero, including .data's
    // sector padding.
    std::vector<uint8_t> file(f.pm_offset + f.pm_file_size, 0);
    std::memcpy(file.data() + setup_start, setup.bytes.data(), setup.bytes.size());
    std::memcpy(file.data() + f.pm_offset, text_bytes.data(), text_bytes.size());
    auto data_bytes = pm.contents(*data);
    if (data_bytes.size() > f.data_file_size) throw std::runtime_error(".data larger than its file part");
    std::memcpy(file.data() + f.pm_offset + f.text_size, data_bytes.data(), data_bytes.size());

    // DOS header: no DOS program, only the way to the PE header.
    file[0] = 'M';
    file[1] = 'Z';
    put<uint32_t>(file, 0x38, 0x818223cd);
    put<uint32_t>(file, 0x3c, pe_offset);

    std::memcpy(file.data() + pe_offset, "PE\0\0", 4);
    put<uint16_t>(file, coff_offset + 0, 0x8664);   // x86-64
    put<uint16_t>(file, coff_offset + 2, 3);        // sections
    put<uint32_t>(file, coff_offset + 12, 1);       // symbols
    put<uint16_t>(file, coff_offset + 16, opt_size);
    put<uint16_t>(file, coff_offset + 18, 0x0206);  // executable, no line numbers, no debug info

    // .data's memory covers everything from data_start to image_mem_end: its file bytes, the
    // zero-initialised data and the table area.
    uint32_t data_vsize = f.image_mem_size - f.text_size;
    put<uint16_t>(file, opt_offset + 0x00, 0x20b);  // PE32+
    file[opt_offset + 0x02] = 2;
    file[opt_offset + 0x03] = 0x14;
    put<uint32_t>(file, opt_offset + 0x04, f.text_size);
    put<uint32_t>(file, opt_offset + 0x08, data_vsize);
    put<uint32_t>(file, opt_offset + 0x10, f.efi_entry);
    put<uint32_t>(file, opt_offset + 0x14, f.pm_offset);
    put<uint32_t>(file, opt_offset + 0x20, page);    // section alignment
    put<uint32_t>(file, opt_offset + 0x24, sector);  // file alignment
    put<uint16_t>(file, opt_offset + 0x2c, 3);       // image version 3.0
    // SizeOfImage ends with the .data section: pm_offset + text_size + data_vsize equals pm_offset
    // + image_mem_size, as check_image demands.
    put<uint32_t>(file, opt_offset + 0x38, f.pm_offset + f.image_mem_size);
    put<uint32_t>(file, opt_offset + 0x3c, 0x1000);  // headers
    put<uint16_t>(file, opt_offset + 0x44, 10);      // EFI application
    put<uint16_t>(file, opt_offset + 0x46, 0x0100);  // NX compatible
    put<uint32_t>(file, opt_offset + 0x6c, 6);       // data directories, all empty

    // Every section's file offset equals its address; .setup covers the setup sectors from 0x1000
    // up to pm_offset.
    put_section(file, 0, ".setup", f.pm_offset - 0x1000, 0x1000, f.pm_offset - 0x1000, 0x42000040);
    put_section(file, 1, ".text", f.text_size, f.pm_offset, f.text_size, 0x60000020);
    put_section(file, 2, ".data", data_vsize, f.pm_offset + f.text_size, f.data_file_size, 0xc0000040);

    // A loader that copies the whole first sector into the page leaves a
    // non-zero stale-fields marker behind.
    std::memset(file.data() + stale_fill_start, 0xff, stale_fill_end - stale_fill_start);

    // Clears the header area ahead of the fields, keeping the two jump bytes at 0x200 that the
    // setup program supplied.
    std::memset(file.data() + header_start, 0, setup_start - header_start);
    std::memset(file.data() + setup_start + 2, 0, header_end - setup_start - 2);
    file[0x1f1] = (uint8_t)f.setup_sectors;
    put<uint16_t>(file, 0x1f2, 1);
    // Stored in 16-byte units; pm_file_size is a page multiple plus a sector multiple, so the
    // division loses nothing.
    put<uint32_t>(file, 0x1f4, f.pm_file_size / 16);
    put<uint16_t>(file, 0x1fa, 0xffff);
    put<uint16_t>(file, 0x1fe, 0xaa55);
    std::memcpy(file.data() + 0x202, "HdrS", 4);
    put<uint16_t>(file, 0x206, 0x020f);
    put<uint16_t>(file, 0x20c, 0x1000);
    // Relative to 0x200, as check_image reads it back; read_setup's bounds keep it below 0x10000.
    put<uint16_t>(file, 0x20e, (uint16_t)f.version_text_offset);
    file[0x211] = 0x01;
    put<uint16_t>(file, 0x212, 0x8000);
    put<uint32_t>(file, 0x214, 0x100000);
    // The default heap end a loader may keep: 0x200 above the data end
    // (the field counts from 0x200).
    put<uint16_t>(file, 0x224, (uint16_t)(setup.data_end + 0x200));
    put<uint32_t>(file, 0x22c, 0x7fffffff);
    put<uint32_t>(file, 0x230, 0x200000);
    file[0x234] = 1;
    file[0x235] = 21;
    put<uint16_t>(file, 0x236, 0x0063);
    put<uint32_t>(file, 0x238, 0x7ff);
    // Payload offset and length count from the start of the protected-mode part; check_image adds
    // pm_offset back.
    put<uint32_t>(file, 0x248, f.payload_offset);
    put<uint32_t>(file, 0x24c, f.payload_length);
    put<uint64_t>(file, 0x258, 0x1000000);
    put<uint32_t>(file, 0x260, f.work_area_size);
    put<uint32_t>(file, 0x268, f.extended_header_offset);

    if (out_facts) *out_facts = f;
    return file;
}

// Reads only the file, not the ELF inputs, and collects every broken rule instead of stopping at
// the first, except where later reads would leave the file.
std::vector<std::string> check_image(const std::vector<uint8_t>& file) {
    std::vector<std::string> bad;
    // Records the message on failure and returns the result, so callers can skip checks that
    // depend on it.
    auto need = [&](bool ok, const std::string& what) {
        if (!ok) bad.push_back(what);
        return ok;
    };
    // 0x4000 bytes cover every fixed-offset read below, the section table and the header fields up
    // to 0x26c.
    if (!need(file.size() >= 0x4000, "file too short for the headers and setup sectors")) return bad;
    need(file[0] == 'M' && file[1] == 'Z', "no MZ signature");
    uint32_t pe = get<uint32_t>(file, 0x3c);
    if (!need(pe == pe_offset && std::memcmp(file.data() + pe, "PE\0\0", 4) == 0, "no PE header at 0x40")) return bad;
    need(get<uint16_t>(file, coff_offset) == 0x8664, "COFF machine is not x86-64");
    need(get<uint16_t>(file, coff_offset + 2) == 3, "not three sections");
    need(get<uint16_t>(file, opt_offset) == 0x20b, "not a PE32+ optional header");
    need(get<uint16_t>(file, opt_offset + 0x44) == 10, "not an EFI application");

    uint32_t sectors = file[0x1f1];
    // The setup sectors plus the first sector: 31 gives 0x4000.
    uint32_t pm_offset = (sectors + 1) * sector;
    uint32_t pm_size = get<uint32_t>(file, 0x1f4) * 16;
    need(pm_offset % page == 0, "protected-mode part not page aligned in the file");
    need((uint64_t)pm_offset + pm_size == file.size(), "protected-mode part does not end at the end of the file");
    need(get<uint32_t>(file, opt_offset + 0x14) == pm_offset, "BaseOfCode is not the protected-mode part");

    uint64_t mem_end = 0;
    for (int i = 0; i < 3; i++) {
        uint32_t s = section_table + 40 * i;
        uint32_t vsize = get<uint32_t>(file, s + 8), vaddr = get<uint32_t>(file, s + 12);
        uint32_t raw = get<uint32_t>(file, s + 16), ptr = get<uint32_t>(file, s + 20);
        std::string name(reinterpret_cast<const char*>(file.data() + s), strnlen(reinterpret_cast<const char*>(file.data() + s), 8));
        need(ptr == vaddr, name + ": file offset differs from its address");
        need(vaddr % page == 0, name + ": address not aligned to the section alignment");
        need((uint64_t)ptr + raw <= file.size(), name + ": runs past the end of the file");
        need(raw <= vsize || name == ".data", name + ": file part larger than its memory");
        mem_end = std::max(mem_end, (uint64_t)vaddr + vsize);
    }
    // Matches write_image's rule that SizeOfImage equals pm_offset + image_mem_size.
    need(get<uint32_t>(file, opt_offset + 0x38) == mem_end, "SizeOfImage does not end with the last section");
    uint32_t entry = get<uint32_t>(file, opt_offset + 0x10);
    need(entry >= pm_offset && entry < (uint64_t)pm_offset + get<uint32_t>(file, opt_offset + 0x04),
         "entry point outside .text");

    for (uint32_t i = stale_fill_start; i < stale_fill_end; i++)
        if (!need(file[i] == 0xff, "bytes 0x170 to 0x1f0 must be 0xff")) break;
    need(get<uint16_t>(file, 0x1fe) == 0xaa55, "no boot signature");
    need(std::memcmp(file.data() + 0x202, "HdrS", 4) == 0, "no HdrS magic");
    // The jump's displacement is signed and counts from 0x202, so a displacement of 0x6a lands on
    // 0x26c.
    need(file[0x200] == 0xeb && 0x202u + (int8_t)file[0x201] == 0x26c, "setup_jump does not reach 0x26c");

    uint32_t ext = get<uint32_t>(file, 0x268);
    // The extended header's 16 bytes are read only after they are known to lie inside the file.
    if (need((uint64_t)pm_offset + ext + 16 <= file.size(), "extended header outside the file")) {
        need(std::memcmp(file.data() + pm_offset + ext, "VToP", 4) == 0, "no VToP at the extended header offset");
        need(get<uint32_t>(file, pm_offset + ext + 4) == 16 && get<uint32_t>(file, pm_offset + ext + 8) == 16,
             "extended header sizes");
    }
    uint32_t poff = get<uint32_t>(file, 0x248), plen = get<uint32_t>(file, 0x24c);
    // plen of at least 4 makes the magic read stay inside the payload and leaves room for the
    // trailer.
    if (need(plen >= 4 && (uint64_t)pm_offset + poff + plen <= file.size(), "payload outside the file")) {
        const uint8_t* frame = file.data() + pm_offset + poff;
        need(get<uint32_t>(file, pm_offset + poff) == 0xfd2fb528, "payload does not start with the zstd magic");
        size_t flen = ZSTD_findFrameCompressedSize(frame, plen);
        need(!ZSTD_isError(flen) && flen + 4 == plen, "payload is not one zstd frame and its size");
    }
    // Sections ending at or below pm_offset give zero rather than a wrapped difference.
    uint64_t image_mem = mem_end > pm_offset ? mem_end - pm_offset : 0;
    need(get<uint32_t>(file, 0x260) >= image_mem, "work area smaller than the image's memory");
    // The header may name a protected-mode part past the end of a short
    // file: the setup sectors end at whichever comes first.
    uint64_t setup_end = std::min<uint64_t>(pm_offset, file.size());
    uint32_t version = 0x200 + get<uint16_t>(file, 0x20e);
    need(version < setup_end && std::memchr(file.data() + version, 0, setup_end - version) != nullptr,
         "version text not NUL-terminated inside the setup sectors");
    return bad;
}

}  // namespace varnu::tools
