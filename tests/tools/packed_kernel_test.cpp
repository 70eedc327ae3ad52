// Kernels packed by the payload packer and expanded by the image's own
// expansion, as a boot does: what the packer accepts must come out placed
// and relocated.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "extract/expand.h"
#include "extract/payload_words.h"
#include "runtime/heap.h"
#include "sample_payload.h"
#include "tools/payload_pack.h"

using namespace varnu;

namespace {

using bytes = std::vector<uint8_t>;

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> reported;
void record_error(const char* message) { reported.push_back(message); }

uint64_t field_offset(uint32_t word) { return (uint64_t)(int64_t)(int32_t)word - pack::kernel_link_virt; }

// The sample kernel's second link: its data segment lies 6 MiB above the
// code's 2 MiB boundary while its file bytes follow the code's in the file.
TEST(GappedSampleKernel, DataMovesUpPastThePayloadAndIsRelocatedAtEveryBase) {
    bytes elf = read_file(VARNU_SAMPLE_GAPPED_KERNEL_ELF);
    ASSERT_GT(elf.size(), sizeof(Elf64_Ehdr));
    pack::packed_payload packed = pack::pack_kernel(elf, 3);

    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    std::vector<Elf64_Phdr> loads;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, elf.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_LOAD) loads.push_back(ph);
    }
    ASSERT_EQ(loads.size(), 2u);
    // What makes this kernel the case: its data lands beyond everything the
    // decompression wrote, list included.
    const Elf64_Phdr& data = loads[1];
    ASSERT_GT(data.p_paddr - pack::kernel_link_phys, packed.expanded.size());
    ASSERT_LT(data.p_offset, elf.size());

    // Every field the list names, by offset from the kernel's first byte.
    std::vector<std::pair<uint64_t, int>> fields;
    for (uint32_t w : packed.layout.fields64) fields.push_back({field_offset(w), 8});
    for (uint32_t w : packed.layout.fields32) fields.push_back({field_offset(w), 4});
    ASSERT_FALSE(fields.empty());
    bool field_in_data = false;
    for (auto [at, width] : fields)
        field_in_data |= at >= data.p_paddr - pack::kernel_link_phys &&
                         at < data.p_paddr - pack::kernel_link_phys + data.p_filesz;
    ASSERT_TRUE(field_in_data) << "the moved segment holds fields to patch";

    compressed_len_word = packed.words.compressed_len;
    expanded_size_word = packed.words.expanded_size;
    kernel_min_span = packed.words.kernel_min_span;
    reloc_limit_word = packed.words.reloc_limit;
    set_compressed_image_for_test(packed.payload.data());
    const uint64_t room = std::max<uint64_t>(kernel_min_span, expanded_size_word);

    for (uint64_t base : {0x1000000ull, 0x1200000ull, 0x2a400000ull}) {
        SCOPED_TRACE(base);
        reported.clear();
        bump_heap_start = bump_heap_end = heap_cursor = 0;
        heap_live_count = 0;
        bytes memory(room, 0xcc);
        uint64_t output = (uint64_t)(uintptr_t)memory.data();
        ASSERT_EQ(expand_payload_image(output, base, record_error), (int64_t)(eh.e_entry - pack::kernel_link_phys));
        EXPECT_TRUE(reported.empty());

        // Each segment's file bytes at its place, every listed field moved
        // by the displacement and nothing else changed.
        const uint64_t delta = base - pack::kernel_link_phys;
        bytes want(memory.size());
        for (const Elf64_Phdr& ph : loads)
            std::copy_n(elf.begin() + ph.p_offset, ph.p_filesz, want.begin() + (ph.p_paddr - pack::kernel_link_phys));
        for (auto [at, width] : fields) {
            uint64_t v = 0;
            std::memcpy(&v, &want[at], width);
            v += delta;
            std::memcpy(&want[at], &v, width);
        }
        for (const Elf64_Phdr& ph : loads) {
            uint64_t dest = ph.p_paddr - pack::kernel_link_phys;
            EXPECT_TRUE(std::equal(want.begin() + dest, want.begin() + dest + ph.p_filesz, memory.begin() + dest))
                << std::hex << "segment at 0x" << dest;
        }
    }
}

}  // namespace
