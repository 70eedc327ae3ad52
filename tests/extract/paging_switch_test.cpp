#include "extract/paging_switch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "confidential/guest_support.h"
#include "extract/ident_map.h"
#include "extract/paging_words.h"
#include "fakes/fake_machine.h"
#include "fakes/sim_memory.h"
#include "runtime/boot_page.h"

using namespace varnu;
using fake::the_machine;

namespace {

constexpr uint64_t CR0_PE = 1ull << 0, CR0_PG = 1ull << 31;
constexpr uint64_t CR4_PAE = 1ull << 5, CR4_LA57 = 1ull << 12;
constexpr uint32_t MSR_EFER = 0xc0000080;
constexpr uint64_t EFER_LME = 1ull << 8, EFER_LMA = 1ull << 10;
constexpr uint32_t LEAF7_ECX_LA57 = 1u << 16;

uint16_t read16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
uint32_t read32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void write16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

void reset_switch_state() {
    the_machine().reset();
    la57_active = 0;
    top_index_shift = 39;
    pml4_entries_used = 1;
    pte_addr_bits = 0xfffffffffffffull;
    cc_encrypt_mask = 0;
    active_loader_page = nullptr;
    paging_switch_area = 0;
}

// A machine in long mode as the 64-bit entry leaves it: conventional memory
// (with the BIOS data area) full of a pattern, a PC-like e820 map, a command
// line, the loader's tables and the page that receives the final top-level
// table. 4-level paging unless a test says otherwise.
struct switch_machine {
    static constexpr uint64_t cmdline_pa = 0x200000;
    static constexpr uint64_t pml4_pa = 0x3000000;
    static constexpr uint64_t pml5_pa = 0x3001000;
    static constexpr uint64_t final_pa = 0x5815000;

    fake::phys_window low{0, 0xa0000};
    fake::phys_window cmdline_mem{cmdline_pa, 0x1000};
    fake::phys_window loader_tables{pml4_pa, 0x2000};
    fake::phys_window final_mem{final_pa, 0x1000, 0xee};
    std::unique_ptr<loader_info_page> page_mem = std::make_unique<loader_info_page>();

    switch_machine() {
        reset_switch_state();
        for (size_t i = 0; i < low.size(); i++) low.host()[i] = (uint8_t)(i * 13 + (i >> 9) + 1);
        set_bios_words(639, 0x9fc0);
        page().e820_count = 4;
        page().e820_range_array[0] = {0, 0x9fc00, E820_USABLE};
        page().e820_range_array[1] = {0x9fc00, 0x400, E820_RESERVED};
        page().e820_range_array[2] = {0xf0000, 0x10000, E820_RESERVED};
        page().e820_range_array[3] = {0x100000, 0x7ee0000, E820_USABLE};
        set_cmdline("console=ttyS0");

        for (int i = 0; i < 512; i++) pml4()[i] = i < 3 ? (0x4000000 + 0x1000 * i) | 0x63 : 0;
        pml5()[0] = pml4_pa | 0x63;
        pml5()[3] = 0x4100000 | 0x63;  // dropped by a switch to 4-level paging

        auto& m = the_machine();
        m.cr0 = CR0_PE | CR0_PG;
        m.cr3 = pml4_pa;
        m.cr4 = CR4_PAE;
        m.msrs[MSR_EFER] = EFER_LME | EFER_LMA;
        set_cpu(0x1f, true);
    }

    loader_info_page& page() { return *page_mem; }
    uint64_t* pml4() { return reinterpret_cast<uint64_t*>(loader_tables.at(pml4_pa)); }
    uint64_t* pml5() { return reinterpret_cast<uint64_t*>(loader_tables.at(pml5_pa)); }
    uint64_t* final_table() { return reinterpret_cast<uint64_t*>(final_mem.host()); }

    void set_bios_words(uint16_t base_kib, uint16_t ebda_segment) {
        write16(low.at(0x413), base_kib);
        write16(low.at(0x40e), ebda_segment);
    }
    // nullptr: the page has no command line.
    void set_cmdline(const char* text) {
        if (!text) {
            page().hdr.cmdline_addr_lo = 0;
            page().cmdline_addr_hi = 0;
            return;
        }
        std::memset(cmdline_mem.host(), 0, cmdline_mem.size());
        std::strcpy(reinterpret_cast<char*>(cmdline_mem.host()), text);
        page().hdr.cmdline_addr_lo = (uint32_t)cmdline_pa;
        page().cmdline_addr_hi = 0;
    }
    void set_cpu(uint32_t max_leaf, bool la57) {
        the_machine().set_cpuid(0, {max_leaf, 0x756e6547, 0x6c65746e, 0x49656e69});
        the_machine().set_cpuid(7, {0, 0, la57 ? LEAF7_ECX_LA57 | 0x4 : 0x4, 0});
    }
    void run_in_5_level() {
        the_machine().cr4 |= CR4_LA57;
        the_machine().cr3 = pml5_pa;
    }
    void run() { switch_paging_depth(&page(), final_pa); }
};

void expect_paging_words(bool five_level) {
    EXPECT_EQ(la57_active, five_level ? 1u : 0u);
    EXPECT_EQ(top_index_shift, five_level ? 48u : 39u);
    EXPECT_EQ(pml4_entries_used, five_level ? 512u : 1u);
}

}  // namespace

// The code block is copied and patched by offsets that the Parts using it
// rely on; these are its assembled bytes.
TEST(PagingSwitchCode, LayoutOfTheAssembledBlock) {
    const uint8_t* c = paging_switch_code;
    // Entry: six pushes, then the far return into the 32-bit part.
    const uint8_t pushes[] = {0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x55, 0x53};
    EXPECT_EQ(std::memcmp(c, pushes, sizeof pushes), 0);
    EXPECT_EQ(c[0x11], 0x6a) << "push imm8 of the 32-bit selector";
    EXPECT_EQ(c[0x12], PAGING_SWITCH_CS32);
    ASSERT_EQ(std::memcmp(c + 0x13, "\x48\x8d\x05", 3), 0) << "lea rax, [rip + disp32]";
    EXPECT_EQ(0x1a + (int32_t)read32(c + 0x16), PAGING_SWITCH_PART32) << "the far return's target";
    EXPECT_EQ(std::memcmp(c + 0x1b, "\x48\xcb", 2), 0) << "lretq just before the return sequence";
    // Return sequence: the pops in reverse order and ret, ending the 64-bit part.
    const uint8_t pops[] = {0x5b, 0x5d, 0x41, 0x5c, 0x41, 0x5d, 0x41, 0x5e, 0x41, 0x5f, 0xc3};
    EXPECT_EQ(std::memcmp(c + PAGING_SWITCH_PART32 - sizeof pops, pops, sizeof pops), 0);
    // 32-bit part: starts by reading CR0 and ends in the far jump to 64-bit code.
    EXPECT_EQ(std::memcmp(c + PAGING_SWITCH_PART32, "\x0f\x20\xc0", 3), 0);
    EXPECT_EQ(c[0x5f], 0xea) << "jmp ptr16:32";
    EXPECT_EQ(read32(c + 0x60), 0x1du) << "target: the return sequence, relative until patched";
    EXPECT_EQ(read16(c + 0x64), PAGING_SWITCH_CS64);
    EXPECT_EQ(read16(c + 0x66), 0x60) << "patch offset";
    for (int i = 0x68; i < 0xa0; i++) EXPECT_EQ(c[i], 0) << "byte " << i;
    EXPECT_EQ(PAGING_SWITCH_SIZE, 0xa0);
}

TEST(PagingSwitchCode, DescriptorTable) {
    const uint8_t expected[32] = {
        0, 0, 0, 0, 0, 0, 0, 0,                          // null
        0xff, 0xff, 0, 0, 0, 0x9b, 0xcf, 0,              // 0x08: flat 32-bit code
        0xff, 0xff, 0, 0, 0, 0x9b, 0xaf, 0,              // 0x10: flat 64-bit code
        0, 0, 0, 0, 0, 0, 0, 0,
    };
    EXPECT_EQ(std::memcmp(paging_switch_gdt, expected, sizeof expected), 0);
    EXPECT_EQ(sizeof(paging_switch_gdt), 32u);
}

// Whether 5-level paging is wanted, and whether the depth then changes.
TEST(PagingSwitch, DecisionTable) {
    struct row {
        const char* name;
        const char* cmdline;  // nullptr: none
        uint32_t max_leaf;
        bool cpu_la57;
        bool now_5_level;
        bool want_5_level;
        bool cpu_asked;
    };
    const row rows[] = {
        {"no command line", nullptr, 0x1f, true, false, true, true},
        {"empty command line", "", 0x1f, true, false, true, true},
        {"other options", "quiet console=ttyS0", 0x1f, true, false, true, true},
        {"no5lvl", "quiet no5lvl", 0x1f, true, false, false, false},
        {"no5lvl, loader in 5-level", "no5lvl", 0x1f, true, true, false, false},
        {"no5lvl only as part of a word", "xno5lvl no5lvlx no5lvl=1", 0x1f, true, false, true, true},
        {"leaf 7 beyond the highest leaf", nullptr, 6, true, false, false, true},
        {"leaf 7 without LA57", nullptr, 7, false, false, false, true},
        {"already 5-level", "quiet", 0x1f, true, true, true, true},
        {"already 4-level, no LA57", "quiet", 0xd, false, false, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        switch_machine m;
        m.set_cmdline(r.cmdline);
        m.set_cpu(r.max_leaf, r.cpu_la57);
        if (r.now_5_level) m.run_in_5_level();
        const uint64_t cr3_before = the_machine().cr3;
        m.run();

        expect_paging_words(r.want_5_level);
        bool switched = r.want_5_level != r.now_5_level;
        EXPECT_EQ(the_machine().paging_switch_calls.size(), switched ? 1u : 0u);
        EXPECT_EQ((the_machine().cr4 & CR4_LA57) != 0, r.want_5_level);
        EXPECT_EQ(the_machine().cr3, switched ? switch_machine::final_pa : cr3_before);
        EXPECT_EQ(!the_machine().cpuid_calls.empty(), r.cpu_asked);
        for (auto [leaf, subleaf] : the_machine().cpuid_calls)
            EXPECT_TRUE(leaf == 0 || (leaf == 7 && subleaf == 0 && r.max_leaf > 6)) << "leaf " << leaf;
        EXPECT_EQ(active_loader_page, &m.page());
    }
}

TEST(PagingSwitch, AtTheWantedDepthOnlyTheWordsChange) {
    switch_machine m;
    m.run_in_5_level();
    const std::vector<uint8_t> low_before(m.low.host(), m.low.host() + m.low.size());
    const std::vector<uint8_t> final_before(m.final_mem.host(), m.final_mem.host() + 0x1000);
    m.run();
    expect_paging_words(true);
    EXPECT_TRUE(the_machine().cr_writes.empty());
    EXPECT_TRUE(the_machine().msr_writes.empty());
    EXPECT_EQ(paging_switch_area, 0u);
    EXPECT_EQ(std::memcmp(m.low.host(), low_before.data(), low_before.size()), 0);
    EXPECT_EQ(std::memcmp(m.final_mem.host(), final_before.data(), 0x1000), 0);
}

// What the copied code finds when it is called.
struct switch_snapshot {
    uint64_t code = 0, top = 0;
    std::vector<uint8_t> area;  // the 8 KiB as the code sees them
    std::vector<uint8_t> saved;
};

TEST(PagingSwitch, To5LevelMakesThePml4TheOnlyEntryOfANewPml5) {
    switch_machine m;
    const std::vector<uint8_t> low_before(m.low.host(), m.low.host() + m.low.size());
    switch_snapshot s;
    the_machine().on_paging_switch = [&](uint64_t code, uint64_t top) {
        s.code = code;
        s.top = top;
        s.area.assign(m.low.at(0x9d000), m.low.at(0x9f000));
        s.saved.assign(paging_switch_save, paging_switch_save + paging_switch_area_size);
    };
    m.run();

    // Usable [0, 0x9fc00), limit 0x9f000 from 639 KiB of base memory.
    EXPECT_EQ(paging_switch_area, 0x9d000u);
    ASSERT_EQ(the_machine().paging_switch_calls.size(), 1u);
    EXPECT_EQ(s.code, 0x9e000u);
    EXPECT_EQ(s.top, 0x9d000u);

    // Page 0: the new PML5.
    auto* top = reinterpret_cast<const uint64_t*>(s.area.data());
    EXPECT_EQ(top[0], switch_machine::pml4_pa | 0x67);
    for (int i = 1; i < 512; i++) ASSERT_EQ(top[i], 0u) << "entry " << i;
    // Page 1: the code, its far jump aimed at the copy's return sequence,
    // then zeros.
    const uint8_t* code = s.area.data() + 0x1000;
    EXPECT_EQ(std::memcmp(code, paging_switch_code, 0x60), 0);
    EXPECT_EQ(read32(code + 0x60), 0x9e000u + 0x1d);
    EXPECT_EQ(std::memcmp(code + 0x64, paging_switch_code + 0x64, 0xa0 - 0x64), 0);
    for (size_t i = 0xa0; i < 0x1000; i++) ASSERT_EQ(code[i], 0) << "byte " << i;
    // The area's own bytes wait in the save buffer.
    EXPECT_EQ(std::memcmp(s.saved.data(), low_before.data() + 0x9d000, 0x2000), 0);

    // Afterwards the final page is the live top-level table with exactly one
    // entry, and conventional memory is as it was, byte for byte.
    EXPECT_EQ(m.final_table()[0], switch_machine::pml4_pa | 0x67);
    for (int i = 1; i < 512; i++) ASSERT_EQ(m.final_table()[i], 0u) << "entry " << i;
    EXPECT_EQ(the_machine().cr3, switch_machine::final_pa);
    ASSERT_FALSE(the_machine().cr_writes.empty());
    EXPECT_EQ(the_machine().cr_writes.back(), (std::pair<int, uint64_t>{3, switch_machine::final_pa}));
    EXPECT_TRUE(the_machine().cr4 & CR4_LA57);
    EXPECT_TRUE(the_machine().msr_writes.empty()) << "long mode was enabled already";
    EXPECT_EQ(std::memcmp(m.low.host(), low_before.data(), low_before.size()), 0);
    expect_paging_words(true);
}

TEST(PagingSwitch, To4LevelCopiesThePml4OfTheFirstPml5Entry) {
    switch_machine m;
    m.run_in_5_level();
    m.set_cmdline("no5lvl");
    for (int i = 0; i < 512; i++) m.pml4()[i] = 0x4000000 + i * 0x1000 + 0x63;
    const std::vector<uint64_t> pml4(m.pml4(), m.pml4() + 512);
    const std::vector<uint8_t> low_before(m.low.host(), m.low.host() + m.low.size());
    std::vector<uint8_t> table_at_call;
    the_machine().on_paging_switch = [&](uint64_t, uint64_t top) {
        table_at_call.assign(m.low.at(top), m.low.at(top) + 0x1000);
    };
    m.run();

    ASSERT_EQ(the_machine().paging_switch_calls.size(), 1u);
    EXPECT_EQ(std::memcmp(table_at_call.data(), pml4.data(), 0x1000), 0);
    EXPECT_EQ(std::memcmp(m.final_table(), pml4.data(), 0x1000), 0);
    EXPECT_EQ(the_machine().cr3, switch_machine::final_pa);
    EXPECT_FALSE(the_machine().cr4 & CR4_LA57);
    EXPECT_EQ(std::memcmp(m.low.host(), low_before.data(), low_before.size()), 0);
    expect_paging_words(false);
}

// Flags and the encryption bit in CR3 and in the PML5 entry are not part of
// a table's address. Decoy tables where an unmasked address would lead make
// a wrong walk visible.
TEST(PagingSwitch, TableAddressesDropFlagsAndTheEncryptionBit) {
    constexpr uint64_t C_BIT = 1ull << 47;
    {
        SCOPED_TRACE("to 5-level");
        switch_machine m;
        cc_encrypt_mask = C_BIT;
        the_machine().cr3 = switch_machine::pml4_pa | C_BIT | 0x18;
        m.run();
        EXPECT_EQ(m.final_table()[0], switch_machine::pml4_pa | 0x67);
    }
    {
        SCOPED_TRACE("to 4-level");
        switch_machine m;
        fake::phys_window decoy{switch_machine::pml4_pa | C_BIT, 0x1000, 0xdd};
        cc_encrypt_mask = C_BIT;
        m.run_in_5_level();
        the_machine().cr3 = switch_machine::pml5_pa | C_BIT | 0x8;
        m.pml5()[0] = switch_machine::pml4_pa | C_BIT | 0x63;
        m.set_cmdline("no5lvl");
        m.run();
        EXPECT_EQ(std::memcmp(m.final_table(), m.pml4(), 0x1000), 0);
    }
}

// A stale page is sanitised before anything reads it: the command line's
// stale high half would otherwise hide "no5lvl".
TEST(PagingSwitch, SanitisesAStalePageFirst) {
    switch_machine m;
    m.set_cmdline("no5lvl");
    m.page().cmdline_addr_hi = 0xdead;
    m.page().rsdp_location = 0x12345678;
    m.page().stale_fields_marker = 0xff;
    m.run();
    EXPECT_EQ(m.page().stale_fields_marker, 0);
    EXPECT_EQ(m.page().cmdline_addr_hi, 0u);
    EXPECT_EQ(m.page().rsdp_location, 0u);
    EXPECT_EQ(m.page().e820_count, 4);
    EXPECT_TRUE(the_machine().cpuid_calls.empty()) << "no5lvl was found";
    expect_paging_words(false);

    // A page that is not marked keeps its stale fields.
    switch_machine clean;
    clean.page().rsdp_location = 0x12345678;
    clean.run();
    EXPECT_EQ(clean.page().rsdp_location, 0x12345678u);
}

TEST(PagingSwitch, LowAreaLimit) {
    struct row {
        const char* name;
        uint32_t tag;
        uint16_t base_kib, ebda_segment;
        uint64_t limit;
    };
    const row rows[] = {
        {"64-bit UEFI firmware ignores the BIOS data area", FIRMWARE_TAG_EL64, 300, 0x3000, 0x9f000},
        {"32-bit UEFI firmware too", FIRMWARE_TAG_EL32, 300, 0x3000, 0x9f000},
        {"another tag is no firmware", 0x35364c45, 300, 0, 300 * 1024},
        {"base memory 0", 0, 0, 0, 0x9f000},
        {"639 KiB, EBDA at 0x9fc00", 0, 639, 0x9fc0, 0x9f000},
        {"636 KiB, EBDA at 0x9e800", 0, 636, 0x9e80, 0x9e000},
        {"512 KiB, no EBDA", 0, 512, 0, 0x80000},
        {"128 KiB is believed", 0, 128, 0, 0x20000},
        {"127 KiB is not", 0, 127, 0, 0x9f000},
        {"601 KiB rounds down", 0, 601, 0, 0x96000},
        {"EBDA at 0x20000 is not above the floor", 0, 600, 0x2000, 600 * 1024},
        {"EBDA just above the floor", 0, 600, 0x2001, 0x20000},
        {"EBDA at the base", 0, 600, 600 * 64, 600 * 1024},
        {"EBDA above the base", 0, 500, 0x9fc0, 500 * 1024},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        switch_machine m;
        m.page().efi_handoff.firmware_tag = r.tag;
        m.set_bios_words(r.base_kib, r.ebda_segment);
        EXPECT_EQ(paging_switch_low_limit(&m.page()), r.limit);
    }
}

TEST(PagingSwitch, AreaFromTheE820Map) {
    struct row {
        const char* name;
        std::vector<e820_range> map;
        uint64_t limit;
        uint64_t area;
    };
    const uint64_t wraps = 0 - 0x40000ull;  // 0x50000 + this ends at 0x10000 modulo 2^64
    const std::vector<row> rows = {
        {"usable [0, 0x9fc00)", {{0, 0x9fc00, E820_USABLE}}, 0x9f000, 0x9d000},
        {"an entry too small", {{0x9e000, 0x1000, E820_USABLE}}, 0x9f000, 0x9d000},
        {"exactly 8 KiB", {{0x50000, 0x2000, E820_USABLE}}, 0x9f000, 0x50000},
        {"empty map", {}, 0x9e000, 0x9c000},
        {"the last fitting entry wins",
         {{0x1000, 0xf000, E820_USABLE}, {0x20000, 0x10000, E820_USABLE}}, 0x9f000, 0x2e000},
        {"only usable entries count",
         {{0x1000, 0xf000, E820_USABLE}, {0x20000, 0x10000, E820_ACPI}}, 0x9f000, 0xe000},
        {"entries from the limit on are skipped",
         {{0x1000, 0xf000, E820_USABLE}, {0x9f000, 0x1000, E820_USABLE}}, 0x9f000, 0xe000},
        {"the end rounds down to 4 KiB", {{0x10000, 0x8800, E820_USABLE}}, 0x9f000, 0x16000},
        {"the end stops at the limit", {{0x80000, 0x100000, E820_USABLE}}, 0x9e000, 0x9c000},
        {"an entry ending below 8 KiB ends the walk",
         {{0x10000, 0x10000, E820_USABLE}, {0, 0x1000, E820_USABLE}}, 0x9f000, 0x9d000},
        {"a size that wraps reaches the limit",
         {{0x10000, 0x10000, E820_USABLE}, {0x50000, wraps, E820_USABLE}}, 0x9f000, 0x9d000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto page = std::make_unique<loader_info_page>();
        page->e820_count = (uint8_t)r.map.size();
        for (size_t i = 0; i < r.map.size(); i++) page->e820_range_array[i] = r.map[i];
        EXPECT_EQ(paging_switch_choose_area(page.get(), r.limit), r.area);
    }
}

// The count is a byte from the loader; the page has room for 128 entries.
// Bytes after the array look like a usable entry to a reader that goes on.
TEST(PagingSwitch, E820CountAbove128IsClamped) {
    for (uint8_t count : {129, 200, 255}) {
        SCOPED_TRACE(count);
        auto page = std::make_unique<loader_info_page>();  // exactly 4096 bytes: reads past it are caught
        page->e820_count = count;
        page->e820_range_array[127] = {0x10000, 0x10000, E820_USABLE};
        const e820_range beyond = {0x40000, 0x10000, E820_USABLE};
        std::memcpy(page->reserved_cd0, &beyond, sizeof beyond);
        std::memcpy(page->edd_records, &beyond, sizeof beyond);
        EXPECT_EQ(paging_switch_choose_area(page.get(), 0x9f000), 0x1e000u);
    }
}

// The whole switch with a map whose usable low memory ends early and an
// EBDA that lowers the limit: the table and code land where the map says.
TEST(PagingSwitch, UsesTheChosenAreaEndToEnd) {
    switch_machine m;
    m.set_bios_words(636, 0x9e80);  // limit 0x9e000
    m.page().e820_range_array[0] = {0x1000, 0x8f000, E820_USABLE};  // ends at 0x90000
    const std::vector<uint8_t> low_before(m.low.host(), m.low.host() + m.low.size());
    uint64_t top_at_call = 0;
    uint64_t pml5_entry = 0;
    the_machine().on_paging_switch = [&](uint64_t, uint64_t top) {
        top_at_call = top;
        std::memcpy(&pml5_entry, m.low.at(top), 8);
    };
    m.run();
    EXPECT_EQ(paging_switch_area, 0x8e000u);
    EXPECT_EQ(top_at_call, 0x8e000u);
    EXPECT_EQ(the_machine().paging_switch_calls.at(0).first, 0x8f000u);
    EXPECT_EQ(pml5_entry, switch_machine::pml4_pa | 0x67);
    EXPECT_EQ(std::memcmp(m.low.host(), low_before.data(), low_before.size()), 0);
}
