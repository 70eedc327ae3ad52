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
#include "fakes/sim_memory.h"
#include "runtime/heap.h"
#include "sample_payload.h"
#include "tools/file_bytes.h"
#include "tools/linked_kernel.h"
#include "tools/payload_pack.h"

using namespace varnu;

namespace {

using bytes = std::vector<uint8_t>;

using fixture::read_file;

std::vector<std::string> reported;
void record_error(const char* message) { reported.push_back(message); }

uint64_t field_offset(uint32_t word) { return (uint64_t)(int64_t)(int32_t)word - pack::kernel_link_virt; }

std::vector<Elf64_Phdr> loadable_segments(const bytes& elf) {
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    std::vector<Elf64_Phdr> loads;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, elf.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_LOAD) loads.push_back(ph);
    }
    return loads;
}

// Expands the packed kernel with the image's expansion at several virtual
// bases and checks each segment's file bytes at its place with every listed
// field moved by the displacement and nothing else changed.
void expect_expands_right(const bytes& elf, const pack::packed_payload& packed) {
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    std::vector<Elf64_Phdr> loads = loadable_segments(elf);
    // Every field the list names, by offset from the kernel's first byte.
    std::vector<std::pair<uint64_t, int>> fields;
    for (uint32_t w : packed.layout.fields64) fields.push_back({field_offset(w), 8});
    for (uint32_t w : packed.layout.fields32) fields.push_back({field_offset(w), 4});
    ASSERT_FALSE(fields.empty());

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
        fake::host_mapping lent(memory.data(), memory.size());
        uint64_t output = lent.address();
        ASSERT_EQ(expand_payload_image(output, base, record_error), (int64_t)(eh.e_entry - pack::kernel_link_phys));
        EXPECT_TRUE(reported.empty());

        const uint64_t delta = base - pack::kernel_link_phys;
        // The file's bytes, but for the header the payload carries: one
        // without section headers, which a segment over it brings along.
        bytes file = elf;
        Elf64_Ehdr payload_header = eh;
        payload_header.e_shoff = 0;
        payload_header.e_shnum = 0;
        payload_header.e_shstrndx = SHN_UNDEF;
        std::memcpy(file.data(), &payload_header, sizeof payload_header);
        bytes want(memory.size());
        for (const Elf64_Phdr& ph : loads)
            std::copy_n(file.begin() + ph.p_offset, ph.p_filesz, want.begin() + (ph.p_paddr - pack::kernel_link_phys));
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

// The sample kernel's second link: its data segment lies 6 MiB above the
// code's 2 MiB boundary while its file bytes follow the code's in the file.
TEST(GappedSampleKernel, DataMovesUpPastThePayloadAndIsRelocatedAtEveryBase) {
    bytes elf = read_file(VARNU_SAMPLE_GAPPED_KERNEL_ELF);
    ASSERT_GT(elf.size(), sizeof(Elf64_Ehdr));
    pack::packed_payload packed = pack::pack_kernel(elf, 3);
    std::vector<Elf64_Phdr> loads = loadable_segments(elf);
    ASSERT_EQ(loads.size(), 2u);
    // What makes this kernel the case: its data lands beyond everything the
    // decompression wrote, list included.
    const Elf64_Phdr& data = loads[1];
    ASSERT_GT(data.p_paddr - pack::kernel_link_phys, packed.expanded.size());
    ASSERT_LT(data.p_offset, elf.size());
    bool field_in_data = false;
    for (uint32_t w : packed.layout.fields64)
        field_in_data |= field_offset(w) >= data.p_paddr - pack::kernel_link_phys &&
                         field_offset(w) < data.p_paddr - pack::kernel_link_phys + data.p_filesz;
    ASSERT_TRUE(field_in_data) << "the moved segment holds fields to patch";
    expect_expands_right(elf, packed);
}

// The sample kernel's link with init sections: its init code, init data and
// late code in a third segment, all placed and relocated.
TEST(InitSampleKernel, PacksWithWarningsAndIsRelocatedAtEveryBase) {
    bytes elf = read_file(VARNU_SAMPLE_INIT_KERNEL_ELF);
    ASSERT_GT(elf.size(), sizeof(Elf64_Ehdr));
    pack::packed_payload packed = pack::pack_kernel(elf, 3);
    const std::vector<Elf64_Phdr> loads = loadable_segments(elf);
    ASSERT_EQ(loads.size(), 3u);
    EXPECT_EQ(packed.layout.warnings.size(), 2u);
    // Its loaded bytes end off a word boundary; the image reads the list
    // that follows them a word at a time.
    ASSERT_NE((loads[2].p_offset + loads[2].p_filesz) % 4, 0u);
    EXPECT_EQ(packed.layout.list_offset % 4, 0u);
    expect_expands_right(elf, packed);
}

// As many program headers as the image's heap takes: the packer's limit is
// the image's, and a kernel at it is placed and relocated.
TEST(SampleKernel, AsManyProgramHeadersAsTheImageTakes) {
    bytes elf = read_file(VARNU_SAMPLE_KERNEL_ELF);
    ASSERT_GT(elf.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    // The table moves to the file's end and grows with empty entries.
    bytes table(elf.begin() + eh.e_phoff, elf.begin() + eh.e_phoff + eh.e_phnum * sizeof(Elf64_Phdr));
    table.resize(pack::max_program_headers * sizeof(Elf64_Phdr), 0);
    eh.e_phoff = elf.size();
    eh.e_phnum = pack::max_program_headers;
    std::memcpy(elf.data(), &eh, sizeof eh);
    elf.insert(elf.end(), table.begin(), table.end());
    expect_expands_right(elf, pack::pack_kernel(elf, 3));
}

class LinkedKernel : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir = fixture::make_linked_kernel_dir(::testing::TempDir() + "packed."); }
    static void TearDownTestSuite() { fixture::remove_linked_kernel_dir(dir); }
    static bytes link(const std::string& name, const fixture::linked_layout& layout) {
        std::string error;
        bytes elf = fixture::link_kernel(dir, name, layout, &error);
        EXPECT_FALSE(elf.empty()) << error;
        return elf;
    }
    static std::string dir;
};
std::string LinkedKernel::dir;

// Debug information is never loaded: however much a kernel carries, the
// payload is the same, and a segment that moves upwards never meets the
// relocation list on its account.
TEST_F(LinkedKernel, DebugInformationChangesNothingInThePayload) {
    bytes plain = link("gapped", fixture::gapped());
    ASSERT_FALSE(plain.empty());
    pack::packed_payload base = pack::pack_kernel(plain, 3);
    const Elf64_Phdr data = loadable_segments(plain).at(1);
    const uint64_t dest = data.p_paddr - pack::kernel_link_phys;
    ASSERT_GT(dest, base.expanded.size()) << "the data moves up past the payload";
    // Debug bytes that put the end of the whole file, where a list after it
    // would begin, 4 bytes into the data's destination.
    const uint64_t near = dest - plain.size();
    const uint64_t overhead = link("gapped_probe", fixture::gapped(near)).size() - plain.size() - near;
    const uint64_t onto_the_data = near - overhead + 4;
    for (uint64_t debug : {onto_the_data, uint64_t{0x1c0000}, uint64_t{0x600000}}) {
        SCOPED_TRACE(debug);
        bytes elf = link("gapped_debug", fixture::gapped(debug));
        ASSERT_GE(elf.size(), plain.size() + debug);
        if (debug == onto_the_data) {
            ASSERT_TRUE(elf.size() > dest && elf.size() < dest + data.p_filesz)
                << "a list after the whole file would begin inside the data's destination";
        }
        pack::packed_payload packed = pack::pack_kernel(elf, 3);
        EXPECT_EQ(packed.expanded, base.expanded);
        EXPECT_LE(packed.payload.size(), base.payload.size() + 4096) << "the debug bytes went into the image";
        expect_expands_right(elf, packed);
    }
}

// A first segment that covers the ELF header and the program headers, as
// the common PHDRS { text PT_LOAD FILEHDR PHDRS; ... } link has it: the
// payload's header still says that the payload holds no section headers.
TEST_F(LinkedKernel, HeaderInsideTheFirstSegment) {
    bytes elf = link("filehdr", {"text PT_LOAD FILEHDR PHDRS FLAGS(5); data PT_LOAD FLAGS(6);",
                                 ". = KERNEL_VIRT + SIZEOF_HEADERS;\n" + fixture::sec(".text", "*(.text)", "text") +
                                     fixture::sec(".rodata", "*(.rodata)", "text") + fixture::at(0x200000) +
                                     fixture::sec(".data", "*(.data .data.late)", "data") +
                                     fixture::sec(".bss", "*(.bss)", "data")});
    ASSERT_FALSE(elf.empty());
    ASSERT_EQ(loadable_segments(elf).at(0).p_offset, 0u) << "the layout under test";
    pack::packed_payload packed = pack::pack_kernel(elf, 3);
    Elf64_Ehdr eh;
    std::memcpy(&eh, packed.expanded.data(), sizeof eh);
    EXPECT_EQ(eh.e_shoff, 0u);
    EXPECT_EQ(eh.e_shnum, 0u);
    EXPECT_EQ(eh.e_shstrndx, SHN_UNDEF);
    // readelf finds nothing amiss in the payload's header.
    const std::string path = dir + "/filehdr.payload";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(packed.expanded.data()), (std::streamsize)packed.expanded.size());
    fixture::command_output r = fixture::run_command("readelf -hlW " + path);
    std::remove(path.c_str());
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_NE(r.text.find("Number of section headers:         0"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("arning"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("rror"), std::string::npos) << r.text;
    expect_expands_right(elf, packed);
}

TEST_F(LinkedKernel, InitSegmentAndZeroInitialisedDataAheadOfTheDataAreRelocated) {
    for (auto [name, layout] : {std::pair{"init", fixture::init_segment(false)},
                                std::pair{"zero_first", fixture::zero_initialised_before_data()}}) {
        SCOPED_TRACE(name);
        bytes elf = link(name, layout);
        ASSERT_FALSE(elf.empty());
        expect_expands_right(elf, pack::pack_kernel(elf, 3));
    }
}

}  // namespace
