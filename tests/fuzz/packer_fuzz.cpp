// Fuzz target of the payload packer: the input is a kernel ELF file (the
// seeds are the three sample kernels made small, tests/fuzz/seeds/packer,
// by make_packer_seeds.py). The packer either refuses it with a pack_error
// or returns a payload; any other exception, a sanitizer report, a run of
// more than a few seconds or memory beyond what the payload needs is a
// finding (libFuzzer's -timeout and -rss_limit_mb/-malloc_limit_mb). The
// payload follows the kernel's span, not its file: segments that share
// file bytes make it larger than the input, for inputs of at most 64 KiB
// up to some 20 MiB (n program headers of 56 bytes, each naming at most the
// rest of the input: n x (64 KiB - 56 n) bytes), which the limits take
// three times over.
//
// A payload it returns must boot as the image boots it. Checked here with a
// reading of the payload of its own, as the image's expansion reads it:
// - one zstd frame with the image's header and the 4-byte size trailer,
//   giving back the data exactly in one shot into a buffer of that size;
// - the buffer the image sets aside (the larger of the data and the span,
//   rounded up to 2 MiB) fits the kernel mapping area from 16 MiB;
// - an ELF header without section headers, a program header table inside
//   the data whose copy the image's 192 KiB heap can take, loadable
//   segments 2 MiB aligned whose bytes lie in the data and whose places lie
//   in the buffer, apart from one another, the entry point in one's bytes;
// - the segments moved as the image moves them (in table order, each whole)
//   arrive with the file's bytes, and the relocation list read afterwards
//   backwards from the end of the data is the one the packer wrote, every
//   field in a segment's file bytes below the relocation limit and no two
//   sharing a byte, so that the image's patch changes exactly those bytes,
//   each once.
// The moves are simulated when the buffer is at most 64 MiB, which covers
// the seeds and most of what mutation makes of them.
//
// Byte mutations seldom change a field of the ELF structure to a value that
// matters, so half the mutations are the target's own: one field of the
// ELF header, of a program header, of a section header or of a relocation
// record gets a value near a boundary of the layout (0, small, 2 MiB, the
// kernel's link addresses, the mapping area's end, another field's value,
// each give or take a little); a segment's physical address usually takes
// its virtual address along, so that the move gets past the first check.
#include <elf.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/payload_pack.h"

using namespace varnu;

namespace {

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t simulate_limit = 64ull << 20;

uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t field_offset(uint32_t word) { return (uint64_t)(int64_t)(int32_t)word - kernel_link_virt; }

struct field {
    uint64_t offset;
    unsigned width;
};

void check_payload(const std::vector<uint8_t>& file, const pack::packed_payload& packed) {
    const std::vector<uint8_t>& payload = packed.payload;
    const std::vector<uint8_t>& data = packed.expanded;

    // The frame and its trailer, one shot into a buffer of the trailer's size.
    fuzz::check(payload.size() > 10 && le32(payload.data()) == 0xfd2fb528, "zstd magic");
    fuzz::check(payload[4] == pack::frame_header_descriptor && payload[5] == pack::frame_window_descriptor,
                "frame header");
    fuzz::check(packed.words.compressed_len == payload.size(), "payload length word");
    const uint32_t size = le32(&payload[payload.size() - 4]);
    fuzz::check(size == data.size() && packed.words.expanded_size == size, "size trailer");
    size_t frame = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
    fuzz::check(!ZSTD_isError(frame) && frame + 4 == payload.size(), "one frame and the trailer");
    std::vector<uint8_t> out(size);
    size_t got = ZSTD_decompress(out.data(), out.size(), payload.data(), frame);
    fuzz::check(!ZSTD_isError(got) && got == size && out == data, "the frame gives back the data");

    // The buffer the image sets aside, inside the kernel mapping area.
    const uint64_t span = packed.words.kernel_min_span;
    const uint64_t needed = (std::max<uint64_t>(size, span) + two_mib - 1) & ~(two_mib - 1);
    fuzz::check(kernel_link_phys + needed <= kernel_mapping_area, "the buffer fits the kernel mapping area");

    // The header and the program headers, as the image reads them.
    fuzz::check(size >= sizeof(Elf64_Ehdr), "an ELF header");
    Elf64_Ehdr eh;
    std::memcpy(&eh, data.data(), sizeof eh);
    fuzz::check(std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0, "ELF magic");
    fuzz::check(eh.e_shoff == 0 && eh.e_shnum == 0, "no section headers in the payload");
    // What the payload must hold of the file: its bytes, with that header.
    fuzz::check(file.size() >= sizeof eh, "the file holds the header");
    std::vector<uint8_t> elf(file);
    Elf64_Ehdr file_header;
    std::memcpy(&file_header, elf.data(), sizeof file_header);
    file_header.e_shoff = 0;
    file_header.e_shnum = 0;
    file_header.e_shstrndx = SHN_UNDEF;
    fuzz::check(std::memcmp(&file_header, &eh, sizeof eh) == 0, "the header is the file's but for sections");
    std::memcpy(elf.data(), &eh, sizeof eh);
    fuzz::check((uint64_t)eh.e_phnum * 56 < heap_area_size, "the heap takes the program headers");
    fuzz::check(eh.e_phoff <= size && (uint64_t)eh.e_phnum * 56 <= size - eh.e_phoff, "program headers in the data");
    std::vector<Elf64_Phdr> phdrs(eh.e_phnum);
    std::memcpy(phdrs.data(), data.data() + eh.e_phoff, phdrs.size() * sizeof(Elf64_Phdr));
    // The file's own table: the payload carries it unchanged.
    fuzz::check(eh.e_phoff + phdrs.size() * sizeof(Elf64_Phdr) <= elf.size() &&
                    std::memcmp(phdrs.data(), elf.data() + eh.e_phoff, phdrs.size() * sizeof(Elf64_Phdr)) == 0,
                "the program headers are the file's");

    std::vector<Elf64_Phdr> loads;
    for (const Elf64_Phdr& ph : phdrs) {
        if (ph.p_type != PT_LOAD) continue;
        fuzz::check(ph.p_align % two_mib == 0, "segment alignment");
        fuzz::check(!ph.p_filesz || (ph.p_offset <= size && ph.p_filesz <= size - ph.p_offset),
                    "segment bytes in the data");
        fuzz::check(ph.p_paddr >= kernel_link_phys && ph.p_filesz <= ph.p_memsz &&
                        ph.p_paddr - kernel_link_phys <= span && ph.p_memsz <= span - (ph.p_paddr - kernel_link_phys),
                    "segment inside the span");
        fuzz::check(ph.p_vaddr - ph.p_paddr == kernel_link_virt - kernel_link_phys, "virtual and physical apart");
        fuzz::check(!ph.p_filesz || (ph.p_offset + ph.p_filesz <= elf.size() &&
                                     std::memcmp(data.data() + ph.p_offset, elf.data() + ph.p_offset, ph.p_filesz) == 0),
                    "the segment's bytes are the file's");
        loads.push_back(ph);
    }
    fuzz::check(!loads.empty(), "a loadable segment");
    const uint64_t entry = eh.e_entry - kernel_link_phys;
    bool entry_loaded = false;
    for (const Elf64_Phdr& ph : loads)
        entry_loaded |= entry >= ph.p_paddr - kernel_link_phys && entry - (ph.p_paddr - kernel_link_phys) < ph.p_filesz;
    fuzz::check(entry_loaded, "the entry point in a segment's file bytes");
    for (size_t i = 0; i < loads.size(); ++i)
        for (size_t j = i + 1; j < loads.size(); ++j)
            fuzz::check(!loads[i].p_memsz || !loads[j].p_memsz ||
                            loads[i].p_paddr + loads[i].p_memsz <= loads[j].p_paddr ||
                            loads[j].p_paddr + loads[j].p_memsz <= loads[i].p_paddr,
                        "segments apart in memory (an empty one takes no room)");

    // The list as the packer wrote it, read backwards from the end.
    std::vector<field> fields;
    size_t p = size;
    auto next_word = [&]() {
        fuzz::check(p >= 4 && p - 4 >= sizeof(Elf64_Ehdr), "the list ends inside the data");
        p -= 4;
        return le32(&data[p]);
    };
    for (uint32_t w; (w = next_word());) fields.push_back({field_offset(w), 4});
    for (uint32_t w; (w = next_word());) fields.push_back({field_offset(w), 8});
    fuzz::check(fields.size() == packed.layout.fields32.size() + packed.layout.fields64.size(), "list length");
    const uint64_t list_start = p;
    for (const field& f : fields) {
        fuzz::check(f.offset <= packed.words.reloc_limit, "field below the relocation limit");
        bool loaded = false;
        for (const Elf64_Phdr& ph : loads)
            loaded |= f.offset >= ph.p_paddr - kernel_link_phys &&
                      f.offset + f.width <= ph.p_paddr - kernel_link_phys + ph.p_filesz;
        fuzz::check(loaded, "field in a segment's file bytes");
    }
    std::sort(fields.begin(), fields.end(), [](const field& a, const field& b) { return a.offset < b.offset; });
    for (size_t k = 1; k < fields.size(); ++k)
        fuzz::check(fields[k - 1].offset + fields[k - 1].width <= fields[k].offset,
                    "fields apart: the image shifts a shared byte twice");

    if (needed > simulate_limit) return;
    // The image's moves in its buffer, then its reading of the list.
    uint8_t* memory = static_cast<uint8_t*>(std::calloc(needed, 1));
    fuzz::check(memory != nullptr, "memory for the simulation");
    std::memcpy(memory, data.data(), size);
    for (const Elf64_Phdr& ph : loads)
        if (ph.p_filesz) std::memmove(memory + (ph.p_paddr - kernel_link_phys), memory + ph.p_offset, ph.p_filesz);
    fuzz::check(std::memcmp(memory + list_start, data.data() + list_start, size - list_start) == 0,
                "no move lands on the relocation list");
    for (const Elf64_Phdr& ph : loads)
        fuzz::check(!ph.p_filesz ||
                        std::memcmp(memory + (ph.p_paddr - kernel_link_phys), elf.data() + ph.p_offset, ph.p_filesz) == 0,
                    "each segment arrives with the file's bytes");
    std::free(memory);
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

// A value near a boundary of the layout, or near what another field holds.
uint64_t interesting_value(std::minstd_rand& rng, const uint8_t* data, size_t size) {
    static const uint64_t anchors[] = {0,          1,          8,          0x40,       0x1000,     two_mib,
                                       kernel_link_phys,        kernel_link_virt,       kernel_mapping_area,
                                       pack::max_kernel_span,   kernel_link_phys + pack::max_kernel_span,
                                       pack::max_program_headers, ~uint64_t{0}};
    static const int64_t nudges[] = {0, 0, 0, 1, -1, 4, -4, 8, -8, 0x1000, -0x1000};
    uint64_t v;
    switch (rng() % 3) {
    case 0:
        v = anchors[rng() % (sizeof anchors / sizeof *anchors)];
        break;
    case 1:
        v = size;
        break;
    default: {  // another field's value: any aligned quadword of the file
        size_t at = size >= 8 ? (rng() % (size / 8)) * 8 : 0;
        v = 0;
        if (size >= 8) std::memcpy(&v, data + at, 8);
        break;
    }
    }
    return v + (uint64_t)nudges[rng() % (sizeof nudges / sizeof *nudges)];
}

template <typename T>
void put_field(uint8_t* data, size_t size, uint64_t at, T value) {
    if (at <= size && sizeof(T) <= size - at) std::memcpy(data + at, &value, sizeof value);
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
    std::minstd_rand rng(seed);
    if (rng() % 2 || size < sizeof(Elf64_Ehdr)) return LLVMFuzzerMutate(data, size, max_size);
    Elf64_Ehdr eh;
    std::memcpy(&eh, data, sizeof eh);
    const uint64_t value = interesting_value(rng, data, size);
    switch (rng() % 4) {
    case 0: {  // the ELF header: entry, table offsets and counts
        static const uint8_t fields[][2] = {{0x18, 8}, {0x20, 8}, {0x28, 8}, {0x38, 2}, {0x3c, 2}, {0x3e, 2}};
        const uint8_t* f = fields[rng() % (sizeof fields / sizeof *fields)];
        f[1] == 8 ? put_field<uint64_t>(data, size, f[0], value) : put_field<uint16_t>(data, size, f[0], (uint16_t)value);
        break;
    }
    case 1: {  // a program header's field
        if (!eh.e_phnum) break;
        const uint64_t ph = eh.e_phoff + (rng() % eh.e_phnum) * sizeof(Elf64_Phdr);
        const unsigned field = rng() % 7;  // type, offset, vaddr, paddr, filesz, memsz, align
        if (field == 0) {
            put_field<uint32_t>(data, size, ph, rng() % 3 ? PT_LOAD : (uint32_t)value);
            break;
        }
        put_field<uint64_t>(data, size, ph + 8 * field, value);
        if (field == 3 && rng() % 4)  // the virtual address along
            put_field<uint64_t>(data, size, ph + 16, value + (kernel_link_virt - kernel_link_phys));
        break;
    }
    case 2: {  // a section header's address, offset, size or link
        if (!eh.e_shnum) break;
        static const uint8_t fields[][2] = {{0x10, 8}, {0x18, 8}, {0x20, 8}, {0x28, 4}, {0x2c, 4}};
        const uint8_t* f = fields[rng() % (sizeof fields / sizeof *fields)];
        const uint64_t sh = eh.e_shoff + (rng() % eh.e_shnum) * sizeof(Elf64_Shdr);
        f[1] == 8 ? put_field<uint64_t>(data, size, sh + f[0], value)
                  : put_field<uint32_t>(data, size, sh + f[0], (uint32_t)value);
        break;
    }
    default: {  // a relocation record's place, in the kernel or near it
        if (!eh.e_shnum || eh.e_shoff > size) break;
        for (unsigned tries = 0; tries < 8; ++tries) {
            Elf64_Shdr sh;
            const uint64_t at = eh.e_shoff + (rng() % eh.e_shnum) * sizeof sh;
            if (at > size || size - at < sizeof sh) continue;
            std::memcpy(&sh, data + at, sizeof sh);
            if (sh.sh_type != SHT_RELA || sh.sh_size < sizeof(Elf64_Rela) || sh.sh_offset > size) continue;
            const uint64_t record = sh.sh_offset + (rng() % (sh.sh_size / sizeof(Elf64_Rela))) * sizeof(Elf64_Rela);
            put_field<uint64_t>(data, size, record, value < kernel_mapping_area ? kernel_link_virt + value : value);
            break;
        }
        break;
    }
    }
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    std::vector<uint8_t> elf(bytes, bytes + size);
    pack::packed_payload packed;
    try {
        packed = pack::pack_kernel(elf, 1);
    } catch (const pack::pack_error&) {
        return 0;  // a refusal, with its message: what bad input should get
    }
    check_payload(elf, packed);
    return 0;
}
