// Memory acceptance and the decompressor's side of the unaccepted-memory
// bitmap.
#include "cc_fixture.h"
#include "confidential/mem_accept.h"

namespace cc_test {
namespace {

using namespace varnu;

// The fake machine returns these registers for leaf 0x21, which makes the guest count as a TDX
// guest (tdx_guest_flag becomes 1 below).
constexpr hw::cpuid_regs tdx_leaf = {0, 0x65746e49, 0x20202020, 0x5844546c};
constexpr uint64_t M1 = 0x100000, M2 = 0x200000, M16 = 0x1000000;

// Console output goes to the 80x25 fake screen, where tests look for the halt messages. The screen
// also holds the loader page that table_lookup fills in.
struct acceptance : cc_test_base {
    std::unique_ptr<fake::text_screen> screen;
    void SetUp() override {
        cc_test_base::SetUp();
        screen = std::make_unique<fake::text_screen>(80, 25);
    }
    // Leaf 0x80000000 reports 0x8000001f as its top, so a probe of leaf 0x8000001f is in range.
    void snp_guest() {
        machine().set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
        machine().set_cpuid(0x8000001f, {0x1000b, 0x80000000 | 51, 0, 0});
        machine().msrs[MSR_SEV_STATUS] = 0x7;
    }
    // Counts probes of one leaf, to show that the platform check runs only once.
    size_t cpuid_calls_of(uint32_t leaf) {
        size_t n = 0;
        for (auto& c : machine().cpuid_calls) n += c.first == leaf;
        return n;
    }
};

// Leaf 0x21 is asked once, and the cached answer covers the second call. Each 2 MiB range becomes
// a single TDX call, and the SNP leaf is never read.
TEST_F(acceptance, TdxGuestAsksTheModuleAndNeverSnp) {
    machine().set_cpuid(0x21, tdx_leaf);
    snp_guest();  // would answer, but must not be asked
    accept_phys_range(0, M2);
    accept_phys_range(M2, 2 * M2);
    EXPECT_EQ(hv().tdcalls.size(), 2u);
    EXPECT_EQ(cpuid_calls_of(0x21), 1u) << "the platform is probed once";
    EXPECT_EQ(cpuid_calls_of(0x8000001f), 0u);
    EXPECT_TRUE(hv().pvalidates.empty());
    EXPECT_EQ(tdx_guest_flag, 1);
}

// Any nonzero TDX call result halts the guest with a console message.
TEST_F(acceptance, TdxFailureStops) {
    machine().set_cpuid(0x21, tdx_leaf);
    hv().tdcall_answer = [](uint64_t, hw::tdcall_regs&) { return uint64_t(1); };
    EXPECT_THROW(accept_phys_range(0, 0x1000), fake::halted);
    EXPECT_NE(screen->all().find("TDX: Failed to accept memory"), std::string::npos) << screen->all();
}

// Every 4 KiB page first gets a page-state change to private by frame number (M1 >> 12 = 0x100),
// then a pvalidate at its address. The second call does not probe leaf 0x21 again.
TEST_F(acceptance, SnpGuestValidatesEveryPage) {
    snp_guest();
    accept_phys_range(M1, M1 + 0x2000);
    EXPECT_EQ(hv().events, (std::vector<std::string>{"psc 0x100 private", "pvalidate 0x100000 1",
                                                     "psc 0x101 private", "pvalidate 0x101000 1"}));
    accept_phys_range(M1, M1 + 0x1000);
    EXPECT_EQ(cpuid_calls_of(0x21), 1u);
}

// No CPUID leaf identifies the platform, so the call halts instead of returning.
TEST_F(acceptance, UnknownPlatformStops) {
    EXPECT_THROW(accept_phys_range(0, 0x1000), fake::halted);
    EXPECT_NE(screen->all().find("Cannot accept memory: unknown platform"), std::string::npos) << screen->all();
}

// A table with base 16 MiB, unit 2 MiB and a bitmap of `bytes` bytes, in a
// heap block that ends with the bitmap's last byte, as a firmware table
// may: AddressSanitizer sees any access past it. `first_bits` fills the
// bitmap's first (up to) 8 bytes.
struct bitmap_table {
    std::vector<uint8_t> block;
    unaccepted_memory_table* t;
    std::unique_ptr<fake::host_mapping> lent;  // where the firmware's table lies
    bitmap_table(uint64_t bytes, uint64_t first_bits, uint32_t unit = M2, uint64_t base = M16)
        : block(sizeof(unaccepted_memory_table) + bytes) {
        // The block is sized to the header plus exactly the bitmap, with the spare capacity
        // dropped, so any read past the last byte leaves the allocation.
        block.shrink_to_fit();
        lent = std::make_unique<fake::host_mapping>(block.data(), block.size());
        t = reinterpret_cast<unaccepted_memory_table*>(block.data());
        t->version = 1;
        t->unit_size = unit;
        t->phys_base = base;
        t->bitmap_size = bytes;
        // On little-endian x86, bit u of first_bits lands on unit u, matching bit() below.
        std::memcpy(t->bitmap, &first_bits, bytes < 8 ? bytes : 8);
    }
    uint64_t address() const { return lent->address(); }
    uint64_t bytes() const { return t->bitmap_size; }
    uint8_t* bitmap() { return t->bitmap; }
    bool bit(uint64_t u) const { return t->bitmap[u / 8] >> (u % 8) & 1; }
    // The bitmap's first (up to) 8 bytes.
    uint64_t bits() const {
        uint64_t v = 0;
        std::memcpy(&v, t->bitmap, bytes() < 8 ? bytes() : 8);
        return v;
    }
};

// A TDX guest is used so that every acceptance leaves a TDX call that runs() can decode.
struct span : acceptance {
    std::vector<std::pair<uint64_t, uint64_t>> accepted;
    void SetUp() override {
        acceptance::SetUp();
        machine().set_cpuid(0x21, tdx_leaf);
    }
    // The ranges the TDX module was asked for, merged into calls of
    // accept_phys_range (each call starts a new run).
    std::vector<std::pair<uint64_t, uint64_t>> runs() {
        std::vector<std::pair<uint64_t, uint64_t>> r;
        for (auto& [leaf, regs] : hv().tdcalls) {
            uint64_t a = regs.rcx & ~0xfffull;
            // The low three bits of rcx give the page level: 2 means 1 GiB, 1 means 2 MiB,
            // anything else 4 KiB. Two 2 MiB calls at M16 and M16 + M2 therefore merge into the
            // run {M16, M16 + 4 MiB}.
            uint64_t size = (regs.rcx & 7) == 2 ? 0x40000000 : (regs.rcx & 7) == 1 ? M2 : 0x1000;
            if (!r.empty() && r.back().second == a)
                r.back().second += size;
            else
                r.push_back({a, a + size});
        }
        return r;
    }
};

// With no table installed, nothing is accepted and the platform is not even probed.
TEST_F(span, NoTableNoWork) {
    accept_unaccepted_span(M16, M16);
    EXPECT_TRUE(hv().tdcalls.empty());
    EXPECT_TRUE(machine().cpuid_calls.empty());
}

// Example, "starting below the base": the span runs from 1 MiB to 20 MiB, so it meets units 0 and
// 1 (16 to 20 MiB) but not unit 2. Those two units are accepted and bit 2 remains, giving 0x4. In
// "clipped to a bitmap of 3 bytes", units 1 to 23 are taken and bit 0 stays set.
TEST_F(span, Cases) {
    using ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    struct {
        const char* what;
        uint64_t bitmap_bytes, bits, start, size;
        ranges expected;
        uint64_t bits_after;
    } cases[] = {
        {"inside units are taken whole", 8, 0x7, 17 * M1, 4 * M1, {{M16, M16 + 6 * M1}}, 0},
        {"runs with a gap", 8, 0xb, M16, 8 * M1, {{M16, M16 + 2 * M2}, {M16 + 3 * M2, M16 + 4 * M2}}, 0},
        {"wholly below the base", 8, 0xff, 0, M16 - 1, {}, 0xff},
        {"ending at the base", 8, 0xff, M1, M16 - M1, {}, 0xff},
        {"starting below the base", 8, 0x7, M1, M16 + 3 * M1, {{M16, M16 + 2 * M2}}, 0x4},
        {"only the span's units", 8, 0xff, M16 + 2 * M2, M2, {{M16 + 2 * M2, M16 + 3 * M2}}, 0xfb},
        {"clipped to the bitmap", 1, 0xff, M16, 64 * M2, {{M16, M16 + 8 * M2}}, 0},
        {"clipped to a bitmap of 3 bytes", 3, 0xffffff, M16 + M2, 64 * M2, {{M16 + M2, M16 + 24 * M2}}, 0x1},
        {"nothing set", 8, 0, M16, 64 * M2, {}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        hv().reset();
        bitmap_table table(c.bitmap_bytes, c.bits);
        // The global points straight at the host copy, so the test can read the bits it clears.
        unaccepted_memory_table_addr = table.t;
        accept_unaccepted_span(c.start, c.size);
        EXPECT_EQ(runs(), c.expected);
        EXPECT_EQ(table.bits(), c.bits_after);
        // The bits were cleared in the first pass, so the same span finds nothing left to accept.
        hv().reset();
        accept_unaccepted_span(c.start, c.size);
        EXPECT_TRUE(hv().tdcalls.empty()) << "a second pass finds nothing";
    }
}

// A bitmap that does not end on a whole 64-bit word (a firmware table of
// 25 bytes: three words and one byte): runs in the last byte and across
// into it are accepted and cleared to the last bit, and nothing past the
// table is read or written.
TEST_F(span, BitmapEndingInsideAWord) {
    using ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    using bytes = std::vector<std::pair<uint64_t, uint8_t>>;
    // Converts unit indices to addresses: unit a starts at M16 + a * 2 MiB.
    auto units = [](uint64_t a, uint64_t b) { return std::pair<uint64_t, uint64_t>{M16 + a * M2, M16 + b * M2}; };
    auto bitmap = [](uint8_t fill, const bytes& except) {
        std::vector<uint8_t> b(25, fill);
        for (auto [i, v] : except) b[i] = v;
        return b;
    };
    struct {
        const char* what;
        std::vector<uint8_t> before;
        uint64_t first_unit, unit_count;
        ranges expected;
        std::vector<uint8_t> after;
    } cases[] = {
        {"all set, the whole span", bitmap(0xff, {}), 0, 400, {units(0, 200)}, bitmap(0, {})},
        {"a run across the last word into the byte", bitmap(0xff, {}), 188, 8, {units(188, 196)},
         bitmap(0xff, {{23, 0x0f}, {24, 0xf0}})},
        {"the last unit alone", bitmap(0xff, {}), 199, 1, {units(199, 200)}, bitmap(0xff, {{24, 0x7f}})},
        {"only bits of the last byte", bitmap(0, {{24, 0x81}}), 0, 400, {units(192, 193), units(199, 200)},
         bitmap(0, {})},
        {"one unit either side of the word's end", bitmap(0, {{23, 0x80}, {24, 0x01}}), 0, 400, {units(191, 193)},
         bitmap(0, {})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        hv().reset();
        // 25 bytes, so the heap block ends exactly at bitmap byte 24.
        bitmap_table table(25, 0);
        std::memcpy(table.bitmap(), c.before.data(), 25);
        unaccepted_memory_table_addr = table.t;
        accept_unaccepted_span(M16 + c.first_unit * M2, c.unit_count * M2);
        EXPECT_EQ(runs(), c.expected);
        EXPECT_EQ(std::vector<uint8_t>(table.bitmap(), table.bitmap() + 25), c.after);
    }
}

TEST_F(span, UnitSizeFromTheTable) {
    // The unit is 4 MiB and the base 4 GiB, with units 1 and 2 set. A 1 MiB span at base + 5 MiB
    // lies in unit 1 (4 to 8 MiB), so only that unit is accepted and bit 2 remains, giving 0x4.
    bitmap_table table(8, 0x6, 0x400000, 0x100000000);
    unaccepted_memory_table_addr = table.t;
    accept_unaccepted_span(0x100000000 + 0x500000, 0x100000);
    EXPECT_EQ(runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{0x100400000, 0x100800000}}));
    EXPECT_EQ(table.bits(), 0x4u);
}

// A table may claim a bitmap whose reach in bytes (bits times unit size) does
// not fit in 64 bits; the span is then clipped by nothing but itself. Only
// the bytes the span needs exist behind the claim.
TEST_F(span, BitmapReachBeyond64Bits) {
    struct {
        const char* what;
        uint64_t claimed_bytes;
        uint32_t unit;
    } cases[] = {
        {"2^43 bits of 2 MiB", 1ull << 40, M2},
        {"2^61 bits of 4 KiB, the bit count itself wraps", 1ull << 58, 0x1000},
        {"bit count wraps to 0", 1ull << 61, M2},
        {"the largest claim", ~0ull, 0x80000000},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        hv().reset();
        // Units 0 and 2 are set, so a three-unit span must give two separate runs and read only
        // the first bitmap byte.
        bitmap_table table(8, 0x5, c.unit);
        // The claim is raised after construction, so the constructor has copied only the 8 real
        // bytes.
        table.t->bitmap_size = c.claimed_bytes;
        unaccepted_memory_table_addr = table.t;
        // 3ull keeps the size in 64 bits: for a 0x80000000 unit the span is 6 GiB.
        accept_unaccepted_span(M16, 3ull * c.unit);
        EXPECT_EQ(runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{M16, M16 + c.unit},
                                                                      {M16 + 2ull * c.unit, M16 + 3ull * c.unit}}));
        EXPECT_EQ(table.bits(), 0u);
    }
}

// A unit size of 0 makes the call return with no TDX calls and every bit left set.
TEST_F(span, UnitSizeZeroDescribesNothing) {
    bitmap_table table(8, 0xff, 0);
    unaccepted_memory_table_addr = table.t;
    accept_unaccepted_span(M16, M16);
    EXPECT_TRUE(hv().tdcalls.empty());
    EXPECT_EQ(table.bits(), 0xffu);
}

// The firmware's configuration tables as a loader hands them over.
struct table_lookup : acceptance {
    struct entry {
        efi_guid guid;
        uint64_t table;
    };
    // A non-matching entry comes first, so the lookup must scan past it to reach the
    // unaccepted-memory entry.
    entry config[2] = {};
    efi_system_table st{};
    // Lends the entries and the system table to the code under test at their own host addresses.
    fake::host_mapping lent_config{config, sizeof config}, lent_st{&st, sizeof st};
    void hand_over(const char* tag, uint64_t table) {
        loader_info_page* page = &screen->page;
        // The four-byte tag decides whether the firmware table is looked at: "EL64" is searched
        // and "EL65" is not.
        std::memcpy(&page->efi_handoff.firmware_tag, tag, 4);
        config[0] = {{1, 2, 3, {4}}, 0x999};
        config[1] = {unaccepted_memory_table_guid, table};
        st.NumberOfTableEntries = 2;
        st.ConfigurationTable = reinterpret_cast<efi_configuration_table*>(config);
        uint64_t a = lent_st.address();
        // The system table's address is split into its low and high 32 bits.
        page->efi_handoff.fw_table_low = (uint32_t)a;
        page->efi_handoff.fw_table_high = (uint32_t)(a >> 32);
    }
};

TEST_F(table_lookup, FindsAVersion1Table) {
    bitmap_table table(8, 0);
    hand_over("EL64", table.address());
    EXPECT_TRUE(unaccepted_table_find());
    // The found table is stored as the same pointer the host mapping lends.
    EXPECT_EQ(unaccepted_memory_table_addr, table.t);
}

TEST_F(table_lookup, NoFirmwareNoLookup) {
    hand_over("EL65", 0x1234);
    st.NumberOfTableEntries = 0xdead;  // never read
    EXPECT_FALSE(unaccepted_table_find());
    EXPECT_EQ(unaccepted_memory_table_addr, nullptr);
}

TEST_F(table_lookup, NoSystemTableWarns) {
    hand_over("EL64", 0x1234);
    // Both halves are zero, so there is no system table; the lookup warns and returns false.
    screen->page.efi_handoff.fw_table_low = 0;
    screen->page.efi_handoff.fw_table_high = 0;
    EXPECT_FALSE(unaccepted_table_find());
    EXPECT_NE(screen->all().find("EFI config table not found."), std::string::npos) << screen->all();
}

TEST_F(table_lookup, NoSuchTable) {
    // The matching entry's table address is 0, which counts as not found.
    hand_over("EL64", 0);
    EXPECT_FALSE(unaccepted_table_find());
}

TEST_F(table_lookup, OtherVersionStops) {
    bitmap_table table(8, 0);
    // Only version 1 is accepted; any other version halts.
    table.t->version = 2;
    hand_over("EL64", table.address());
    EXPECT_THROW(unaccepted_table_find(), fake::halted);
    EXPECT_NE(screen->all().find("Unknown version of unaccepted memory table"), std::string::npos);
}

}  // namespace
}  // namespace cc_test

#include <random>

namespace cc_test {
namespace {

// Random bitmaps and spans against a unit-by-unit model: exactly the set
// units that meet the span (within the bitmap) are accepted, in maximal
// runs, and exactly their bits are cleared.
TEST_F(span, AgreesWithAUnitByUnitModel) {
    // A fixed seed makes each failing round reproducible.
    std::mt19937_64 rng(20261213);
    for (int round = 0; round < 400; round++) {
        SCOPED_TRACE(round);
        hv().reset();
        uint64_t bytes = 1 + rng() % 16;
        uint64_t base = (rng() % 64) * M2;
        bitmap_table table(bytes, 0, M2, base);
        // AND-ing two draws sets each bit with a probability of one in four, which gives sparse
        // bitmaps with gaps between runs.
        for (uint64_t i = 0; i < bytes; i++) table.bitmap()[i] = (uint8_t)(rng() & rng());
        uint64_t units = bytes * 8;
        std::vector<bool> before(units);
        for (uint64_t u = 0; u < units; u++) before[u] = table.bit(u);
        // The start can fall below the base, inside the bitmap, or up to 8 units past its end, and
        // the size can be zero.
        uint64_t start = rng() % (base + (units + 8) * M2);
        uint64_t size = rng() % ((units + 8) * M2);
        unaccepted_memory_table_addr = table.t;
        accept_unaccepted_span(start, size);

        std::vector<std::pair<uint64_t, uint64_t>> expected;
        std::vector<bool> after = before;
        uint64_t end = start + size;
        for (uint64_t u = 0; u < units; u++) {
            uint64_t lo = base + u * M2, hi = lo + M2;
            // A unit counts when its range [lo, hi) overlaps the span [start, end).
            bool meets = end >= base && hi > start && lo < end;
            if (!meets || !before[u]) continue;
            after[u] = false;
            // Adjacent units merge into one run, the same way runs() merges the TDX calls.
            if (!expected.empty() && expected.back().second == lo)
                expected.back().second = hi;
            else
                expected.push_back({lo, hi});
        }
        EXPECT_EQ(runs(), expected) << std::hex << "base 0x" << base << " span 0x" << start << "+0x" << size;
        // Every unit is checked, so bits outside the span must be left unchanged too.
        for (uint64_t u = 0; u < units; u++)
            ASSERT_EQ(table.bit(u), after[u]) << "unit " << u;
    }
}

}  // namespace
}  // namespace cc_test
