// The payload packer over the sample kernel and over damaged kernels.
//
// The expected relocation list is derived independently of the packer, from
// readelf's and nm's view of the sample kernel, and the list is read back the
// way the image reads it: backwards from the end of the uncompressed data.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "sample_payload.h"
#include "tools/file_bytes.h"
#include "tools/linked_kernel.h"
#include "tools/payload_pack.h"
#include "tools/regular_file.h"

// Defined by the packer's assembly output for the sample kernel, which this
// test program links.
extern "C" {
extern const uint8_t compressed_image[];
extern const uint32_t compressed_len_word;
extern const uint32_t expanded_size_word;
extern const uint64_t kernel_min_span;
extern const uint32_t reloc_limit_word;
extern const uint64_t kernel_rx_head_bytes;
extern const uint64_t kernel_rx_tail_offset;
extern const uint64_t kernel_rx_tail_bytes;
}

namespace {

using varnu::pack::kernel_link_phys;
using varnu::pack::kernel_link_virt;
using bytes = std::vector<uint8_t>;
using varnu::fixture::command_output;
using varnu::fixture::run_command;

using varnu::fixture::read_file;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// The sample kernel's symbols, from nm.
std::map<std::string, uint64_t> read_kernel_symbols() {
    command_output r = run_command(std::string("nm ") + VARNU_SAMPLE_KERNEL_ELF);
    EXPECT_EQ(r.status, 0) << r.text;
    std::map<std::string, uint64_t> symbols;
    std::istringstream lines(r.text);
    std::string address, kind, name;
    while (lines >> address >> kind >> name) symbols[name] = std::stoull(address, nullptr, 16);
    return symbols;
}

// The fields that need patching according to readelf: absolute relocations
// in sections that are loaded (readelf -S flag A).
struct expected_lists {
    std::set<uint64_t> fields64, fields32;
};

expected_lists read_relocations_from_readelf() {
    command_output sections = run_command(std::string("readelf -SW ") + VARNU_SAMPLE_KERNEL_ELF);
    EXPECT_EQ(sections.status, 0) << sections.text;
    std::set<std::string> loaded;
    std::istringstream section_lines(sections.text);
    for (std::string line; std::getline(section_lines, line);) {
        auto bracket = line.find(']');
        if (line.find('[') == std::string::npos || bracket == std::string::npos) continue;
        std::istringstream fields(line.substr(bracket + 1));
        std::string name, type, address, offset, size, entsize, flags;
        if (!(fields >> name >> type >> address >> offset >> size >> entsize >> flags)) continue;
        if (flags.find('A') != std::string::npos) loaded.insert(name);
    }

    command_output relocs = run_command(std::string("readelf -rW ") + VARNU_SAMPLE_KERNEL_ELF);
    EXPECT_EQ(relocs.status, 0) << relocs.text;
    expected_lists lists;
    bool in_loaded = false;
    std::istringstream lines(relocs.text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Relocation section '", 0) == 0) {
            std::string name = line.substr(20, line.find('\'', 20) - 20);  // .rela<target>
            in_loaded = loaded.count(name.substr(5)) != 0;
            continue;
        }
        if (!in_loaded) continue;
        std::istringstream fields(line);
        std::string offset, info, type;
        if (!(fields >> offset >> info >> type) || offset.size() != 16) continue;
        uint64_t place = std::stoull(offset, nullptr, 16);
        if (type == "R_X86_64_64") lists.fields64.insert(place);
        if (type == "R_X86_64_32" || type == "R_X86_64_32S") lists.fields32.insert(place);
    }
    return lists;
}

const std::map<std::string, uint64_t>& kernel_symbols_once() {
    static const auto symbols = read_kernel_symbols();
    return symbols;
}
std::map<std::string, uint64_t> kernel_symbols() { return kernel_symbols_once(); }

expected_lists relocations_from_readelf() {
    static const expected_lists lists = read_relocations_from_readelf();
    return lists;
}

// The relocation list read as the image reads it: from the last word down,
// the 32-bit list until a zero word, then the 64-bit list until the next.
struct read_back {
    std::vector<uint32_t> fields32, fields64;
    size_t list_start;  // offset of the leading zero word
};

read_back read_list_backwards(const bytes& data) {
    read_back r;
    size_t p = data.size() - 4;
    for (; le32(&data[p]); p -= 4) r.fields32.push_back(le32(&data[p]));
    for (p -= 4; le32(&data[p]); p -= 4) r.fields64.push_back(le32(&data[p]));
    r.list_start = p;
    return r;
}

uint64_t sign_extend(uint32_t word) { return (uint64_t)(int64_t)(int32_t)word; }
// The list starts on a word boundary.
uint64_t word_aligned(uint64_t offset) { return (offset + 3) & ~uint64_t{3}; }

std::vector<Elf64_Phdr> program_headers(const bytes& elf) {
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    std::vector<Elf64_Phdr> phdrs(eh.e_phnum);
    std::memcpy(phdrs.data(), elf.data() + eh.e_phoff, phdrs.size() * sizeof(Elf64_Phdr));
    return phdrs;
}

// Checks that data begins with the ELF file as the payload carries it: the
// header without section headers, the program headers and the bytes each
// describes at their offsets, zeros elsewhere, and nothing after the last of
// them; returns where that ELF file ends.
size_t expect_boot_elf(const bytes& elf, const bytes& data) {
    Elf64_Ehdr in, out;
    std::memcpy(&in, elf.data(), sizeof in);
    std::memcpy(&out, data.data(), sizeof out);
    EXPECT_EQ(out.e_shoff, 0u);
    EXPECT_EQ(out.e_shnum, 0u);
    EXPECT_EQ(out.e_shstrndx, SHN_UNDEF);
    out.e_shoff = in.e_shoff;
    out.e_shnum = in.e_shnum;
    out.e_shstrndx = in.e_shstrndx;
    EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0) << "the rest of the header is the kernel's";
    std::vector<bool> kept(elf.size());
    auto keep = [&](uint64_t offset, uint64_t size) {
        for (uint64_t i = offset; i < offset + size; ++i) kept[i] = true;
    };
    keep(0, sizeof in);
    keep(in.e_phoff, in.e_phnum * sizeof(Elf64_Phdr));
    for (const Elf64_Phdr& ph : program_headers(elf)) keep(ph.p_offset, ph.p_filesz);
    size_t end = 0;
    for (size_t i = 0; i < kept.size(); ++i)
        if (kept[i]) end = i + 1;
    EXPECT_LE(end, data.size());
    size_t differing = 0;
    for (size_t i = sizeof in; i < std::min(end, data.size()); ++i)
        differing += data[i] != (kept[i] ? elf[i] : 0);
    EXPECT_EQ(differing, 0u) << "bytes that are neither the kernel's loaded bytes nor zeros";
    return end;
}

class SamplePayload : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        elf_ = new bytes(read_file(VARNU_SAMPLE_KERNEL_ELF));
        payload_ = new bytes(read_file(VARNU_SAMPLE_PAYLOAD));
    }
    static void TearDownTestSuite() {
        delete elf_;
        delete payload_;
    }
    static bytes decompress(const bytes& payload) {
        unsigned long long frame = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
        EXPECT_FALSE(ZSTD_isError(frame));
        bytes out(le32(&payload[payload.size() - 4]));
        size_t got = ZSTD_decompress(out.data(), out.size(), payload.data(), frame);
        EXPECT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
        out.resize(ZSTD_isError(got) ? 0 : got);
        return out;
    }
    static bytes* elf_;
    static bytes* payload_;
};
bytes* SamplePayload::elf_;
bytes* SamplePayload::payload_;

TEST_F(SamplePayload, OneFrameWithTheImagesHeaderThenTheSizeTrailer) {
    const bytes& p = *payload_;
    ASSERT_GT(p.size(), 10u);
    EXPECT_EQ((bytes{p.begin(), p.begin() + 4}), (bytes{0x28, 0xb5, 0x2f, 0xfd}));
    EXPECT_EQ(p[4], 0x04) << "frame header descriptor: checksum, no content size, no dictionary";
    EXPECT_EQ(p[5], 0x88) << "window descriptor: 128 MiB";
    EXPECT_EQ(ZSTD_getFrameContentSize(p.data(), p.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_EQ(ZSTD_getDictID_fromFrame(p.data(), p.size()), 0u);
    // The frame is everything but the trailer.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(p.data(), p.size()), p.size() - 4);

    bytes data = decompress(p);
    EXPECT_EQ(le32(&p[p.size() - 4]), data.size());
    // The ELF file comes first, as far as the image needs it: the sample
    // kernel's symbols and debug information stay out.
    size_t elf_end = expect_boot_elf(*elf_, data);
    command_output debug = run_command(std::string("readelf -SW ") + VARNU_SAMPLE_KERNEL_ELF + " | grep -c debug_info");
    ASSERT_NE(debug.text, "0\n") << "the sample kernel carries debug information";
    read_back list = read_list_backwards(data);
    EXPECT_EQ(list.list_start, word_aligned(elf_end)) << "the list follows the ELF file";
    EXPECT_LT(data.size(), elf_->size()) << "the kernel's debug information is in the payload";

    // A damaged checksum is noticed.
    bytes damaged = p;
    damaged[damaged.size() - 5] ^= 1;
    EXPECT_TRUE(ZSTD_isError(ZSTD_decompress(data.data(), data.size(), damaged.data(), damaged.size() - 4)));
}

TEST_F(SamplePayload, ListNamesEveryAbsoluteFieldOfTheLoadedSections) {
    bytes data = decompress(*payload_);
    read_back list = read_list_backwards(data);
    EXPECT_EQ(list.list_start, word_aligned(expect_boot_elf(*elf_, data))) << "the list starts right after the ELF file";

    // Stored ascending; read backwards they descend.
    EXPECT_TRUE(std::is_sorted(list.fields32.rbegin(), list.fields32.rend()));
    EXPECT_TRUE(std::is_sorted(list.fields64.rbegin(), list.fields64.rend()));

    expected_lists expected = relocations_from_readelf();
    std::set<uint64_t> got64, got32;
    for (uint32_t w : list.fields64) got64.insert(sign_extend(w));
    for (uint32_t w : list.fields32) got32.insert(sign_extend(w));
    EXPECT_EQ(got64, expected.fields64);
    EXPECT_EQ(got32, expected.fields32);
    EXPECT_EQ(got64.size(), list.fields64.size()) << "no field twice";
    EXPECT_EQ(got32.size(), list.fields32.size());

    // The sample's probes are all there: data fields of both widths and
    // immediates in code (movabs imm64 at +2, mov imm32 at +3 and +1).
    auto sym = kernel_symbols();
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(got64.count(sym["reloc_probe_abs64"] + 8 * i));
        EXPECT_TRUE(got32.count(sym["reloc_probe_abs32s"] + 4 * i));
        EXPECT_TRUE(got32.count(sym["reloc_probe_abs32"] + 4 * i));
    }
    EXPECT_TRUE(got64.count(sym["kernel_banner_ref"])) << "a compiler-made pointer in data";
    EXPECT_TRUE(got64.count(sym["probe_code_abs64"] + 2));
    EXPECT_TRUE(got32.count(sym["probe_code_abs32s"] + 3));
    EXPECT_TRUE(got32.count(sym["probe_code_abs32"] + 1));
}

// The sample kernel starts at its physical address, where its link-time
// addresses are not mapped: only the probes, which just load their
// immediates, may hold absolute addresses in code.
TEST_F(SamplePayload, CodeHoldsAbsoluteAddressesOnlyInTheProbes) {
    auto sym = kernel_symbols();
    expected_lists fields = relocations_from_readelf();
    uint64_t text_end = sym["probe_target_rodata"];  // .rodata follows .text
    std::vector<std::pair<uint64_t, uint64_t>> probes;
    for (const char* name : {"probe_code_abs64", "probe_code_abs32s", "probe_code_abs32"})
        probes.push_back({sym[name], sym[name] + 16});
    int in_code = 0;
    for (const std::set<uint64_t>* list : {&fields.fields64, &fields.fields32})
        for (uint64_t place : *list) {
            if (place >= text_end) continue;
            ++in_code;
            bool in_probe = false;
            for (auto [start, end] : probes) in_probe |= place >= start && place < end;
            EXPECT_TRUE(in_probe) << std::hex << "absolute address in code at 0x" << place;
        }
    EXPECT_EQ(in_code, 3);
}

// Loads the kernel from the uncompressed data as the image does (segments
// moved in table order to physical address - 16 MiB) and patches the listed
// fields for a kernel moved by delta; returns the loaded memory.
bytes load_and_relocate(const bytes& data, uint64_t delta) {
    Elf64_Ehdr eh;
    std::memcpy(&eh, data.data(), sizeof eh);
    std::vector<Elf64_Phdr> phdrs(eh.e_phnum);
    std::memcpy(phdrs.data(), data.data() + eh.e_phoff, phdrs.size() * sizeof(Elf64_Phdr));
    bytes memory(data);
    for (const Elf64_Phdr& ph : phdrs)
        if (ph.p_type == PT_LOAD)
            std::memmove(&memory[ph.p_paddr - kernel_link_phys], &memory[ph.p_offset], ph.p_filesz);
    read_back list = read_list_backwards(data);
    for (uint32_t w : list.fields32) {
        uint8_t* field = &memory[sign_extend(w) - kernel_link_virt];
        uint32_t v = le32(field) + (uint32_t)delta;
        std::memcpy(field, &v, 4);
    }
    for (uint32_t w : list.fields64) {
        uint8_t* field = &memory[sign_extend(w) - kernel_link_virt];
        uint64_t v;
        std::memcpy(&v, field, 8);
        v += delta;
        std::memcpy(field, &v, 8);
    }
    return memory;
}

TEST_F(SamplePayload, RelocatedProbesNameTheirTargetsAtTheNewBase) {
    bytes data = decompress(*payload_);
    auto sym = kernel_symbols();
    const std::string targets[4] = {"probe_code_abs64", "probe_target_rodata", "probe_target_data",
                                    "probe_target_bss"};
    for (uint64_t delta : {uint64_t{0}, uint64_t{0x200000}, uint64_t{0x3de00000}}) {
        SCOPED_TRACE(delta);
        bytes memory = load_and_relocate(data, delta);
        auto at = [&](const std::string& name, uint64_t plus) { return &memory[sym[name] + plus - kernel_link_virt]; };
        for (int i = 0; i < 4; ++i) {
            uint64_t moved = sym[targets[i]] + delta;
            uint64_t v64;
            std::memcpy(&v64, at("reloc_probe_abs64", 8 * i), 8);
            EXPECT_EQ(v64, moved) << targets[i];
            EXPECT_EQ(sign_extend(le32(at("reloc_probe_abs32s", 4 * i))), moved) << targets[i];
            EXPECT_EQ(le32(at("reloc_probe_abs32", 4 * i)), (uint32_t)moved) << targets[i];
        }
        uint64_t imm64;
        std::memcpy(&imm64, at("probe_code_abs64", 2), 8);
        EXPECT_EQ(imm64, sym["probe_target_data"] + delta);
        EXPECT_EQ(sign_extend(le32(at("probe_code_abs32s", 3))), sym["probe_target_rodata"] + delta);
        EXPECT_EQ(le32(at("probe_code_abs32", 1)), (uint32_t)(sym["probe_target_bss"] + delta));
    }
}

TEST_F(SamplePayload, WordsDescribeTheKernelAndThePayload) {
    auto sym = kernel_symbols();
    bytes header = read_file(VARNU_SAMPLE_PAYLOAD_WORDS_H);
    std::string words(header.begin(), header.end());
    bytes data = decompress(*payload_);

    // The words the image links, from the packer's assembly file.
    EXPECT_EQ(compressed_len_word, payload_->size());
    EXPECT_EQ(expanded_size_word, data.size());
    EXPECT_EQ(kernel_min_span, sym["kernel_end"] - sym["kernel_start"]);
    EXPECT_EQ(reloc_limit_word, sym["bss_start"] - sym["kernel_start"]);
    EXPECT_TRUE(std::equal(payload_->begin(), payload_->end(), compressed_image));

    char line[128];
    std::snprintf(line, sizeof line, "#define VARNU_PAYLOAD_COMPRESSED_LEN 0x%08x\n", compressed_len_word);
    EXPECT_NE(words.find(line), std::string::npos) << words;
    std::snprintf(line, sizeof line, "#define VARNU_PAYLOAD_KERNEL_MIN_SPAN 0x%08llx\n",
                  (unsigned long long)kernel_min_span);
    EXPECT_NE(words.find(line), std::string::npos) << words;

    varnu::pack::kernel_layout layout = varnu::pack::analyse_kernel(*elf_);
    EXPECT_EQ(layout.entry_offset, sym["kernel_entry"] - sym["kernel_start"]);
    EXPECT_NE(layout.entry_offset, 0u);
}

// However little the data, the frame declares the image's full window: zstd
// would size the window to data it is given whole.
TEST(CompressFrame, AnySizeOfDataDeclaresTheFullWindow) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{40000}, size_t{131071}, size_t{131072}, size_t{3000000}}) {
        SCOPED_TRACE(size);
        bytes data(size);
        uint32_t x = 0x12345678;
        for (size_t i = 0; i < size; ++i) data[i] = (uint8_t)((x = x * 1103515245 + 12345) >> 24 & 0x0f);
        bytes frame = varnu::pack::compress_frame(data, 1);
        ASSERT_GT(frame.size(), 6u);
        EXPECT_EQ(frame[4], 0x04);
        EXPECT_EQ(frame[5], 0x88);
        EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
        bytes back(size + 1);
        size_t got = ZSTD_decompress(back.data(), back.size(), frame.data(), frame.size());
        ASSERT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
        back.resize(got);
        EXPECT_EQ(back, data);
    }
}

// --- damaged kernels --------------------------------------------------------

// Access to the parts of an ELF image for mutation.
struct elf_editor {
    bytes& b;
    Elf64_Ehdr& header() { return *reinterpret_cast<Elf64_Ehdr*>(b.data()); }
    Elf64_Phdr& phdr(int i) { return reinterpret_cast<Elf64_Phdr*>(b.data() + header().e_phoff)[i]; }
    Elf64_Shdr& shdr(int i) { return reinterpret_cast<Elf64_Shdr*>(b.data() + header().e_shoff)[i]; }
    Elf64_Shdr& section(const std::string& name) {
        const char* names = reinterpret_cast<const char*>(b.data() + shdr(header().e_shstrndx).sh_offset);
        for (int i = 0; i < header().e_shnum; ++i)
            if (name == names + shdr(i).sh_name) return shdr(i);
        ADD_FAILURE() << "no section " << name;
        return shdr(0);
    }
    std::vector<Elf64_Rela*> relas(const std::string& name) {
        Elf64_Shdr& s = section(name);
        std::vector<Elf64_Rela*> out;
        for (uint64_t at = 0; at < s.sh_size; at += sizeof(Elf64_Rela))
            out.push_back(reinterpret_cast<Elf64_Rela*>(b.data() + s.sh_offset + at));
        return out;
    }
    Elf64_Rela* first_rela(const std::string& section_name, uint32_t type) {
        for (Elf64_Rela* r : relas(section_name))
            if (ELF64_R_TYPE(r->r_info) == type) return r;
        ADD_FAILURE() << "no relocation of type " << type << " in " << section_name;
        static Elf64_Rela dummy;
        return &dummy;
    }
    Elf64_Sym& symbol_of(const Elf64_Rela* r) {
        return reinterpret_cast<Elf64_Sym*>(b.data() + section(".symtab").sh_offset)[ELF64_R_SYM(r->r_info)];
    }
    void set_type(Elf64_Rela* r, uint32_t type) { r->r_info = ELF64_R_INFO(ELF64_R_SYM(r->r_info), type); }
    size_t index_of(const std::string& name) { return &section(name) - &shdr(0); }
};

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", (unsigned long long)v);
    return text;
}

// Part of the error: fixed text, or text made from the damaged kernel where
// it names addresses or sizes of the sample kernel's own link, which move
// whenever its code changes.
struct expected_message {
    std::function<std::string(elf_editor&)> text;
    expected_message(const char* fixed) : text([fixed](elf_editor&) { return std::string(fixed); }) {}
    template <class made_from_kernel,
              class = std::enable_if_t<std::is_invocable_r_v<std::string, made_from_kernel, elf_editor&>>>
    expected_message(made_from_kernel made) : text(made) {}
};

struct bad_kernel_case {
    const char* name;
    std::function<void(elf_editor&)> damage;
    expected_message message;
    bool gapped = false;  // the sample kernel's gapped link, else the sample kernel
};

void PrintTo(const bad_kernel_case& c, std::ostream* out) { *out << c.name; }

class BadKernel : public SamplePayload, public ::testing::WithParamInterface<bad_kernel_case> {};

TEST_P(BadKernel, IsRejectedWithAClearMessage) {
    bytes elf = GetParam().gapped ? read_file(VARNU_SAMPLE_GAPPED_KERNEL_ELF) : *elf_;
    elf_editor e{elf};
    GetParam().damage(e);
    const std::string message = GetParam().message.text(e);
    try {
        varnu::pack::analyse_kernel(elf);
        FAIL() << "accepted";
    } catch (const varnu::pack::pack_error& error) {
        EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
}

const bad_kernel_case bad_kernel_cases[] = {
    {"WrongMagic", [](elf_editor& e) { e.b[1] = 'X'; }, "not an ELF file"},
    {"TooShort", [](elf_editor& e) { e.b.resize(10); }, "not an ELF file"},
    {"Class32", [](elf_editor& e) { e.b[EI_CLASS] = ELFCLASS32; }, "not an ELF64 file"},
    {"BigEndian", [](elf_editor& e) { e.b[EI_DATA] = ELFDATA2MSB; }, "not a little-endian"},
    {"NotX86_64", [](elf_editor& e) { e.header().e_machine = EM_386; }, "not an x86-64"},
    {"SharedObject", [](elf_editor& e) { e.header().e_type = ET_DYN; }, "not an executable"},
    {"ProgramHeadersCutOff", [](elf_editor& e) { e.b.resize(e.header().e_phoff + 60); }, "truncated ELF file"},
    {"SegmentAlignedTo4K", [](elf_editor& e) { e.phdr(1).p_align = 0x1000; }, "not a multiple of 2 MiB"},
    {"SegmentAlignedTo1M", [](elf_editor& e) { e.phdr(0).p_align = 0x100000; }, "not a multiple of 2 MiB"},
    {"LinkedAt32MiB",
     [](elf_editor& e) {
         e.phdr(0).p_paddr += 0x1000000;
         e.phdr(0).p_vaddr += 0x1000000;
     },
     "not linked at 16 MiB"},
    {"VirtualAndPhysicalApart",
     [](elf_editor& e) { e.phdr(1).p_vaddr += 0x200000; }, "are not 0xffffffff80000000 apart"},
    {"SegmentBeyondFile", [](elf_editor& e) { e.phdr(1).p_offset = e.b.size() - 8; }, "truncated ELF file"},
    {"MoveOverLaterSegment", [](elf_editor& e) { e.phdr(1).p_offset = 0x100; },
     "copied over the file bytes of segment 1"},
    {"VirtualEntryPoint", [](elf_editor& e) { e.header().e_entry += kernel_link_virt - kernel_link_phys; },
     "entry point"},
    // The code's bytes are in the file, but no segment loads them.
    {"EntryPointInBytesNoSegmentLoads", [](elf_editor& e) { e.phdr(0).p_filesz = 0; },
     [](elf_editor& e) { return "entry point " + hex(e.header().e_entry) + " lies in no segment's file bytes"; }},
    {"EntryPointInReadOnlyData",
     [](elf_editor& e) { e.header().e_entry = e.section(".rodata").sh_addr - (kernel_link_virt - kernel_link_phys); },
     "does not lie in the kernel's code"},
    {"NoSectionHeaders", [](elf_editor& e) { e.header().e_shnum = 0; }, "--emit-relocs"},
    {"NoRelocationRecords",
     [](elf_editor& e) {
         for (int i = 0; i < e.header().e_shnum; ++i)
             if (e.shdr(i).sh_type == SHT_RELA) e.shdr(i).sh_type = SHT_PROGBITS;
     },
     "--emit-relocs"},
    {"SixteenBitField", [](elf_editor& e) { e.set_type(e.first_rela(".rela.data", R_X86_64_64), R_X86_64_16); },
     "type 12 (R_X86_64_16) at 0xffffffff812"},
    {"GotRelocation",
     [](elf_editor& e) { e.set_type(e.first_rela(".rela.text", R_X86_64_PC32), R_X86_64_GOTPCRELX); },
     "R_X86_64_GOTPCRELX"},
    {"UnknownKind", [](elf_editor& e) { e.set_type(e.first_rela(".rela.data", R_X86_64_64), 200); },
     "cannot be expressed"},
    {"FieldInZeroInitialisedData",
     [](elf_editor& e) { e.first_rela(".rela.data", R_X86_64_64)->r_offset = e.section(".bss").sh_addr; },
     "lies outside the kernel"},
    {"FieldCrossingIntoZeroInitialisedData",
     [](elf_editor& e) { e.first_rela(".rela.data", R_X86_64_64)->r_offset = e.section(".bss").sh_addr - 4; },
     "lies outside the kernel"},
    {"FieldBelowTheKernel",
     [](elf_editor& e) { e.first_rela(".rela.data", R_X86_64_32S)->r_offset = kernel_link_virt - 4; },
     "lies outside the kernel"},
    {"FieldPatchedTwice",
     [](elf_editor& e) {
         auto relas = e.relas(".rela.data");
         relas[1]->r_offset = relas[0]->r_offset;
     },
     "two relocations"},
    // Fields that share bytes without starting together: the image would
    // shift the shared bytes twice.
    {"ThirtyTwoBitFieldInsideASixtyFourBitOne",
     [](elf_editor& e) {
         e.first_rela(".rela.data", R_X86_64_32S)->r_offset = e.first_rela(".rela.data", R_X86_64_64)->r_offset + 4;
     },
     [](elf_editor& e) {
         const uint64_t at = e.first_rela(".rela.data", R_X86_64_64)->r_offset;
         return "relocations patch overlapping fields: the 8-byte field at " + hex(at) + " and the 4-byte field at " +
                hex(at + 4) + "; the image would shift their shared bytes twice";
     }},
    {"SixtyFourBitFieldsTwoBytesApart",
     [](elf_editor& e) {
         auto relas = e.relas(".rela.data");
         relas[1]->r_offset = relas[0]->r_offset + 2;
     },
     [](elf_editor& e) {
         const uint64_t at = e.relas(".rela.data")[0]->r_offset;
         return "the 8-byte field at " + hex(at) + " and the 8-byte field at " + hex(at + 2);
     }},
    {"SixtyFourBitFieldOverTheEndOfAThirtyTwoBitOne",
     [](elf_editor& e) {
         e.first_rela(".rela.data", R_X86_64_64)->r_offset = e.first_rela(".rela.data", R_X86_64_32S)->r_offset + 2;
     },
     [](elf_editor& e) {
         const uint64_t at = e.first_rela(".rela.data", R_X86_64_32S)->r_offset;
         return "the 4-byte field at " + hex(at) + " and the 8-byte field at " + hex(at + 2);
     }},
    // Each record is read once: one relocation section a section, and those
    // that are read share no byte of the file.
    {"SecondRelocationSectionForOneSection",
     [](elf_editor& e) { e.section(".rela.debug_line").sh_info = e.section(".rela.data").sh_info; },
     [](elf_editor& e) {
         return "relocation sections .rela.data and .rela.debug_line (sections " +
                std::to_string(e.index_of(".rela.data")) + " and " + std::to_string(e.index_of(".rela.debug_line")) +
                ") both relocate .data: a section has one";
     }},
    {"RelocationSectionsShareRecords",
     [](elf_editor& e) {
         Elf64_Shdr& second = e.section(".rela.debug_line");
         second.sh_info = (uint32_t)e.index_of(".rodata");
         second.sh_offset = e.section(".rela.data").sh_offset + sizeof(Elf64_Rela);
         second.sh_size = 2 * sizeof(Elf64_Rela);
     },
     [](elf_editor& e) {
         return "relocation sections .rela.data and .rela.debug_line (sections " +
                std::to_string(e.index_of(".rela.data")) + " and " + std::to_string(e.index_of(".rela.debug_line")) +
                ") share records: file bytes 0x";
     }},
    // A relocation section names the section it patches, whatever its type.
    {"RelSectionNamingASectionBeyondTheTable",
     [](elf_editor& e) {
         e.section(".rela.debug_line").sh_type = SHT_REL;
         e.section(".rela.debug_line").sh_info = e.header().e_shnum;
     },
     "relocation section .rela.debug_line names no section"},
    {"RelSectionNamingSectionZero",
     [](elf_editor& e) {
         e.section(".rela.debug_line").sh_type = SHT_REL;
         e.section(".rela.debug_line").sh_info = 0;
     },
     "relocation section .rela.debug_line names no section"},
    {"RelaSectionNamingASectionBeyondTheTable",
     [](elf_editor& e) { e.section(".rela.debug_line").sh_info = e.header().e_shnum; },
     "relocation section .rela.debug_line names no section"},
    {"PcRelativeToFixedAddress",
     [](elf_editor& e) {
         Elf64_Rela* r = e.first_rela(".rela.text", R_X86_64_PLT32);
         e.symbol_of(r).st_shndx = SHN_ABS;
     },
     "refers to a fixed address"},
    {"AbsoluteSymbolInsideTheKernel",
     [](elf_editor& e) {
         Elf64_Rela* r = e.first_rela(".rela.data", R_X86_64_64);
         e.symbol_of(r).st_shndx = SHN_ABS;
     },
     "points into the kernel"},
    // Every program header's bytes go into the payload, whatever its type:
    // they are checked against the file before anything is sized from them.
    {"NoteBytesFarBeyondTheFile", [](elf_editor& e) { e.phdr(2).p_offset = 0x7fffffff00000000; },
     "truncated ELF file: program header 2 (type 0x4) names 0x24 bytes at offset 0x7fffffff00000000"},
    {"NoteBytesAtOneGiB", [](elf_editor& e) { e.phdr(2).p_offset = 0x40000000; },
     "truncated ELF file: program header 2 (type 0x4) names 0x24 bytes at offset 0x40000000"},
    {"ProgramHeadersOverTheElfHeader", [](elf_editor& e) { e.header().e_phoff = 8; },
     "program header table at offset 0x8 overlaps the ELF header"},
    {"MoreProgramHeadersThanTheImageTakes",
     [](elf_editor& e) { e.header().e_phnum = varnu::pack::max_program_headers + 1; },
     "3511 program headers: the image takes at most 3510"},
    {"SegmentsOverlapInMemory",
     [](elf_editor& e) {
         e.phdr(1).p_paddr = e.phdr(0).p_paddr + 0x1000;
         e.phdr(1).p_vaddr = e.phdr(0).p_vaddr + 0x1000;
     },
     [](elf_editor& e) {
         return "loadable segments overlap in memory: segment 0 at 0x1000000-" +
                hex(e.phdr(0).p_paddr + e.phdr(0).p_memsz) + " and segment 1 at 0x1001000-";
     }},
    {"ZeroInitialisedPartReachesTheNextSegment",
     [](elf_editor& e) { e.phdr(0).p_memsz = e.phdr(1).p_paddr - e.phdr(0).p_paddr + 1; },
     "loadable segments overlap in memory: segment 0 at 0x1000000-0x1200001 and segment 1 at 0x1200000-"},
    {"SpanBeyondTheMappingArea", [](elf_editor& e) { e.phdr(1).p_memsz = 0x46200010 - 0x200000; },
     "kernel span 0x46200010 does not fit the kernel mapping area: from 16 MiB into its 1 GiB, a kernel spans at "
     "most 0x3f000000 bytes"},
    {"SpanOneByteBeyondTheMappingArea",
     [](elf_editor& e) { e.phdr(1).p_memsz = kernel_link_phys + varnu::pack::max_kernel_span + 1 - e.phdr(1).p_paddr; },
     "kernel span 0x3f000001 does not fit"},
    {"PhysicalRangeWraps",
     [](elf_editor& e) {
         e.phdr(1).p_paddr = 0xffffffffffe00000;
         e.phdr(1).p_vaddr = 0xffffffffffe00000 + (kernel_link_virt - kernel_link_phys);
         e.phdr(1).p_memsz = 0x400000;
     },
     "loadable segment 1: physical range 0xffffffffffe00000 + 0x400000 wraps past the top of the address space"},
    {"VirtualRangeWraps", [](elf_editor& e) { e.phdr(1).p_memsz = 0x80000000; },
     "loadable segment 1: virtual range 0xffffffff81200000 + 0x80000000 wraps past the top of the address space"},
    // Fields the image would patch in bytes it never loaded.
    {"FieldBetweenSegments",
     [](elf_editor& e) { e.first_rela(".rela.data", R_X86_64_64)->r_offset = kernel_link_virt + 0x100000; },
     [](elf_editor& e) {
         return ".rela.data: the 8-byte field at 0xffffffff81100000 does not lie in a segment's file bytes (none from " +
                hex(e.phdr(0).p_filesz) + " to 0x200000 from the kernel's first byte)";
     }},
    {"FieldBetweenSegmentsNamedByAnUnnamedSection",
     [](elf_editor& e) {
         e.first_rela(".rela.data", R_X86_64_64)->r_offset = kernel_link_virt + 0x100000;
         e.section(".rela.data").sh_name = 0;
     },
     [](elf_editor& e) {
         // The name is gone: the one relocation section without one.
         size_t index = 0;
         while (e.shdr(index).sh_type != SHT_RELA || e.shdr(index).sh_name) ++index;
         return "section " + std::to_string(index) +
                ": the 8-byte field at 0xffffffff81100000 does not lie in a segment's file bytes";
     }},
    {"FieldCrossingOutOfTheLoadedBytes",
     [](elf_editor& e) {
         e.first_rela(".rela.data", R_X86_64_64)->r_offset = kernel_link_virt + e.phdr(0).p_filesz - 4;
     },
     [](elf_editor& e) {
         return ".rela.data: the 8-byte field at " + hex(kernel_link_virt + e.phdr(0).p_filesz - 4) +
                " does not lie in a segment's file bytes";
     }},
    // The gapped kernel's list lies in the gap below its data, inside its span.
    {"FieldOnTheRelocationList",
     [](elf_editor& e) {
         const uint64_t list = varnu::pack::analyse_kernel(e.b).list_offset;
         e.first_rela(".rela.data", R_X86_64_64)->r_offset = kernel_link_virt + list + 8;
     },
     "lies on the relocation list", true},
    {"RelocationSectionCutShort", [](elf_editor& e) { e.section(".rela.data").sh_size -= 8; },
     [](elf_editor& e) {
         return ".rela.data: " + hex(e.section(".rela.data").sh_size) + " bytes, not a whole number of 24-byte records";
     }},
    // A damaged name shows what it holds, and nothing that is not text.
    {"SectionNameThatIsNotText",
     [](elf_editor& e) {
         Elf64_Shdr& rela = e.section(".rela.data");
         rela.sh_size -= 8;
         e.b[e.shdr(e.header().e_shstrndx).sh_offset + rela.sh_name + 5] = 0x1b;
     },
     ".rela\\x1bdata: 0x130 bytes"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadKernel, ::testing::ValuesIn(bad_kernel_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SamplePayload, FieldsAgainstFixedSymbolsAndNonLoadedSectionsAreLeftOut) {
    bytes elf = *elf_;
    elf_editor e{elf};
    std::vector<uint32_t> before = varnu::pack::analyse_kernel(elf).fields64;
    // A pointer to an undefined weak symbol stays null wherever the kernel
    // runs; one to an absolute symbol outside the kernel keeps its value.
    Elf64_Rela* r = e.first_rela(".rela.data", R_X86_64_64);
    Elf64_Sym& sym = e.symbol_of(r);
    sym.st_shndx = SHN_UNDEF;
    sym.st_value = 0;
    r->r_addend = 0;
    std::vector<uint32_t> after = varnu::pack::analyse_kernel(elf).fields64;
    EXPECT_EQ(after.size(), before.size() - 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), (uint32_t)r->r_offset), 0);
    sym.st_shndx = SHN_ABS;
    sym.st_value = 0xfee00000;
    EXPECT_EQ(varnu::pack::analyse_kernel(elf).fields64, after);
}

// Relocation sections whose records meet in the file, one ending where the
// next begins, are each read once, as they are.
TEST_F(SamplePayload, RelocationSectionsThatMeetInTheFileAreEachRead) {
    bytes elf = *elf_;
    const std::vector<uint32_t> fields64 = varnu::pack::analyse_kernel(elf).fields64;
    // .rela.data's records, then two of .rodata's (which change nothing),
    // at the end of the file.
    uint64_t data_offset, data_size, rodata;
    {
        elf_editor e{elf};
        data_offset = e.section(".rela.data").sh_offset;
        data_size = e.section(".rela.data").sh_size;
        rodata = e.index_of(".rodata");
    }
    const uint64_t copy = elf.size();
    const bytes records(elf.begin() + data_offset, elf.begin() + data_offset + data_size);
    elf.insert(elf.end(), records.begin(), records.end());
    elf.resize(elf.size() + 2 * sizeof(Elf64_Rela), 0);  // R_X86_64_NONE
    elf_editor e{elf};
    e.section(".rela.data").sh_offset = copy;
    Elf64_Shdr& second = e.section(".rela.debug_line");
    second.sh_info = (uint32_t)rodata;
    second.sh_offset = copy + data_size;
    second.sh_size = 2 * sizeof(Elf64_Rela);
    EXPECT_EQ(varnu::pack::analyse_kernel(elf).fields64, fields64);
}

// The kernel may reach the very end of the kernel mapping area, not a byte
// beyond (the refusal is a row of the table above).
TEST_F(SamplePayload, SpanReachingTheEndOfTheMappingAreaPacks) {
    bytes elf = *elf_;
    elf_editor e{elf};
    e.phdr(1).p_memsz = kernel_link_phys + varnu::pack::max_kernel_span - e.phdr(1).p_paddr;
    EXPECT_EQ(varnu::pack::analyse_kernel(elf).min_span, 0x3f000000u);
}

// The image's buffer holds the uncompressed data as well as the span: a
// relocation list pushed past a run of segments must end inside the kernel
// mapping area too. The run: pieces of the file's bytes placed one after
// another from the end of the data's memory.
TEST_F(SamplePayload, RelocationListMustEndInsideTheMappingArea) {
    const varnu::pack::kernel_layout plain = varnu::pack::analyse_kernel(*elf_);
    const uint64_t list_bytes = 4 * (2 + plain.fields64.size() + plain.fields32.size());
    auto with_segments_up_to = [&](uint64_t end) {
        bytes elf = *elf_;
        std::vector<Elf64_Phdr> phdrs = program_headers(elf);
        const uint64_t start = phdrs[1].p_paddr + phdrs[1].p_memsz - kernel_link_phys, piece = 0x200000;
        EXPECT_GE(elf.size(), start + piece);
        std::vector<Elf64_Phdr> run;
        for (uint64_t at = start; at < end; at += piece) {
            Elf64_Phdr ph{};
            ph.p_type = PT_LOAD;
            ph.p_flags = PF_R;
            ph.p_offset = start;  // the lowest piece stays where it is
            ph.p_paddr = kernel_link_phys + at;
            ph.p_vaddr = kernel_link_virt + at;
            ph.p_filesz = ph.p_memsz = std::min(piece, end - at);
            ph.p_align = 0x200000;
            run.push_back(ph);
        }
        // Highest first: each lands clear of the bytes the later ones read.
        phdrs.insert(phdrs.end(), run.rbegin(), run.rend());
        elf_editor e{elf};
        e.header().e_phoff = elf.size();
        e.header().e_phnum = (uint16_t)phdrs.size();
        const uint8_t* table = reinterpret_cast<const uint8_t*>(phdrs.data());
        elf.insert(elf.end(), table, table + phdrs.size() * sizeof(Elf64_Phdr));
        return elf;
    };
    const uint64_t fits = varnu::pack::max_kernel_span - list_bytes;
    varnu::pack::kernel_layout layout = varnu::pack::analyse_kernel(with_segments_up_to(fits));
    EXPECT_EQ(layout.list_offset, fits) << "the list pushed past the run";
    EXPECT_EQ(layout.min_span, fits);
    try {
        varnu::pack::analyse_kernel(with_segments_up_to(fits + 4));
        ADD_FAILURE() << "accepted";
    } catch (const varnu::pack::pack_error& error) {
        char message[128];
        std::snprintf(message, sizeof message,
                      "uncompressed payload of 0x%llx bytes does not fit the kernel mapping area",
                      (unsigned long long)varnu::pack::max_kernel_span + 4);
        EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
}

TEST_F(SamplePayload, KernelWithoutAbsoluteFieldsEndsInTwoZeroWords) {
    bytes elf = *elf_;
    elf_editor e{elf};
    for (const char* name : {".rela.text", ".rela.data"})
        for (Elf64_Rela* r : e.relas(name))
            if (ELF64_R_TYPE(r->r_info) == R_X86_64_64 || ELF64_R_TYPE(r->r_info) == R_X86_64_32 ||
                ELF64_R_TYPE(r->r_info) == R_X86_64_32S)
                e.set_type(r, R_X86_64_NONE);
    varnu::pack::packed_payload packed = varnu::pack::pack_kernel(elf, 1);
    EXPECT_TRUE(packed.layout.fields32.empty());
    EXPECT_TRUE(packed.layout.fields64.empty());
    const size_t elf_end = word_aligned(expect_boot_elf(elf, packed.expanded));
    ASSERT_EQ(packed.expanded.size(), elf_end + 8);
    EXPECT_EQ(le32(&packed.expanded[elf_end]), 0u);
    EXPECT_EQ(le32(&packed.expanded[elf_end + 4]), 0u);
    EXPECT_EQ(packed.words.expanded_size, elf_end + 8);
    EXPECT_EQ(le32(&packed.payload[packed.payload.size() - 4]), elf_end + 8);
}

// The image moves the segments before it reads the relocation list that
// follows the ELF file: a segment may move anywhere, upwards past the list
// too. Where one would land on the list, zeros before the list put it past
// that segment's destination.
TEST_F(SamplePayload, SegmentMovingOntoTheRelocationListPushesTheListPastIt) {
    bytes plain_data = varnu::pack::pack_kernel(*elf_, 1).expanded;
    const uint64_t list_start = word_aligned(expect_boot_elf(*elf_, plain_data));
    const uint64_t list_end = plain_data.size();
    uint64_t data_size = 0;
    {
        bytes copy = *elf_;
        data_size = elf_editor{copy}.phdr(1).p_filesz;
    }
    ASSERT_GT(data_size, 4u);
    struct row {
        const char* what;
        uint64_t dest;  // the data segment's destination, from the kernel's first byte
        bool moves_list;
    };
    const row rows[] = {
        {"ends where the list begins", list_start - data_size, false},
        {"covers the list's first byte", list_start - data_size + 1, true},
        {"covers the whole list", list_start - 4, true},
        {"starts on the list's last byte", list_end - 1, true},
        {"starts right after the list", list_end, false},
        {"far above the data", 0x1000000, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bytes elf = *elf_;
        elf_editor e{elf};
        // The data's fields move with it.
        const uint64_t moved = kernel_link_phys + r.dest - e.phdr(1).p_paddr;
        for (Elf64_Rela* f : e.relas(".rela.data")) f->r_offset += moved;
        e.phdr(1).p_paddr = kernel_link_phys + r.dest;
        e.phdr(1).p_vaddr = kernel_link_virt + r.dest;
        varnu::pack::packed_payload packed = varnu::pack::pack_kernel(elf, 1);
        read_back list = read_list_backwards(packed.expanded);
        EXPECT_EQ(list.list_start, r.moves_list ? word_aligned(r.dest + data_size) : list_start);
        EXPECT_EQ(word_aligned(expect_boot_elf(elf, packed.expanded)), list_start)
            << "zeros between the ELF file and the list";
        // Loaded as the image loads it, the data segment arrives whole and
        // the list is still there to read.
        bytes memory = packed.expanded;
        memory.resize(std::max<uint64_t>(memory.size(), r.dest + data_size));
        for (const Elf64_Phdr& ph : program_headers(elf))
            if (ph.p_type == PT_LOAD)
                std::memmove(&memory[ph.p_paddr - kernel_link_phys], &memory[ph.p_offset], ph.p_filesz);
        EXPECT_TRUE(std::equal(memory.begin() + r.dest, memory.begin() + r.dest + data_size,
                               elf.begin() + e.phdr(1).p_offset));
        EXPECT_TRUE(std::equal(memory.begin() + list.list_start, memory.begin() + packed.expanded.size(),
                               packed.expanded.begin() + list.list_start));
    }
}

// Pushed, the list goes to the first place past the segment in its way, not
// past every segment: a segment far above adds nothing to the payload.
TEST_F(SamplePayload, PushedListStopsAtTheFirstPlaceThatHoldsIt) {
    const uint64_t list_start = varnu::pack::analyse_kernel(*elf_).list_offset;
    bytes elf = *elf_;
    std::vector<Elf64_Phdr> phdrs = program_headers(elf);
    const uint64_t dest = list_start - 4, moved = kernel_link_phys + dest - phdrs[1].p_paddr;
    {
        elf_editor e{elf};
        for (Elf64_Rela* f : e.relas(".rela.data")) f->r_offset += moved;
    }
    phdrs[1].p_paddr += moved;
    phdrs[1].p_vaddr += moved;
    Elf64_Phdr far = phdrs[1];
    far.p_offset = 0x300000;  // zeros between the sample's segments in the file
    far.p_filesz = far.p_memsz = 0x1000;
    far.p_paddr = kernel_link_phys + 0x20000000;
    far.p_vaddr = kernel_link_virt + 0x20000000;
    phdrs.push_back(far);
    elf_editor e{elf};
    e.header().e_phoff = elf.size();
    e.header().e_phnum = (uint16_t)phdrs.size();
    const uint8_t* table = reinterpret_cast<const uint8_t*>(phdrs.data());
    elf.insert(elf.end(), table, table + phdrs.size() * sizeof(Elf64_Phdr));
    varnu::pack::packed_payload packed = varnu::pack::pack_kernel(elf, 1);
    EXPECT_EQ(packed.layout.list_offset, word_aligned(dest + phdrs[1].p_filesz));
    EXPECT_LT(packed.expanded.size(), 0x1000000u);
}

// --- code ranges of linked kernels -------------------------------------------

// The sample kernel's code is its .text; the read-only data after it in the
// same segment stays out beyond the page they share.
TEST_F(SamplePayload, CodeRangeIsTheTextSection) {
    bytes elf = *elf_;
    elf_editor e{elf};
    const Elf64_Shdr& text = e.section(".text");
    ASSERT_EQ(text.sh_addr, kernel_link_virt);
    EXPECT_EQ(kernel_rx_head_bytes, (text.sh_size + 0xfff) & ~0xfffull);
    EXPECT_EQ(kernel_rx_tail_offset, 0u);
    EXPECT_EQ(kernel_rx_tail_bytes, 0u);
    EXPECT_EQ(varnu::pack::analyse_kernel(elf).rx_head_bytes, kernel_rx_head_bytes);
}

using varnu::fixture::at;
using varnu::fixture::sec;

struct code_layout_case {
    const char* name;
    varnu::fixture::linked_layout layout;
    uint32_t head, tail_offset, tail_bytes;  // expected, when accepted
    const char* refusal;                     // part of the message, or null
    // Part of each warning, in the order: code outside the ranges, writable
    // bytes in the head's pages, in the tail's, writable code.
    std::vector<std::string> warnings;
};

void PrintTo(const code_layout_case& c, std::ostream* out) { *out << c.name; }

class CodeLayout : public ::testing::TestWithParam<code_layout_case> {
protected:
    static void SetUpTestSuite() { dir = varnu::fixture::make_linked_kernel_dir(::testing::TempDir()); }
    static void TearDownTestSuite() { varnu::fixture::remove_linked_kernel_dir(dir); }
    static std::string dir;
};
std::string CodeLayout::dir;

TEST_P(CodeLayout, RangesCoverTheEarlyCodeAndWarnOfWhatFirmwareDoesToTheRest) {
    const code_layout_case& c = GetParam();
    std::string error;
    bytes elf = varnu::fixture::link_kernel(dir, c.name, c.layout, &error);
    ASSERT_FALSE(elf.empty()) << error;
    try {
        varnu::pack::kernel_layout layout = varnu::pack::analyse_kernel(elf);
        ASSERT_EQ(c.refusal, nullptr) << "accepted";
        EXPECT_EQ(layout.rx_head_bytes, c.head);
        EXPECT_EQ(layout.rx_tail_offset, c.tail_offset);
        EXPECT_EQ(layout.rx_tail_bytes, c.tail_bytes);
        std::string all;
        for (const std::string& w : layout.warnings) all += w + "\n";
        ASSERT_EQ(layout.warnings.size(), c.warnings.size()) << all;
        for (size_t i = 0; i < c.warnings.size(); ++i) {
            EXPECT_NE(layout.warnings[i].find(c.warnings[i]), std::string::npos) << layout.warnings[i];
            EXPECT_NE(layout.warnings[i].find("until the kernel installs its own page tables"), std::string::npos);
        }
    } catch (const varnu::pack::pack_error& error) {
        ASSERT_NE(c.refusal, nullptr) << error.what();
        EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
    }
}

// Code sections first and second at the kernel's first byte and at 4 MiB,
// .text.third (with padding, when given) at 8 MiB, each run followed by data.
varnu::fixture::linked_layout three_runs_of_code(const std::string& first, const std::string& second,
                                                 const std::string& third_padding) {
    return {"text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); late PT_LOAD FLAGS(5); more PT_LOAD FLAGS(6);"
            " third PT_LOAD FLAGS(5); bss PT_LOAD FLAGS(6);",
            sec(first.c_str(), ("*(" + first + ")").c_str(), "text") + at(0x200000) +
                sec(".data", "*(.data)", "data") + at(0x400000) +
                sec(second.c_str(), ("*(" + second + ")").c_str(), "late") + at(0x600000) +
                sec(".data.late", "*(.data.late)", "more") + at(0x800000) +
                sec(".text.third", ("*(.text.third)" + third_padding).c_str(), "third") + at(0xa00000) +
                sec(".bss", "*(.bss)", "bss")};
}

const char* const not_executable = "lie outside the two code ranges: UEFI firmware that enforces the ranges leaves "
                                   "them not executable";
const code_layout_case code_layout_cases[] = {
    {"CodeOnlyInTheFirstSegment",
     {"text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6);",
      sec(".text", "*(.text)", "text") + sec(".rodata", "*(.rodata)", "text") + at(0x200000) +
          sec(".data", "*(.data .data.late)", "data") + sec(".bss", "*(.bss)", "data")},
     0x2000, 0, 0, nullptr, {}},
    {"CodeInALaterSegmentAfterData", varnu::fixture::code_after_data(), 0x2000, 0x400000, 0x1000, nullptr, {}},
    {"NothingWritableBetweenTwoRunsOfCode",
     {"text PT_LOAD FLAGS(5); ro PT_LOAD FLAGS(4); late PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6);",
      sec(".text", "*(.text)", "text") + at(0x200000) + sec(".rodata", "*(.rodata)", "ro") + at(0x400000) +
          sec(".text.late", "*(.text.late)", "late") + at(0x600000) +
          sec(".data", "*(.data .data.late)", "data") + sec(".bss", "*(.bss)", "data")},
     0x2000, 0x400000, 0x1000, nullptr, {}},
    // The third run stays out of both ranges.
    {"WritableDataBetweenThreeRunsOfCode", three_runs_of_code(".text", ".text.late", ""), 0x2000, 0x400000, 0x1000,
     nullptr, {std::string("executable sections .text.third ") + not_executable}},
    // With the entry point in the head, the tail takes the largest other
    // run, not the first.
    {"LargestLaterRunInTheTail", three_runs_of_code(".text", ".text.late", " . += 0x3000;"), 0x2000, 0x800000,
     0x4000, nullptr, {std::string("executable sections .text.late ") + not_executable}},
    // Without it, the tail takes the run that holds it, however small.
    {"EntryPointOutsideTheHead", three_runs_of_code(".text.late", ".text", " . += 0x3000;"), 0x1000, 0x400000,
     0x2000, nullptr, {std::string("executable sections .text.third ") + not_executable}},
    // Code and data in one segment, sharing a page: the head covers it.
    {"WritableExecutableSegment",
     {"all PT_LOAD FLAGS(7);",
      sec(".text", "*(.text)", "all") + sec(".data", "*(.data .data.late)", "all") + sec(".bss", "*(.bss)", "all")},
     0x2000, 0, 0, nullptr,
     {"the head code range 0x0-0x2000 also holds writable sections .data, .bss: UEFI firmware that enforces the ranges "
      "makes their bytes there read-only"}},
    {"WritableExecutableSegmentWithDataInPagesOfItsOwn", varnu::fixture::writable_executable_segment(), 0x2000, 0, 0,
     nullptr, {}},
    {"WritableExecutableSection",
     {"text PT_LOAD FLAGS(5); all PT_LOAD FLAGS(7);",
      sec(".text", "*(.text)", "text") + at(0x200000) + sec(".rwx_code", "*(.rwx_code)", "all") +
          sec(".data", "*(.data)", "all") + sec(".bss", "*(.bss)", "all")},
     0x2000, 0x200000, 0x1000, nullptr,
     {"the tail code range 0x200000-0x201000 also holds writable sections .rwx_code, .data, .bss:",
      "sections .rwx_code are writable and executable: UEFI firmware that enforces the code ranges makes them "
      "read-only inside a range and not executable outside one"}},
    {"CodeNotAtTheFirstByte", varnu::fixture::code_not_at_the_first_byte(), 0, 0x200000, 0x2000, nullptr, {}},
    {"CodeAfterReadOnlyDataInOneSegment",
     {"text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6);",
      sec(".rodata", "*(.rodata)", "text") + ". = ALIGN(0x1000);\n" + sec(".text", "*(.text)", "text") +
          at(0x200000) + sec(".data", "*(.data .data.late)", "data") + sec(".bss", "*(.bss)", "data")},
     0, 0x1000, 0x2000, nullptr, {}},
    {"DataBeforeTheCode",
     {"data PT_LOAD FLAGS(6); text PT_LOAD FLAGS(5); bss PT_LOAD FLAGS(6);",
      sec(".data", "*(.data .data.late)", "data") + at(0x200000) + sec(".text", "*(.text)", "text") +
          at(0x400000) + sec(".bss", "*(.bss)", "bss")},
     0, 0x200000, 0x2000, nullptr, {}},
    // Init code, init data from the page where it ends, two small code
    // sections and the zero-initialised data in one segment.
    {"InitSegment", varnu::fixture::init_segment(false), 0x2000, 0x400000, 0x1000, nullptr,
     {std::string("executable sections .text.third, .text.fourth ") + not_executable,
      "the tail code range 0x400000-0x401000 also holds writable sections .init.data:"}},
    {"InitSegmentWithInitDataInPagesOfItsOwn", varnu::fixture::init_segment(true), 0x2000, 0x400000, 0x1000,
     nullptr, {std::string("executable sections .text.third, .text.fourth ") + not_executable}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CodeLayout, ::testing::ValuesIn(code_layout_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class LinkedKernel : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir = varnu::fixture::make_linked_kernel_dir(::testing::TempDir()); }
    static void TearDownTestSuite() { varnu::fixture::remove_linked_kernel_dir(dir); }
    static bytes link(const char* name, const varnu::fixture::linked_layout& layout) {
        std::string error;
        bytes elf = varnu::fixture::link_kernel(dir, name, layout, &error);
        EXPECT_FALSE(elf.empty()) << error;
        return elf;
    }
    static std::string dir;
};
std::string LinkedKernel::dir;

// The zero-initialised data that the relocation limit marks begins after the
// last file-backed byte: a zero-initialised section with data after it lies
// inside the area, and the fields in that data are patched.
TEST_F(LinkedKernel, RelocationAreaEndsAtTheLastFileBackedByte) {
    bytes elf = link("zero_before_data", varnu::fixture::zero_initialised_before_data());
    ASSERT_FALSE(elf.empty());
    elf_editor e{elf};
    const Elf64_Shdr& bss = e.section(".bss");
    const Elf64_Shdr& data = e.section(".data");
    ASSERT_LT(bss.sh_addr, data.sh_addr) << "the layout under test";
    varnu::pack::kernel_layout layout = varnu::pack::analyse_kernel(elf);
    EXPECT_EQ(layout.reloc_limit, data.sh_addr + data.sh_size - kernel_link_virt);
    EXPECT_EQ(std::count(layout.fields64.begin(), layout.fields64.end(), (uint32_t)data.sh_addr), 1)
        << "the pointer at the start of the data";

    // Zero-initialised data last ends the area where it begins.
    bytes last = link("zero_last", varnu::fixture::code_after_data());
    ASSERT_FALSE(last.empty());
    elf_editor l{last};
    EXPECT_EQ(varnu::pack::analyse_kernel(last).reloc_limit,
              l.section(".data.late").sh_addr + l.section(".data.late").sh_size - kernel_link_virt);
}

TEST(PackPayloadCommand, ReportsBadInputOnStderrWithAnExitCode) {
    std::string tool = VARNU_PACK_PAYLOAD_TOOL;
    std::string out = ::testing::TempDir() + "packer_test_out." + std::to_string(getpid()) + ".bin";
    command_output not_elf = run_command(tool + " --kernel " VARNU_SAMPLE_PAYLOAD " --payload " + out);
    EXPECT_EQ(not_elf.status, 1);
    EXPECT_NE(not_elf.text.find("not an ELF file"), std::string::npos) << not_elf.text;
    EXPECT_NE(not_elf.text.find(VARNU_SAMPLE_PAYLOAD), std::string::npos) << "names the file";
    EXPECT_FALSE(std::ifstream(out).good()) << "no output for bad input";

    // A kernel it cannot read: the documented status and the system's reason.
    command_output missing = run_command(tool + " --kernel /nonexistent/kernel.elf --payload " + out);
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.text.find("cannot read /nonexistent/kernel.elf: No such file or directory"), std::string::npos)
        << missing.text;
    command_output directory = run_command(tool + " --kernel " + ::testing::TempDir() + " --payload " + out);
    EXPECT_EQ(directory.status, 2) << directory.text;
    EXPECT_NE(directory.text.find(": Is a directory"), std::string::npos) << directory.text;
    EXPECT_EQ(directory.text.find("terminate"), std::string::npos) << directory.text;
    command_output usage = run_command(tool + " --payload " + out);
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.text.find("usage"), std::string::npos);

    command_output good = run_command(tool + " --level 3 --kernel " VARNU_SAMPLE_KERNEL_ELF " --payload " + out);
    EXPECT_EQ(good.status, 0) << good.text;
    EXPECT_EQ(read_file(out), varnu::pack::pack_kernel(read_file(VARNU_SAMPLE_KERNEL_ELF), 3).payload);
    EXPECT_EQ(good.text.find("warning"), std::string::npos) << good.text;

    // A refused kernel takes with it what an earlier one left: the outputs
    // and the files named for removal, such as the image built from them.
    std::string image = out + ".img", words = out + ".h";
    std::ofstream(image) << "an earlier kernel's image";
    std::ofstream(words) << "an earlier kernel's words";
    command_output refused = run_command(tool + " --kernel " VARNU_SAMPLE_PAYLOAD " --payload " + out +
                                         " --words-header " + words + " --remove-on-failure " + image);
    EXPECT_EQ(refused.status, 1) << refused.text;
    for (const std::string& stale : {out, words, image}) EXPECT_FALSE(std::ifstream(stale).good()) << stale;
    std::remove(out.c_str());
}

// Command lines it cannot follow and kernel files it does not read through:
// each a line on stderr and its status, before it waits on a pipe, reads a
// device or a file of the system's that never ends, allocates for a file
// larger than it takes or walks records more than once.
TEST(PackPayloadCommand, RefusesWhatIsNotANumberOrARegularFileOrBounded) {
    const std::string tool = VARNU_PACK_PAYLOAD_TOOL;
    const std::string stem = ::testing::TempDir() + "packer_test_cli." + std::to_string(getpid());
    const std::string out = stem + ".bin", fifo = stem + ".fifo", large = stem + ".large.elf",
                      sections = stem + ".sections.elf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Sparse: one byte more than the packer reads.
    std::ofstream(large).close();
    ASSERT_EQ(truncate(large.c_str(), (off_t)varnu::pack::max_kernel_file + 1), 0) << std::strerror(errno);
    // 2,000 more relocation sections for .data, all over one region of
    // 43,690 records: read for each of them, 87 million records.
    {
        bytes elf = read_file(VARNU_SAMPLE_KERNEL_ELF);
        elf_editor e{elf};
        Elf64_Shdr extra = e.section(".rela.data");
        const Elf64_Rela record = *e.first_rela(".rela.data", R_X86_64_64);
        std::vector<Elf64_Shdr> table(&e.shdr(0), &e.shdr(0) + e.header().e_shnum);
        extra.sh_offset = elf.size();
        extra.sh_size = 43690 * sizeof record;
        elf.resize(extra.sh_offset + extra.sh_size);
        for (uint64_t at = extra.sh_offset; at < elf.size(); at += sizeof record)
            std::memcpy(&elf[at], &record, sizeof record);
        table.insert(table.end(), 2000, extra);
        elf_editor grown{elf};
        grown.header().e_shoff = elf.size();
        grown.header().e_shnum = (uint16_t)table.size();
        elf.insert(elf.end(), reinterpret_cast<const uint8_t*>(table.data()),
                   reinterpret_cast<const uint8_t*>(table.data() + table.size()));
        std::ofstream(sections, std::ios::binary).write(reinterpret_cast<const char*>(elf.data()), (std::streamsize)elf.size());
    }
    const std::string kernel = std::string(" --kernel ") + VARNU_SAMPLE_KERNEL_ELF;
    struct row {
        std::string arguments, message;
        int status;
        bool whole;  // the message is the whole output, else how it begins
    };
    const row rows[] = {
        {"--level abc" + kernel + " --payload " + out, "pack_payload: --level abc: not a number\n", 2, false},
        {"--level 3x" + kernel + " --payload " + out, "pack_payload: --level 3x: not a number\n", 2, false},
        {"--level ''" + kernel + " --payload " + out, "pack_payload: --level : not a number\n", 2, false},
        {"--level 99" + kernel + " --payload " + out, "pack_payload: --level 99: zstd's levels run from ", 2, false},
        {"--kernel " + fifo + " --payload " + out, "pack_payload: cannot read " + fifo + ": not a regular file\n", 2,
         true},
        {"--kernel /dev/zero --payload " + out, "pack_payload: cannot read /dev/zero: not a regular file\n", 2, true},
        {"--level 1" + kernel + " --payload " + stem + ".none/out.bin",
         "pack_payload: cannot write " + stem + ".none/out.bin: No such file or directory\n", 2, true},
        // Size 0, and entries for the whole address space.
        {"--kernel /proc/self/pagemap --payload " + out,
         "pack_payload: cannot read /proc/self/pagemap: it yields more bytes than its size (0)\n", 2, true},
        {"--kernel " + large + " --payload " + out,
         "pack_payload: " + large + ": a kernel file of 4294967297 bytes: the packer reads at most 4 GiB (4294967296 "
         "bytes), four times the kernel mapping area\n",
         1, true},
        {"--kernel " + sections + " --payload " + out,
         "pack_payload: " + sections + ": relocation sections .rela.data and .rela.data (sections 6 and 26) both "
         "relocate .data: a section has one\n",
         1, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.arguments);
        command_output o = run_command("timeout 20 " + tool + " " + r.arguments);
        EXPECT_EQ(o.status, r.status) << o.text;
        if (r.whole)
            EXPECT_EQ(o.text, r.message);
        else
            EXPECT_EQ(o.text.rfind(r.message, 0), 0u) << o.text;
        EXPECT_FALSE(std::ifstream(out).good());
    }
    for (const std::string& made : {fifo, large, sections}) std::remove(made.c_str());
}

// The tools' reader takes a file of up to its limit whole and refuses one
// byte more, naming the size and the limit; a small limit stands for the
// packer's 4 GiB and the image writer's bound.
TEST(RegularFile, ReadWholeUpToTheLimitRefusedPastIt) {
    const std::string stem = ::testing::TempDir() + "packer_test_limit." + std::to_string(getpid());
    struct row {
        uint64_t limit;
        size_t size;
        bool refused;
    };
    const row rows[] = {
        {16, 15, false}, {16, 16, false}, {16, 17, true}, {0, 0, false}, {0, 1, true},
    };
    for (size_t i = 0; i < std::size(rows); i++) {
        const row& r = rows[i];
        SCOPED_TRACE(testing::Message() << r.size << " bytes, limit " << r.limit);
        const std::string path = stem + "." + std::to_string(i) + ".bin";
        bytes content(r.size);
        for (size_t at = 0; at < r.size; at++) content[at] = (uint8_t)(0xa1 + at);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                    (std::streamsize)content.size());
        try {
            bytes got = varnu::tools::read_regular_file(path, r.limit);
            EXPECT_FALSE(r.refused) << "read " << got.size() << " bytes";
            EXPECT_EQ(got, content);
        } catch (const varnu::tools::oversized_file& e) {
            EXPECT_TRUE(r.refused) << e.what();
            EXPECT_EQ(e.size, r.size);
            EXPECT_EQ(e.limit, r.limit);
            EXPECT_EQ(std::string(e.what()),
                      path + ": " + std::to_string(r.size) + " bytes, more than " + std::to_string(r.limit));
        }
        std::remove(path.c_str());
    }
}

// A failure that is not a refusal (here an output it cannot write, after
// the payload was written) leaves nothing of an earlier kernel either.
TEST(PackPayloadCommand, EveryFailureRemovesTheOutputs) {
    const std::string stem = ::testing::TempDir() + "packer_test_fail." + std::to_string(getpid());
    const std::string out = stem + ".bin", words = stem + ".h", image = stem + ".img";
    for (const std::string& earlier : {out, words, image}) std::ofstream(earlier) << "an earlier kernel's";
    command_output r = run_command(std::string(VARNU_PACK_PAYLOAD_TOOL) + " --level 1 --kernel " +
                                   VARNU_SAMPLE_KERNEL_ELF + " --payload " + out + " --words-header " + words +
                                   " --asm " + stem + ".none/out.S --remove-on-failure " + image);
    EXPECT_EQ(r.status, 2) << r.text;
    EXPECT_NE(r.text.find("cannot write " + stem + ".none/out.S: No such file or directory"), std::string::npos)
        << r.text;
    for (const std::string& stale : {out, words, image}) EXPECT_FALSE(std::ifstream(stale).good()) << stale;
}

// A kernel that packs with warnings: each on stderr, the status still 0.
TEST(PackPayloadCommand, PrintsWarningsAndPacks) {
    std::string out = ::testing::TempDir() + "packer_test_init." + std::to_string(getpid()) + ".bin";
    command_output r = run_command(std::string(VARNU_PACK_PAYLOAD_TOOL) + " --level 1 --kernel " +
                                   VARNU_SAMPLE_INIT_KERNEL_ELF + " --payload " + out);
    EXPECT_EQ(r.status, 0) << r.text;
    const std::string prefix = std::string("pack_payload: ") + VARNU_SAMPLE_INIT_KERNEL_ELF + ": warning: ";
    EXPECT_NE(r.text.find(prefix + "executable sections .exit.text, .late.text lie outside the two code ranges"),
              std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find(prefix + "the tail code range"), std::string::npos) << r.text;
    EXPECT_TRUE(std::ifstream(out).good());
    std::remove(out.c_str());
}

}  // namespace
