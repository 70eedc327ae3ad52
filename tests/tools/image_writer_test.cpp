#include "tools/image_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tools/file_bytes.h"

using namespace varnu::tools;

// The work area: the copy of the image at its end; before it, room for the
// kernel's run span and for the in-place expansion with zstd's margin, so
// that the output never reaches compressed bytes still to be read.
TEST(ImageWriter, WorkAreaSize) {
    struct {
        uint32_t image_mem, payload_offset, frame, expanded, span;
        uint64_t margin;
        uint32_t want;
    } cases[] = {
        // The run span dominates.
        {0x8d000, 0x2f5, 0x157e, 0x40000, 0x205000, 0x20070, 0x8d000 + 0x205000},
        // The expansion dominates: expanded + margin - end of the frame, rounded up.
        {0x816000, 0x2cc, 0x779897, 0x2660c90, 0x1e20000, 0x46ed9,
         0x816000 + ((0x2660c90 + 0x46ed9 - (0x2cc + 0x779897) + 0xfff) & ~0xfffu)},
        // Output that never catches up with the frame needs no room of its own.
        {0x10000, 0x1000, 0x100000, 0x1000, 0x1000, 0x100, 0x11000},
        // Already page aligned: no extra page.
        {0x10000, 0, 0x1000, 0x3000, 0, 0, 0x12000},
    };
    for (auto& c : cases) {
        image_facts f{};
        f.image_mem_size = c.image_mem;
        f.payload_offset = c.payload_offset;
        f.frame_length = c.frame;
        f.expanded_size = c.expanded;
        f.kernel_min_span = c.span;
        f.zstd_margin = c.margin;
        EXPECT_EQ(compute_work_area_size(f), c.want) << std::hex << c.expanded;
    }
}

// --- damaged parts and files ---------------------------------------------------

namespace {

using bytes = std::vector<uint8_t>;

using varnu::fixture::read_file;

// Where a symbol's value lies in the file, for damaging it.
uint64_t symbol_value_offset(const bytes& file, const std::string& name) {
    elf_file elf(file);
    const elf_section* symtab = elf.section(".symtab");
    EXPECT_NE(symtab, nullptr);
    for (size_t i = 0; symtab && i < elf.symbols().size(); ++i)
        if (elf.symbols()[i].name == name) return symtab->offset + i * (elf.is64() ? 24 : 16) + (elf.is64() ? 8 : 4);
    ADD_FAILURE() << "no symbol " << name;
    return 0;
}

template <typename T>
void poke(bytes& file, uint64_t offset, T value) {
    std::memcpy(file.data() + offset, &value, sizeof value);
}

struct part_damage {
    const char* name;
    bool setup;  // the setup program's ELF, else the protected-mode part's
    std::function<void(bytes&)> damage;
    const char* message;
};

void PrintTo(const part_damage& d, std::ostream* out) { *out << d.name; }

class DamagedPart : public ::testing::TestWithParam<part_damage> {};

// Sizes and addresses from the parts are bounded before they size a buffer
// or a copy: each damage ends in its message, not in a read or a write
// outside a buffer.
TEST_P(DamagedPart, IsRefusedWithItsReason) {
    bytes pm = read_file(VARNU_IMAGE_PM_ELF), setup = read_file(VARNU_SETUP_ELF);
    GetParam().damage(GetParam().setup ? setup : pm);
    try {
        elf_file pm_elf(pm), setup_elf(setup);
        write_image(pm_elf, read_setup(setup_elf), nullptr);
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

uint64_t section_header(const bytes& file, const std::string& name) {
    elf_file elf(file);
    uint64_t shoff = elf.is64() ? elf.get<uint64_t>(0x28) : elf.get<uint32_t>(0x20);
    for (size_t i = 0; i < elf.sections().size(); ++i)
        if (elf.sections()[i].name == name) return shoff + i * (elf.is64() ? 64 : 40);
    ADD_FAILURE() << "no section " << name;
    return 0;
}

// The file offset of a word that a symbol names in the part's .text.
uint64_t text_word(const bytes& file, const std::string& name) {
    elf_file elf(file);
    return elf.section(".text")->offset + elf.require_symbol(name);
}

const part_damage part_damages[] = {
    {"SetupSectionBeyondItsSegment", true,
     [](bytes& f) { poke<uint32_t>(f, section_header(f, ".setup") + 20, 0xfffffff0); },
     "setup section .setup reaches beyond its 64 KiB segment"},
    {"SetupVersionTextOutsideTheProgram", true,
     [](bytes& f) { poke<uint32_t>(f, symbol_value_offset(f, "setup_version_text"), 0x10000); },
     "setup_version_text lies outside the setup program's bytes"},
    {"DataFileEndBeforeTheData", false,
     [](bytes& f) { poke<uint64_t>(f, symbol_value_offset(f, "data_file_end"), 0x1000); },
     "data_file_end lies before data_start"},
    {"PayloadWithoutRoomForItsTrailer", false,
     [](bytes& f) { poke<uint32_t>(f, text_word(f, "compressed_len_word"), 2); },
     "payload runs past .text or has no size trailer"},
    {"BuildWordAtTheTopOfTheAddressSpace", false,
     [](bytes& f) { poke<uint64_t>(f, symbol_value_offset(f, "kernel_min_span"), ~uint64_t{0} - 3); },
     "kernel_min_span is not in .text"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedPart, ::testing::ValuesIn(part_damages),
                         [](const auto& info) { return std::string(info.param.name); });

// A short file whose header names places past its end: the checker names
// what is wrong and reads only the file's bytes.
TEST(ImageChecker, HeaderNamingPlacesPastTheEndOfAShortFile) {
    bytes image = read_file(VARNU_IMAGE_FILE);
    ASSERT_GT(image.size(), 0x4000u);
    image.resize(0x4000);
    image[0x1f1] = 0x7f;                               // the protected-mode part at 0x10000
    poke<uint32_t>(image, 0x268, 0x7ffffff0);          // the extended header
    poke<uint32_t>(image, 0x248, 0xfffffff0);          // the payload
    const uint32_t version = 0x200 + image[0x20e] + (image[0x20f] << 8);
    std::fill(image.begin() + version, image.end(), 'x');  // a version text without its NUL
    std::vector<std::string> problems = check_image(image);
    for (const char* expected : {"protected-mode part does not end at the end of the file",
                                 "extended header outside the file", "payload outside the file",
                                 "version text not NUL-terminated inside the setup sectors"}) {
        EXPECT_NE(std::find(problems.begin(), problems.end(), expected), problems.end()) << expected;
    }
}

}  // namespace
