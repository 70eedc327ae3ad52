#include "tools/payload_pack.h"

#include <elf.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer
#include <zstd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace varnu::pack {

namespace {

// Link distance between a kernel address and its physical address.
constexpr uint64_t virt_minus_phys = kernel_link_virt - kernel_link_phys;

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw pack_error(text);
}

// Bounds-checked view of the ELF file.
class elf_file {
public:
    explicit elf_file(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    template <typename T>
    T read(uint64_t offset, const char* what) const {
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T))
            fail("truncated ELF file: %s at offset 0x%" PRIx64 " lies beyond its end", what, offset);
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }

    void check_range(uint64_t offset, uint64_t size, const char* what) const {
        if (offset > bytes_.size() || bytes_.size() - offset < size)
            fail("truncated ELF file: %s (0x%" PRIx64 " bytes at offset 0x%" PRIx64
                 ") lies beyond its end",
                 what, size, offset);
    }

    uint64_t size() const { return bytes_.size(); }

private:
    const std::vector<uint8_t>& bytes_;
};

Elf64_Ehdr read_header(const elf_file& file) {
    if (file.size() < EI_NIDENT) fail("not an ELF file (%" PRIu64 " bytes)", file.size());
    auto magic = file.read<uint32_t>(0, "ELF magic");
    if (std::memcmp(&magic, ELFMAG, SELFMAG) != 0) fail("not an ELF file (wrong magic bytes)");
    auto header = file.read<Elf64_Ehdr>(0, "ELF header");
    if (header.e_ident[EI_CLASS] != ELFCLASS64)
        fail("not an ELF64 file (class %u)", header.e_ident[EI_CLASS]);
    if (header.e_ident[EI_DATA] != ELFDATA2LSB)
        fail("not a little-endian ELF file (data encoding %u)", header.e_ident[EI_DATA]);
    if (header.e_machine != EM_X86_64)
        fail("not an x86-64 ELF file (machine %u)", header.e_machine);
    if (header.e_type != ET_EXEC)
        fail("not an executable (ELF type %u; link the kernel with -no-pie)", header.e_type);
    if (header.e_phentsize != sizeof(Elf64_Phdr))
        fail("program headers of %u bytes, not %zu", header.e_phentsize, sizeof(Elf64_Phdr));
    if (header.e_phnum > max_program_headers)
        fail("%u program headers: the image takes at most %u, as many as its 192 KiB heap holds",
             header.e_phnum, max_program_headers);
    // The payload carries the header rewritten; a table over it would
    // change with it.
    if (header.e_phnum && header.e_phoff < sizeof(Elf64_Ehdr))
        fail("program header table at offset 0x%" PRIx64 " overlaps the ELF header", header.e_phoff);
    return header;
}
static_assert(sizeof(Elf64_Phdr) == program_header_size);

// The program headers, each checked against the file: the payload keeps the
// bytes of every one, whatever its type.
std::vector<Elf64_Phdr> read_program_headers(const elf_file& file, const Elf64_Ehdr& header) {
    file.check_range(header.e_phoff, uint64_t{header.e_phnum} * sizeof(Elf64_Phdr), "program header table");
    std::vector<Elf64_Phdr> phdrs(header.e_phnum);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        const Elf64_Phdr& ph = phdrs[i] =
            file.read<Elf64_Phdr>(header.e_phoff + i * sizeof(Elf64_Phdr), "program header");
        if (ph.p_filesz && (ph.p_offset > file.size() || file.size() - ph.p_offset < ph.p_filesz))
            fail("truncated ELF file: program header %u (type 0x%x) names 0x%" PRIx64 " bytes at offset 0x%" PRIx64
                 ", beyond its end (0x%" PRIx64 " bytes)",
                 i, ph.p_type, ph.p_filesz, ph.p_offset, file.size());
    }
    return phdrs;
}

std::vector<Elf64_Shdr> read_section_headers(const elf_file& file, const Elf64_Ehdr& header) {
    if (header.e_shnum == 0 || header.e_shoff == 0)
        fail("no section headers, so no relocation records: link the kernel with --emit-relocs");
    if (header.e_shentsize != sizeof(Elf64_Shdr))
        fail("section headers of %u bytes, not %zu", header.e_shentsize, sizeof(Elf64_Shdr));
    file.check_range(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), "section header table");
    std::vector<Elf64_Shdr> shdrs(header.e_shnum);
    for (unsigned i = 0; i < header.e_shnum; ++i)
        shdrs[i] = file.read<Elf64_Shdr>(header.e_shoff + i * sizeof(Elf64_Shdr), "section header");
    return shdrs;
}

// Checks the loadable segments; returns the kernel's in-memory span.
uint64_t check_segments(const std::vector<Elf64_Phdr>& phdrs) {
    const Elf64_Phdr* first = nullptr;
    uint64_t end = 0;
    for (size_t i = 0; i < phdrs.size(); ++i) {
        const Elf64_Phdr& ph = phdrs[i];
        if (ph.p_type != PT_LOAD) continue;
        if (ph.p_align % kernel_segment_align != 0)
            fail("loadable segment %zu is aligned to 0x%" PRIx64 ", not a multiple of 2 MiB", i, ph.p_align);
        if (ph.p_vaddr - ph.p_paddr != virt_minus_phys)
            fail("loadable segment %zu: virtual address 0x%" PRIx64 " and physical address 0x%" PRIx64
                 " are not 0x%" PRIx64 " apart",
                 i, ph.p_vaddr, ph.p_paddr, virt_minus_phys);
        if (ph.p_filesz > ph.p_memsz)
            fail("loadable segment %zu has more file bytes than memory", i);
        if (ph.p_paddr + ph.p_memsz < ph.p_paddr)
            fail("loadable segment %zu: physical range 0x%" PRIx64 " + 0x%" PRIx64
                 " wraps past the top of the address space",
                 i, ph.p_paddr, ph.p_memsz);
        if (ph.p_vaddr + ph.p_memsz < ph.p_vaddr)
            fail("loadable segment %zu: virtual range 0x%" PRIx64 " + 0x%" PRIx64
                 " wraps past the top of the address space",
                 i, ph.p_vaddr, ph.p_memsz);
        if (!first || ph.p_paddr < first->p_paddr) first = &ph;
        end = std::max(end, ph.p_paddr + ph.p_memsz);
    }
    if (!first) fail("no loadable segment");
    if (first->p_paddr != kernel_link_phys || first->p_vaddr != kernel_link_virt)
        fail("not linked at 16 MiB: the first loadable segment is at physical 0x%" PRIx64 ", virtual 0x%" PRIx64
             " (expected 0x%" PRIx64 " and 0x%" PRIx64 ")",
             first->p_paddr, first->p_vaddr, kernel_link_phys, kernel_link_virt);
    uint64_t span = end - kernel_link_phys;
    if (span > max_kernel_span)
        fail("kernel span 0x%" PRIx64 " does not fit the kernel mapping area: from 16 MiB into its 1 GiB, a kernel "
             "spans at most 0x%" PRIx64 " bytes",
             span, max_kernel_span);

    // The image moves each segment whole to its place; where two places
    // overlap, the later move replaces bytes of the earlier segment.
    std::vector<size_t> order;
    for (size_t i = 0; i < phdrs.size(); ++i)
        if (phdrs[i].p_type == PT_LOAD && phdrs[i].p_memsz) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return phdrs[a].p_paddr < phdrs[b].p_paddr; });
    for (size_t k = 1; k < order.size(); ++k) {
        const Elf64_Phdr &low = phdrs[order[k - 1]], &high = phdrs[order[k]];
        if (high.p_paddr < low.p_paddr + low.p_memsz)
            fail("loadable segments overlap in memory: segment %zu at 0x%" PRIx64 "-0x%" PRIx64 " and segment %zu at "
                 "0x%" PRIx64 "-0x%" PRIx64,
                 order[k - 1], low.p_paddr, low.p_paddr + low.p_memsz, order[k], high.p_paddr,
                 high.p_paddr + high.p_memsz);
    }
    return span;
}

// The image copies the segments in table order with memmove, each from its
// file offset to its physical address - 16 MiB, inside the buffer that holds
// the uncompressed data, and reads the relocation list only after the last
// move. A segment may therefore move anywhere in the kernel's span, upwards
// past the end of the data too, unless its bytes would land on the list (the
// kernel would then run unrelocated; list_offset() keeps the list clear of
// every destination) or on the file bytes of a segment that has still to
// move.
void check_moves(const std::vector<Elf64_Phdr>& phdrs, uint64_t list_offset, uint64_t list_bytes) {
    uint64_t list_end = list_offset + list_bytes;
    for (size_t i = 0; i < phdrs.size(); ++i) {
        const Elf64_Phdr& ph = phdrs[i];
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        uint64_t dest = ph.p_paddr - kernel_link_phys;
        uint64_t dest_end = dest + ph.p_filesz;
        if (dest < list_end && list_offset < dest_end)
            fail("loadable segment %zu would be copied to 0x%" PRIx64 "-0x%" PRIx64
                 ", over the relocation list at 0x%" PRIx64 "-0x%" PRIx64 ", before the list is read",
                 i, dest, dest_end, list_offset, list_end);
        for (size_t j = i + 1; j < phdrs.size(); ++j) {
            const Elf64_Phdr& later = phdrs[j];
            if (later.p_type != PT_LOAD || later.p_filesz == 0) continue;
            if (dest < later.p_offset + later.p_filesz && later.p_offset < dest_end)
                fail("loadable segment %zu would be copied over the file bytes of segment %zu before those move", i,
                     j);
        }
    }
}

// The end of the ELF bytes the payload keeps: the header, the program
// header table and the file bytes of every program header.
uint64_t kept_elf_size(const Elf64_Ehdr& header, const std::vector<Elf64_Phdr>& phdrs) {
    uint64_t end = std::max<uint64_t>(sizeof(Elf64_Ehdr), header.e_phoff + phdrs.size() * sizeof(Elf64_Phdr));
    for (const Elf64_Phdr& ph : phdrs)
        if (ph.p_filesz) end = std::max(end, ph.p_offset + ph.p_filesz);
    return end;
}

// The bytes the image loads, by offset from the kernel's first byte: each
// segment's file bytes at its place, in ascending order, with places that
// meet joined.
struct byte_range {
    uint64_t start, end;
};

std::vector<byte_range> loaded_bytes(const std::vector<Elf64_Phdr>& phdrs) {
    std::vector<byte_range> ranges;
    for (const Elf64_Phdr& ph : phdrs)
        if (ph.p_type == PT_LOAD && ph.p_filesz)
            ranges.push_back({ph.p_paddr - kernel_link_phys, ph.p_paddr - kernel_link_phys + ph.p_filesz});
    std::sort(ranges.begin(), ranges.end(), [](const byte_range& a, const byte_range& b) { return a.start < b.start; });
    std::vector<byte_range> joined;
    for (const byte_range& r : ranges) {
        if (!joined.empty() && r.start <= joined.back().end)
            joined.back().end = std::max(joined.back().end, r.end);
        else
            joined.push_back(r);
    }
    return joined;
}

// Where the relocation list goes: right after the kept ELF bytes, unless a
// segment's move would land on it there; then at the first place past that
// where no move lands. Either way on a 4-byte boundary, as the image reads
// the list a word at a time. The image finds the list from the end of the
// data, so the zeros before it change nothing else.
uint64_t list_offset(const std::vector<byte_range>& loaded, uint64_t kept_end, uint64_t list_bytes) {
    uint64_t at = (kept_end + 3) & ~uint64_t{3};
    // The places are in ascending order: past each one that the list would
    // meet, try again.
    for (const byte_range& r : loaded)
        if (r.start < at + list_bytes && at < r.end) at = (r.end + 3) & ~uint64_t{3};
    return at;
}

// Offset from the kernel's first byte where its zero-initialised data
// begins: the end of the last file-backed byte. A zero-initialised section
// that file-backed data follows is inside the area.
uint64_t find_reloc_limit(const std::vector<Elf64_Phdr>& phdrs) {
    uint64_t limit = 0;
    for (const Elf64_Phdr& ph : phdrs)
        if (ph.p_type == PT_LOAD && ph.p_filesz) limit = std::max(limit, ph.p_paddr - kernel_link_phys + ph.p_filesz);
    return limit;
}

const char* relocation_name(uint32_t type) {
    switch (type) {
    case R_X86_64_GOT32: return "R_X86_64_GOT32";
    case R_X86_64_COPY: return "R_X86_64_COPY";
    case R_X86_64_GLOB_DAT: return "R_X86_64_GLOB_DAT";
    case R_X86_64_JUMP_SLOT: return "R_X86_64_JUMP_SLOT";
    case R_X86_64_RELATIVE: return "R_X86_64_RELATIVE";
    case R_X86_64_GOTPCREL: return "R_X86_64_GOTPCREL";
    case R_X86_64_16: return "R_X86_64_16";
    case R_X86_64_8: return "R_X86_64_8";
    case R_X86_64_DTPMOD64: return "R_X86_64_DTPMOD64";
    case R_X86_64_DTPOFF64: return "R_X86_64_DTPOFF64";
    case R_X86_64_TPOFF64: return "R_X86_64_TPOFF64";
    case R_X86_64_TLSGD: return "R_X86_64_TLSGD";
    case R_X86_64_TLSLD: return "R_X86_64_TLSLD";
    case R_X86_64_DTPOFF32: return "R_X86_64_DTPOFF32";
    case R_X86_64_GOTTPOFF: return "R_X86_64_GOTTPOFF";
    case R_X86_64_TPOFF32: return "R_X86_64_TPOFF32";
    case R_X86_64_GOTOFF64: return "R_X86_64_GOTOFF64";
    case R_X86_64_GOTPC32: return "R_X86_64_GOTPC32";
    case R_X86_64_GOT64: return "R_X86_64_GOT64";
    case R_X86_64_GOTPCREL64: return "R_X86_64_GOTPCREL64";
    case R_X86_64_GOTPC64: return "R_X86_64_GOTPC64";
    case R_X86_64_GOTPLT64: return "R_X86_64_GOTPLT64";
    case R_X86_64_PLTOFF64: return "R_X86_64_PLTOFF64";
    case R_X86_64_GOTPC32_TLSDESC: return "R_X86_64_GOTPC32_TLSDESC";
    case R_X86_64_TLSDESC_CALL: return "R_X86_64_TLSDESC_CALL";
    case R_X86_64_TLSDESC: return "R_X86_64_TLSDESC";
    case R_X86_64_IRELATIVE: return "R_X86_64_IRELATIVE";
    case R_X86_64_RELATIVE64: return "R_X86_64_RELATIVE64";
    case R_X86_64_GOTPCRELX: return "R_X86_64_GOTPCRELX";
    case R_X86_64_REX_GOTPCRELX: return "R_X86_64_REX_GOTPCRELX";
    default: return "an unknown kind";
    }
}

enum class reloc_class { none, abs64, abs32, pc_relative, unsupported };

reloc_class classify(uint32_t type) {
    switch (type) {
    case R_X86_64_NONE:
    case R_X86_64_SIZE32:  // a symbol's size does not move with the kernel
    case R_X86_64_SIZE64:
        return reloc_class::none;
    case R_X86_64_64:
        return reloc_class::abs64;
    case R_X86_64_32:
    case R_X86_64_32S:
        return reloc_class::abs32;
    case R_X86_64_PC8:
    case R_X86_64_PC16:
    case R_X86_64_PC32:
    case R_X86_64_PLT32:
    case R_X86_64_PC64:
        return reloc_class::pc_relative;
    default:
        return reloc_class::unsupported;
    }
}

std::string section_name(const elf_file& file, const std::vector<Elf64_Shdr>& shdrs, uint16_t shstrndx,
                         const Elf64_Shdr& sh) {
    // Without a name, the section goes by its number.
    const std::string number = "section " + std::to_string(&sh - shdrs.data());
    if (shstrndx >= shdrs.size()) return number;
    const Elf64_Shdr& strtab = shdrs[shstrndx];
    // A damaged name prints as what it holds, bytes that are not text
    // escaped, and no longer than a message needs.
    std::string name;
    for (uint64_t at = sh.sh_name; at < strtab.sh_size && name.size() < 64; ++at) {
        uint8_t c = file.read<uint8_t>(strtab.sh_offset + at, "section name");
        if (!c) break;
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            name += (char)c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            name += escaped;
        }
    }
    return name.empty() ? number : name;
}

// The kernel's code ranges. The UEFI front end makes them read-only and
// executable in the firmware's page tables, which the kernel still runs on
// after leaving boot services, until it installs its own. They are there for
// the code that runs in that time: the head from the kernel's first byte
// over its main code, the tail over one further run of code (its init
// code). Code outside them and writable bytes inside their pages are the
// kernel's own business once its tables are in force: they pack, with a
// warning of what firmware that enforces the ranges does to them.
struct code_extent {
    uint64_t start, end;  // offsets from the kernel's first byte
    std::string name;
};

// A run of code: executable sections that follow one another with no other
// section and no whole page without code between them.
struct code_run {
    uint64_t start, end;
    size_t first, last;  // indices into the sorted code sections
};

constexpr uint64_t page_size = 0x1000;
uint64_t page_down(uint64_t v) { return v & ~(page_size - 1); }
uint64_t page_up(uint64_t v) { return (v + page_size - 1) & ~(page_size - 1); }

std::string name_list(const std::vector<const code_extent*>& sections) {
    std::string names;
    for (const code_extent* s : sections) names += (names.empty() ? "" : ", ") + s->name;
    return names;
}

void find_code_ranges(const elf_file& file, const Elf64_Ehdr& header, const std::vector<Elf64_Shdr>& shdrs,
                      uint64_t span, kernel_layout* layout) {
    struct placed {
        code_extent extent;
        bool code, writable;
    };
    std::vector<placed> sections;
    for (const Elf64_Shdr& sh : shdrs) {
        if (!(sh.sh_flags & SHF_ALLOC) || sh.sh_size == 0) continue;
        // A TLS section without bytes is a template size, not memory.
        if ((sh.sh_flags & SHF_TLS) && sh.sh_type == SHT_NOBITS) continue;
        std::string name = section_name(file, shdrs, header.e_shstrndx, sh);
        uint64_t start = sh.sh_addr - kernel_link_virt;
        bool inside = sh.sh_addr >= kernel_link_virt && start <= span && span - start >= sh.sh_size;
        if ((sh.sh_flags & SHF_EXECINSTR) && !inside)
            fail("executable section %s at 0x%" PRIx64 " lies outside the kernel's loadable segments", name.c_str(),
                 sh.sh_addr);
        if (!inside) continue;
        sections.push_back({{start, start + sh.sh_size, name},
                            (sh.sh_flags & SHF_EXECINSTR) != 0,
                            (sh.sh_flags & SHF_WRITE) != 0});
    }
    std::stable_sort(sections.begin(), sections.end(),
                     [](const placed& a, const placed& b) { return a.extent.start < b.extent.start; });

    std::vector<const code_extent*> code, writable, writable_code;
    std::vector<code_run> runs;
    bool in_run = false;
    for (const placed& p : sections) {
        if (p.writable) writable.push_back(&p.extent);
        if (!p.code) {
            in_run = false;
            continue;
        }
        if (p.writable) writable_code.push_back(&p.extent);
        if (in_run && page_down(p.extent.start) > page_up(runs.back().end)) in_run = false;
        if (!in_run) runs.push_back({p.extent.start, p.extent.end, code.size(), code.size()});
        runs.back().end = std::max(runs.back().end, p.extent.end);
        runs.back().last = code.size();
        code.push_back(&p.extent);
        in_run = true;
    }

    // The image jumps to the entry point on the firmware's tables.
    const uint64_t entry = header.e_entry - kernel_link_phys;
    bool entry_in_code = false;
    for (const code_extent* c : code) entry_in_code |= header.e_entry >= kernel_link_phys && entry >= c->start &&
                                                       entry < c->end;
    if (!entry_in_code)
        fail("entry point 0x%" PRIx64 " does not lie in the kernel's code: it is the physical address of an "
             "instruction in an executable section, between 0x%" PRIx64 " and 0x%" PRIx64,
             header.e_entry, kernel_link_phys, kernel_link_phys + span);

    auto holds_entry = [&](const code_run& r) { return entry >= r.start && entry < r.end; };
    const code_run* head = !runs.empty() && page_down(runs[0].start) == 0 ? &runs[0] : nullptr;
    const code_run* tail = nullptr;
    for (const code_run& r : runs) {
        if (&r == head) continue;
        if (head && holds_entry(*head)) {
            if (!tail || r.end - r.start > tail->end - tail->start) tail = &r;
        } else if (holds_entry(r)) {
            tail = &r;
        }
    }
    const uint64_t head_end = head ? page_up(head->end) : 0;
    const uint64_t tail_start = tail ? page_down(tail->start) : 0, tail_end = tail ? page_up(tail->end) : 0;
    layout->rx_head_bytes = (uint32_t)head_end;
    layout->rx_tail_offset = (uint32_t)tail_start;
    layout->rx_tail_bytes = (uint32_t)(tail_end - tail_start);

    const char* until = "until the kernel installs its own page tables";
    std::vector<const code_extent*> outside;
    for (const code_extent* c : code)
        if (!(c->end <= head_end || (c->start >= tail_start && c->end <= tail_end))) outside.push_back(c);
    if (!outside.empty())
        layout->warnings.push_back("executable sections " + name_list(outside) +
                                   " lie outside the two code ranges: UEFI firmware that enforces the ranges "
                                   "leaves them not executable " + until);
    auto writable_in = [&](const char* which, uint64_t start, uint64_t end) {
        std::vector<const code_extent*> found;
        for (const code_extent* w : writable)
            if (start < end && w->start < end && start < w->end) found.push_back(w);
        if (found.empty()) return;
        char range[80];
        std::snprintf(range, sizeof range, "0x%" PRIx64 "-0x%" PRIx64, start, end);
        layout->warnings.push_back(std::string("the ") + which + " code range " + range +
                                   " also holds writable sections " + name_list(found) +
                                   ": UEFI firmware that enforces the ranges makes their bytes there read-only " +
                                   until);
    };
    writable_in("head", 0, head_end);
    writable_in("tail", tail_start, tail_end);
    if (!writable_code.empty())
        layout->warnings.push_back("sections " + name_list(writable_code) +
                                   " are writable and executable: UEFI firmware that enforces the code ranges "
                                   "makes them read-only inside a range and not executable outside one " + until);
}

// A field that lies in the kernel's span but in no segment's file bytes:
// the image would patch bytes it never loaded, which may be the relocation
// list itself. Which it is shows only once the list has its place.
struct stray_field {
    bool found = false;
    std::string section;  // its name, which may be empty
    uint64_t place = 0, width = 0;
};

bool inside_loaded_bytes(const std::vector<byte_range>& loaded, uint64_t offset, uint64_t width) {
    auto after = std::upper_bound(loaded.begin(), loaded.end(), offset,
                                  [](uint64_t v, const byte_range& r) { return v < r.start; });
    return after != loaded.begin() && offset + width <= std::prev(after)->end;
}

// Collects the fields to patch from the relocation records of every loaded
// section; the first that does not lie in a segment's file bytes goes to
// *stray.
//
// Each record is read once: every section has at most one relocation
// section, and the relocation sections whose records are read share no
// byte of the file, so the records read are at most the file's size / 24.
void collect_relocations(const elf_file& file, const Elf64_Ehdr& header, const std::vector<Elf64_Shdr>& shdrs,
                         uint64_t span, const std::vector<byte_range>& loaded, kernel_layout& layout,
                         stray_field* stray) {
    auto name_of = [&](const Elf64_Shdr& sh) { return section_name(file, shdrs, header.e_shstrndx, sh); };
    bool any_relocation_section = false;
    constexpr size_t none = SIZE_MAX;
    std::vector<size_t> relocated_by(shdrs.size(), none);  // section -> its relocation section
    std::vector<size_t> walked;  // the relocation sections of loaded sections
    for (size_t i = 0; i < shdrs.size(); ++i) {
        const Elf64_Shdr& rs = shdrs[i];
        if (rs.sh_type != SHT_REL && rs.sh_type != SHT_RELA) continue;
        any_relocation_section = true;
        if (rs.sh_info == 0 || rs.sh_info >= shdrs.size())
            fail("relocation section %s names no section", name_of(rs).c_str());
        if (relocated_by[rs.sh_info] != none)
            fail("relocation sections %s and %s (sections %zu and %zu) both relocate %s: a section has one",
                 name_of(shdrs[relocated_by[rs.sh_info]]).c_str(), name_of(rs).c_str(), relocated_by[rs.sh_info], i,
                 name_of(shdrs[rs.sh_info]).c_str());
        relocated_by[rs.sh_info] = i;
        const Elf64_Shdr& target = shdrs[rs.sh_info];
        if (!(target.sh_flags & SHF_ALLOC)) continue;  // debug information and the like: not loaded
        std::string rs_name = name_of(rs);
        if (rs.sh_type == SHT_REL)
            fail("relocation section %s has no addends (SHT_REL); x86-64 kernels use SHT_RELA", rs_name.c_str());
        if (rs.sh_entsize != sizeof(Elf64_Rela)) fail("%s: entries of %" PRIu64 " bytes", rs_name.c_str(), rs.sh_entsize);
        file.check_range(rs.sh_offset, rs.sh_size, rs_name.c_str());
        if (rs.sh_size % sizeof(Elf64_Rela))
            fail("%s: 0x%" PRIx64 " bytes, not a whole number of %zu-byte records", rs_name.c_str(), rs.sh_size,
                 sizeof(Elf64_Rela));
        if (rs.sh_link == 0 || rs.sh_link >= shdrs.size() || shdrs[rs.sh_link].sh_type != SHT_SYMTAB)
            fail("%s: no symbol table", rs_name.c_str());
        file.check_range(shdrs[rs.sh_link].sh_offset, shdrs[rs.sh_link].sh_size, "symbol table");
        if (rs.sh_size) walked.push_back(i);
    }
    if (!any_relocation_section)
        fail("no relocation records: link the kernel with --emit-relocs");
    std::vector<size_t> by_offset(walked);
    std::sort(by_offset.begin(), by_offset.end(),
              [&](size_t a, size_t b) { return shdrs[a].sh_offset < shdrs[b].sh_offset; });
    for (size_t k = 1; k < by_offset.size(); ++k) {
        const Elf64_Shdr &low = shdrs[by_offset[k - 1]], &high = shdrs[by_offset[k]];
        if (high.sh_offset < low.sh_offset + low.sh_size)
            fail("relocation sections %s and %s (sections %zu and %zu) share records: file bytes 0x%" PRIx64
                 "-0x%" PRIx64 " and 0x%" PRIx64 "-0x%" PRIx64 " overlap",
                 name_of(low).c_str(), name_of(high).c_str(), by_offset[k - 1], by_offset[k], low.sh_offset,
                 low.sh_offset + low.sh_size, high.sh_offset, high.sh_offset + high.sh_size);
    }

    for (size_t index : walked) {
        const Elf64_Shdr& rs = shdrs[index];
        const std::string rs_name = name_of(rs);
        const Elf64_Shdr& symtab = shdrs[rs.sh_link];
        const uint64_t symbols = symtab.sh_size / sizeof(Elf64_Sym);

        for (uint64_t at = 0; at + sizeof(Elf64_Rela) <= rs.sh_size; at += sizeof(Elf64_Rela)) {
            auto rela = file.read<Elf64_Rela>(rs.sh_offset + at, "relocation");
            uint32_t type = ELF64_R_TYPE(rela.r_info);
            uint32_t sym_index = ELF64_R_SYM(rela.r_info);
            uint64_t place = rela.r_offset;
            reloc_class kind = classify(type);
            if (kind == reloc_class::none) continue;
            if (kind == reloc_class::unsupported)
                fail("%s: relocation of type %u (%s) at 0x%" PRIx64 " cannot be expressed in the relocation list",
                     rs_name.c_str(), type, relocation_name(type), place);

            // Fields against a symbol that does not move with the kernel: an
            // undefined weak symbol (0) or an absolute one.
            bool fixed_target = false;
            uint64_t target_value = 0;
            if (sym_index != 0) {
                if (sym_index >= symbols) fail("%s: symbol index %u out of range", rs_name.c_str(), sym_index);
                auto sym = file.read<Elf64_Sym>(symtab.sh_offset + sym_index * sizeof(Elf64_Sym), "symbol");
                fixed_target = sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS;
                target_value = sym.st_value;
            } else {
                fixed_target = true;
            }
            if (fixed_target) {
                if (kind == reloc_class::pc_relative)
                    fail("%s: PC-relative relocation at 0x%" PRIx64
                         " refers to a fixed address, which changes when the kernel moves",
                         rs_name.c_str(), place);
                uint64_t value = target_value + (uint64_t)rela.r_addend;
                if (value >= kernel_link_virt && value - kernel_link_virt <= span)
                    fail("%s: absolute symbol used at 0x%" PRIx64 " points into the kernel (0x%" PRIx64
                         "); define it inside a section so that it is relocated",
                         rs_name.c_str(), place, value);
                continue;  // its value stays what it is wherever the kernel runs
            }
            if (kind == reloc_class::pc_relative) continue;  // both ends move together

            uint64_t width = kind == reloc_class::abs64 ? 8 : 4;
            uint64_t offset = place - kernel_link_virt;
            if (place < kernel_link_virt || offset > layout.reloc_limit || layout.reloc_limit - offset < width)
                fail("%s: field at 0x%" PRIx64 " lies outside the kernel (0x%" PRIx64 " to 0x%" PRIx64 ")",
                     rs_name.c_str(), place, kernel_link_virt, kernel_link_virt + layout.reloc_limit);
            if (!stray->found && !inside_loaded_bytes(loaded, offset, width)) *stray = {true, rs_name, place, width};
            (kind == reloc_class::abs64 ? layout.fields64 : layout.fields32).push_back((uint32_t)place);
        }
    }

    std::sort(layout.fields64.begin(), layout.fields64.end());
    std::sort(layout.fields32.begin(), layout.fields32.end());
    // A byte in two fields would be shifted twice. The fields lie inside
    // the kernel, so their low 32 bits order them and do not wrap.
    struct listed {
        uint32_t place, width;
    };
    std::vector<listed> all;
    all.reserve(layout.fields64.size() + layout.fields32.size());
    for (uint32_t f : layout.fields64) all.push_back({f, 8});
    for (uint32_t f : layout.fields32) all.push_back({f, 4});
    std::sort(all.begin(), all.end(), [](const listed& a, const listed& b) {
        return a.place != b.place ? a.place < b.place : a.width < b.width;
    });
    for (size_t k = 1; k < all.size(); ++k) {
        const listed &low = all[k - 1], &high = all[k];
        if (high.place == low.place) fail("two relocations patch the field at 0xffffffff%08x", high.place);
        if (high.place - low.place < low.width)
            fail("relocations patch overlapping fields: the %u-byte field at 0xffffffff%08x and the %u-byte field at "
                 "0xffffffff%08x; the image would shift their shared bytes twice",
                 low.width, low.place, high.width, high.place);
    }
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back((uint8_t)(v >> (8 * i)));
}

uint32_t checked_u32(uint64_t v, const char* what) {
    if (v > UINT32_MAX) fail("%s (0x%" PRIx64 ") does not fit in 32 bits", what, v);
    return (uint32_t)v;
}

struct cctx_deleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

void zstd_check(size_t result, const char* what) {
    if (ZSTD_isError(result)) fail("zstd: %s: %s", what, ZSTD_getErrorName(result));
}

}  // namespace

kernel_layout analyse_kernel(const std::vector<uint8_t>& elf) {
    elf_file file(elf);
    Elf64_Ehdr header = read_header(file);
    std::vector<Elf64_Phdr> phdrs = read_program_headers(file, header);
    uint64_t span = check_segments(phdrs);
    std::vector<Elf64_Shdr> shdrs = read_section_headers(file, header);
    const std::vector<byte_range> loaded = loaded_bytes(phdrs);

    kernel_layout layout;
    layout.min_span = (uint32_t)span;
    layout.reloc_limit = (uint32_t)find_reloc_limit(phdrs);
    find_code_ranges(file, header, shdrs, span, &layout);
    layout.entry_offset = header.e_entry - kernel_link_phys;
    // Code the sections name but no segment loads would be whatever the
    // image's buffer held.
    if (!inside_loaded_bytes(loaded, layout.entry_offset, 1))
        fail("entry point 0x%" PRIx64 " lies in no segment's file bytes: the image would jump to bytes it never loaded",
             header.e_entry);
    stray_field stray;
    collect_relocations(file, header, shdrs, span, loaded, layout, &stray);
    const uint64_t list_bytes = 4 * (2 + layout.fields64.size() + layout.fields32.size());
    layout.list_offset = list_offset(loaded, kept_elf_size(header, phdrs), list_bytes);
    const uint64_t list_end = layout.list_offset + list_bytes;
    if (stray.found) {
        const uint64_t offset = stray.place - kernel_link_virt;
        if (offset < list_end && layout.list_offset < offset + stray.width)
            fail("%s: field at 0x%" PRIx64 " lies on the relocation list (0x%" PRIx64 "-0x%" PRIx64
                 " from the kernel's first byte), in no segment's file bytes: the image would patch the list",
                 stray.section.c_str(), stray.place, layout.list_offset, list_end);
        auto next = std::upper_bound(loaded.begin(), loaded.end(), offset,
                                     [](uint64_t v, const byte_range& r) { return v < r.start; });
        const uint64_t hole_start = next == loaded.begin() ? 0 : std::prev(next)->end;
        const uint64_t hole_end = next == loaded.end() ? span : next->start;
        fail("%s: the %" PRIu64 "-byte field at 0x%" PRIx64 " does not lie in a segment's file bytes (none from 0x%" PRIx64
             " to 0x%" PRIx64 " from the kernel's first byte): the image never loads it",
             stray.section.c_str(), stray.width, stray.place, hole_start, hole_end);
    }
    // The image's buffer holds the uncompressed data and the kernel's span
    // alike, inside the kernel mapping area.
    if (list_end > max_kernel_span)
        fail("uncompressed payload of 0x%" PRIx64 " bytes does not fit the kernel mapping area: from 16 MiB into "
             "its 1 GiB, at most 0x%" PRIx64 " bytes",
             list_end, max_kernel_span);
    check_moves(phdrs, layout.list_offset, list_bytes);
    return layout;
}

std::vector<uint8_t> expanded_data(const std::vector<uint8_t>& elf, const kernel_layout& layout) {
    elf_file file(elf);
    Elf64_Ehdr header = read_header(file);
    std::vector<Elf64_Phdr> phdrs = read_program_headers(file, header);
    const uint64_t kept = kept_elf_size(header, phdrs);
    if (layout.list_offset < kept) fail("relocation list at 0x%" PRIx64 " inside the ELF bytes", layout.list_offset);
    const uint64_t words = 2 + layout.fields64.size() + layout.fields32.size();
    if (layout.list_offset + 4 * words > max_kernel_span)
        fail("uncompressed payload of 0x%" PRIx64 " bytes does not fit the kernel mapping area",
             layout.list_offset + 4 * words);
    // Sized once: the data may be most of what the packer holds.
    std::vector<uint8_t> out(layout.list_offset + 4 * words, 0);
    auto keep = [&](uint64_t offset, uint64_t size) {
        file.check_range(offset, size, "program header's bytes");
        std::memcpy(out.data() + offset, elf.data() + offset, size);
    };
    keep(header.e_phoff, phdrs.size() * sizeof(Elf64_Phdr));
    for (const Elf64_Phdr& ph : phdrs)
        if (ph.p_filesz) keep(ph.p_offset, ph.p_filesz);
    // The header last, over whatever segment covers it: it says that the
    // payload holds no section headers, which a copy of the file's header
    // would not.
    header.e_shoff = 0;
    header.e_shnum = 0;
    header.e_shstrndx = SHN_UNDEF;
    std::memcpy(out.data(), &header, sizeof header);
    uint8_t* list = out.data() + layout.list_offset;
    auto put = [&](uint32_t w) {
        std::memcpy(list, &w, 4);
        list += 4;
    };
    put(0);
    for (uint32_t w : layout.fields64) put(w);
    put(0);
    for (uint32_t w : layout.fields32) put(w);
    return out;
}

std::vector<uint8_t> compress_frame(const std::vector<uint8_t>& data, int level) {
    std::unique_ptr<ZSTD_CCtx, cctx_deleter> cctx(ZSTD_createCCtx());
    if (!cctx) fail("zstd: cannot create a compression context");
    zstd_check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level), "compression level");
    zstd_check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, frame_window_log), "window");
    zstd_check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1), "checksum");
    zstd_check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0), "content size");
    zstd_check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_dictIDFlag, 0), "dictionary id");
    // The input stays in place until the frame ends: zstd reads it there
    // instead of copying it through a window-sized (128 MiB) buffer.
    zstd_check(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_stableInBuffer, 1), "stable input");

    // The frame grows a piece at a time, as large as it turns out to be,
    // not as large as it could be.
    std::vector<uint8_t> out;
    std::vector<uint8_t> piece(ZSTD_CStreamOutSize());
    ZSTD_inBuffer input{data.data(), data.size(), 0};
    size_t left;
    do {
        ZSTD_outBuffer output{piece.data(), piece.size(), 0};
        left = ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_end);
        zstd_check(left, "compress");
        out.insert(out.end(), piece.begin(), piece.begin() + (ptrdiff_t)output.pos);
    } while (left);

    // The image depends on the header's layout: check what zstd wrote.
    // zstd sizes the window to the data it was given whole; the image's
    // frame declares the full 128 MiB, which a smaller window's references
    // all fit (nothing else in the frame depends on it).
    if (out.size() < 6 || ZSTD_getFrameContentSize(out.data(), out.size()) != ZSTD_CONTENTSIZE_UNKNOWN ||
        out[4] != frame_header_descriptor || out[5] > frame_window_descriptor)
        fail("zstd wrote an unexpected frame header");
    out[5] = frame_window_descriptor;
    return out;
}

packed_payload pack_kernel(const std::vector<uint8_t>& elf, int level) {
    packed_payload result;
    result.layout = analyse_kernel(elf);
    result.expanded = expanded_data(elf, result.layout);
    result.payload = compress_frame(result.expanded, level);

    // The frame must give back exactly what went in.
    std::unique_ptr<uint8_t[]> check(new uint8_t[result.expanded.size() + 1]);
    size_t got = ZSTD_decompress(check.get(), result.expanded.size(), result.payload.data(), result.payload.size());
    if (ZSTD_isError(got) || got != result.expanded.size() ||
        std::memcmp(check.get(), result.expanded.data(), got) != 0)
        fail("zstd: the frame does not decompress to its input");
    check.reset();

    result.words.expanded_size = checked_u32(result.expanded.size(), "uncompressed size");
    put_u32(result.payload, result.words.expanded_size);
    result.words.compressed_len = checked_u32(result.payload.size(), "payload size");
    result.words.kernel_min_span = result.layout.min_span;
    result.words.reloc_limit = result.layout.reloc_limit;
    result.words.rx_head_bytes = result.layout.rx_head_bytes;
    result.words.rx_tail_offset = result.layout.rx_tail_offset;
    result.words.rx_tail_bytes = result.layout.rx_tail_bytes;
    return result;
}

namespace {

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", (unsigned long long)v);
    return text;
}

std::string quoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string payload_assembly(const payload_words& words, const std::string& payload_path,
                             const std::string& kernel_name) {
    std::string s;
    s += "/* The kernel payload and its build words. Written by pack_payload from\n";
    s += " * " + kernel_name + "; do not edit. */\n\n";
    s += "    .section .rodata.compressed_image, \"a\"\n";
    s += "    .globl compressed_image\n";
    s += "    .hidden compressed_image\n";
    s += "    .type compressed_image, @object\n";
    s += "compressed_image:\n";
    s += "    .incbin " + quoted(payload_path) + "\n";
    s += "    .size compressed_image, . - compressed_image\n\n";
    s += "    .section .rodata.payload_words, \"a\"\n";
    s += "    .balign 4\n";
    auto word = [&](const char* name, uint32_t value, const char* comment) {
        s += std::string("    .globl ") + name + "\n";
        s += std::string("    .hidden ") + name + "\n";
        s += std::string("    .type ") + name + ", @object\n";
        s += std::string("    .size ") + name + ", 4\n";
        s += std::string(name) + ":\n";
        s += "    .long " + hex(value) + "    /* " + comment + " */\n";
    };
    word("compressed_len_word", words.compressed_len, "payload length with its trailer");
    word("expanded_size_word", words.expanded_size, "uncompressed size");
    word("reloc_limit_word", words.reloc_limit, "offset of the zero-initialised data");
    s += "    .balign 8\n";
    auto quad = [&](const char* name, uint64_t value, const char* comment) {
        s += std::string("    .globl ") + name + "\n";
        s += std::string("    .hidden ") + name + "\n";
        s += std::string("    .type ") + name + ", @object\n";
        s += std::string("    .size ") + name + ", 8\n";
        s += std::string(name) + ":\n";
        s += "    .quad " + hex(value) + "    /* " + comment + " */\n";
    };
    quad("kernel_min_span", words.kernel_min_span, "kernel in-memory span");
    quad("kernel_rx_head_bytes", words.rx_head_bytes, "code from the kernel's first byte");
    quad("kernel_rx_tail_offset", words.rx_tail_offset, "start of the later code");
    quad("kernel_rx_tail_bytes", words.rx_tail_bytes, "length of the later code");
    s += "\n    .section .note.GNU-stack, \"\", @progbits\n";
    return s;
}

std::string words_header(const payload_words& words) {
    std::string s;
    s += "/* Build words of the kernel payload. Written by pack_payload; do not edit. */\n";
    s += "#ifndef VARNU_PAYLOAD_WORDS_H\n#define VARNU_PAYLOAD_WORDS_H\n";
    s += "#define VARNU_PAYLOAD_COMPRESSED_LEN " + hex(words.compressed_len) + "\n";
    s += "#define VARNU_PAYLOAD_EXPANDED_SIZE " + hex(words.expanded_size) + "\n";
    s += "#define VARNU_PAYLOAD_KERNEL_MIN_SPAN " + hex(words.kernel_min_span) + "\n";
    s += "#define VARNU_PAYLOAD_RELOC_LIMIT " + hex(words.reloc_limit) + "\n";
    s += "#endif\n";
    return s;
}

}  // namespace varnu::pack
