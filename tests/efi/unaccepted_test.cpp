#include "efi/unaccepted_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "efi/cc_calls.h"
#include "efi/fake_firmware.h"
#include "efi/options.h"

using namespace varnu;

namespace {

std::vector<std::pair<uint64_t, uint64_t>> accepted;

}  // namespace

// Records the ranges accepted at once in place of the platform's acceptance.
void varnu::accept_phys_range(uint64_t start, uint64_t end) { accepted.push_back({start, end}); }

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

struct snapshot_builder {
    std::vector<uint8_t> bytes;
    uint32_t count = 0;
    uint64_t stride;
    explicit snapshot_builder(uint64_t stride_ = 40) : bytes(sizeof(efi_memmap_snapshot)), stride(stride_) {}
    void add(uint32_t type, uint64_t start, uint64_t size) { add_pages(type, start, size / 4096); }
    void add_pages(uint32_t type, uint64_t start, uint64_t pages) {
        efi_memory_descriptor d{};
        d.Type = type;
        d.PhysicalStart = start;
        d.NumberOfPages = pages;
        size_t at = bytes.size();
        bytes.resize(at + stride);
        std::memcpy(bytes.data() + at, &d, sizeof d);
        count++;
    }
    efi_memmap_snapshot* map() {
        auto* m = reinterpret_cast<efi_memmap_snapshot*>(bytes.data());
        m->desc_size = stride;
        m->map_size = count * stride;
        return m;
    }
};

class Unaccepted : public ::testing::Test {
protected:
    fake::firmware fw;
    void SetUp() override {
        fw.install();
        accepted.clear();
        unaccepted_memory_table_addr = nullptr;
    }
    void TearDown() override { unaccepted_memory_table_addr = nullptr; }
    unaccepted_memory_table* table() { return unaccepted_memory_table_addr; }
};

TEST_F(Unaccepted, NoTypeFifteenNoTable) {
    snapshot_builder s;
    s.add(EfiConventionalMemory, 0, 4 * GiB);
    EXPECT_EQ(efi_create_unaccepted_table(s.count, s.map()), EFI_SUCCESS);
    EXPECT_EQ(unaccepted_memory_table_addr, nullptr);
    EXPECT_EQ(fw.count("AllocatePool"), 0);
    EXPECT_EQ(fw.table(unaccepted_memory_table_guid), nullptr);
}

TEST_F(Unaccepted, TableCoversTheUnacceptedSpan) {
    snapshot_builder s(48);
    s.add(EfiConventionalMemory, 0, 2 * GiB);
    s.add(EfiUnacceptedMemoryType, 6 * GiB, 4 * MiB);
    s.add(EfiUnacceptedMemoryType, 4 * GiB, GiB);
    s.add(EfiUnacceptedMemoryType, 64 * GiB, GiB);  // beyond the count: not scanned
    ASSERT_EQ(efi_create_unaccepted_table(3, s.map()), EFI_SUCCESS);
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(fw.table(unaccepted_memory_table_guid), table());
    EXPECT_EQ(table()->version, 1u);
    EXPECT_EQ(table()->unit_size, 0x200000u);
    EXPECT_EQ(table()->phys_base, 4 * GiB);
    EXPECT_EQ(table()->bitmap_size, 129u);  // 2 GiB + 4 MiB is 128.25 bytes' worth
    EXPECT_EQ(fw.pool[table()].type, EfiACPIReclaimMemory);
    EXPECT_EQ(fw.pool[table()].size, 24u + 129);
    for (int i = 0; i < 129; i++) ASSERT_EQ(table()->bitmap[i], 0) << i;
}

TEST_F(Unaccepted, BaseRoundsDown) {
    snapshot_builder s;
    s.add(EfiUnacceptedMemoryType, 4 * GiB + 3 * MiB, 1 * MiB);
    ASSERT_EQ(efi_create_unaccepted_table(s.count, s.map()), EFI_SUCCESS);
    EXPECT_EQ(table()->phys_base, 4 * GiB + 2 * MiB);
    EXPECT_EQ(table()->bitmap_size, 1u);
}

// The firmware's descriptor size need not be a multiple of 8: descriptors
// then lie unaligned, and are read all the same.
TEST_F(Unaccepted, DescriptorsNeedNotBeAligned) {
    snapshot_builder s(44);
    s.add(EfiConventionalMemory, 0, 2 * GiB);
    s.add(EfiUnacceptedMemoryType, 6 * GiB, 4 * MiB);
    s.add(EfiUnacceptedMemoryType, 4 * GiB, GiB);
    ASSERT_EQ(efi_create_unaccepted_table(s.count, s.map()), EFI_SUCCESS);
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->phys_base, 4 * GiB);
    EXPECT_EQ(table()->bitmap_size, 129u);
}

// A page count that reaches past the top of the address space ends at the
// last whole page below it, not at its end taken modulo 2^64.
TEST_F(Unaccepted, SpanEndsBelowTheTopOfTheAddressSpace) {
    snapshot_builder s;
    s.add_pages(EfiUnacceptedMemoryType, 0 - 64 * MiB, 1ull << 52);  // 2^64 bytes
    ASSERT_EQ(efi_create_unaccepted_table(s.count, s.map()), EFI_SUCCESS);
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->phys_base, 0 - 64 * MiB);
    EXPECT_EQ(table()->bitmap_size, 4u);  // 64 MiB less a page, from the base
}

TEST_F(Unaccepted, AdoptsAFirmwareTable) {
    auto fw_table = std::make_unique<uint64_t[]>(8);
    auto* t = reinterpret_cast<unaccepted_memory_table*>(fw_table.get());
    *t = {1, 0x400000, 0, 8};
    t->bitmap[0] = 0x81;
    fw.add_table(unaccepted_memory_table_guid, t);
    snapshot_builder s;
    s.add(EfiUnacceptedMemoryType, 4 * GiB, GiB);
    ASSERT_EQ(efi_create_unaccepted_table(s.count, s.map()), EFI_SUCCESS);
    EXPECT_EQ(table(), t);
    EXPECT_EQ(t->bitmap[0], 0x81);  // neither changed nor cleared
    EXPECT_EQ(fw.count("AllocatePool"), 0);
    EXPECT_EQ(fw.count("InstallConfigurationTable"), 0);

    t->version = 2;
    EXPECT_EQ(efi_create_unaccepted_table(s.count, s.map()), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n");
}

TEST_F(Unaccepted, CreationFailures) {
    snapshot_builder s;
    s.add(EfiUnacceptedMemoryType, 4 * GiB, GiB);
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_create_unaccepted_table(s.count, s.map()), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n");
    fw.clear_console();
    fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_create_unaccepted_table(s.count, s.map()), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n");
    EXPECT_EQ(fw.pool_live(), 0u);
    EXPECT_EQ(unaccepted_memory_table_addr, nullptr);
}

// A table at 4 GiB whose bitmap spans 16 bytes (128 units).
class Recording : public Unaccepted {
protected:
    std::unique_ptr<uint64_t[]> storage = std::make_unique<uint64_t[]>(5);
    unaccepted_memory_table* t = reinterpret_cast<unaccepted_memory_table*>(storage.get());
    void make(uint32_t unit) {
        std::memset(storage.get(), 0, 40);
        *t = {1, unit, 4 * GiB, 16};
        unaccepted_memory_table_addr = t;
    }
    std::vector<int> bits() {
        std::vector<int> set;
        for (int i = 0; i < 128; i++)
            if (t->bitmap[i / 8] & (1 << (i % 8))) set.push_back(i);
        return set;
    }
    using ranges = std::vector<std::pair<uint64_t, uint64_t>>;
};

TEST_F(Recording, SplitsUnalignedEnds) {
    struct row {
        uint64_t start, end;
        std::vector<int> bits;
        ranges accepted;
    };
    const uint64_t B = 4 * GiB;
    const row rows[] = {
        {B + MiB, B + 6 * MiB, {1, 2}, {{B + MiB, B + 2 * MiB}}},
        {B, B + 5 * MiB, {0, 1}, {{B + 4 * MiB, B + 5 * MiB}}},
        {B + MiB, B + 4 * MiB + MiB / 2, {}, {{B + MiB, B + 4 * MiB + MiB / 2}}},  // below two units: whole
        {B + 2 * MiB, B + 6 * MiB - 1, {}, {{B + 2 * MiB, B + 6 * MiB - 1}}},
        {B + 2 * MiB, B + 6 * MiB, {1, 2}, {}},
        // Partly below the base: that part is accepted at once.
        {B - 4 * MiB, B + 4 * MiB, {0, 1}, {{B - 4 * MiB, B}}},
        {B - 8 * MiB, B - 2 * MiB, {}, {{B - 8 * MiB, B - 2 * MiB}}},
        {B - 8 * MiB, B, {}, {{B - 8 * MiB, B}}},
        // Beyond the bitmap's span (256 MiB): accepted at once.
        {B + 252 * MiB, B + 260 * MiB, {126, 127}, {{B + 256 * MiB, B + 260 * MiB}}},
        {B + 300 * MiB, B + 310 * MiB, {}, {{B + 300 * MiB, B + 310 * MiB}}},
    };
    for (const auto& r : rows) {
        make(0x200000);
        accepted.clear();
        efi_note_unaccepted_range(r.start, r.end);
        EXPECT_EQ(bits(), r.bits) << std::hex << r.start << "-" << r.end;
        EXPECT_EQ(accepted, r.accepted) << std::hex << r.start << "-" << r.end;
    }
}

TEST_F(Recording, UnitSizeComesFromTheTable) {
    make(0x400000);
    const uint64_t B = 4 * GiB;
    efi_note_unaccepted_range(B + 2 * MiB, B + 18 * MiB);
    EXPECT_EQ(bits(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(accepted, (ranges{{B + 2 * MiB, B + 4 * MiB}, {B + 16 * MiB, B + 18 * MiB}}));
}

TEST_F(Recording, BitsAlreadySetStaySet) {
    make(0x200000);
    t->bitmap[0] = 0x80;
    efi_note_unaccepted_range(4 * GiB, 4 * GiB + 4 * MiB);
    EXPECT_EQ(bits(), (std::vector<int>{0, 1, 7}));
}

// A table the firmware made: 20 bytes of bitmap, not a whole number of
// 64-bit words, in a block of exactly its size. Units in the last, partial
// word are marked without touching a byte past the table.
TEST_F(Recording, BitmapOfPartWordsIsWrittenInsideTheTable) {
    auto block = std::make_unique<uint8_t[]>(sizeof(unaccepted_memory_table) + 20);
    auto* small = reinterpret_cast<unaccepted_memory_table*>(block.get());
    *small = {1, 0x200000, 4 * GiB, 20};
    std::memset(small->bitmap, 0, 20);
    unaccepted_memory_table_addr = small;
    // Units 120 to 159: the last word's top bits, then every bit of bytes 16 to 19.
    efi_note_unaccepted_range(4 * GiB + 240 * MiB, 4 * GiB + 320 * MiB);
    for (int i = 0; i < 160; i++)
        EXPECT_EQ(small->bitmap[i / 8] >> (i % 8) & 1, i >= 120 ? 1 : 0) << i;
    // Beyond the bitmap's span: accepted at once.
    EXPECT_EQ(accepted, ranges{});
    efi_note_unaccepted_range(4 * GiB + 316 * MiB, 4 * GiB + 324 * MiB);
    EXPECT_EQ(accepted, (ranges{{4 * GiB + 320 * MiB, 4 * GiB + 324 * MiB}}));
}

// A firmware table whose base is not a multiple of its unit: units count
// from the base, so the ragged ends are measured from there, and no bit
// stands for memory outside the range.
TEST_F(Recording, UnitsCountFromAnUnalignedBase) {
    make(0x200000);
    const uint64_t B = 4 * GiB + MiB;
    t->phys_base = B;
    efi_note_unaccepted_range(4 * GiB + 2 * MiB, 4 * GiB + 8 * MiB);
    EXPECT_EQ(bits(), (std::vector<int>{1, 2}));  // [B + 2 MiB, B + 6 MiB)
    EXPECT_EQ(accepted, (ranges{{4 * GiB + 2 * MiB, B + 2 * MiB}, {B + 6 * MiB, 4 * GiB + 8 * MiB}}));
}

TEST_F(Recording, WithoutATableEverythingIsAcceptedAtOnce) {
    unaccepted_memory_table_addr = nullptr;
    efi_note_unaccepted_range(4 * GiB, 5 * GiB);
    EXPECT_EQ(accepted, (ranges{{4 * GiB, 5 * GiB}}));
}

// ---- the whole way: the table from the sizing map, the exit, the e820 table ----

class ThroughExitBoot : public Unaccepted {
protected:
    std::unique_ptr<loader_info_page> page = std::make_unique<loader_info_page>();
    void SetUp() override {
        Unaccepted::SetUp();
        std::memset(page.get(), 0, sizeof *page);
        efi_disable_pci_dma = 0;
    }
    void TearDown() override {
        efi_disable_pci_dma = 1;
        Unaccepted::TearDown();
    }
    struct entry {
        uint64_t start, size;
        uint32_t type;
        bool operator==(const entry&) const = default;
    };
    std::vector<entry> e820() {
        std::vector<entry> out;
        for (int i = 0; i < page->e820_count; i++) {
            const e820_range& r = page->e820_range_array[i];
            out.push_back({r.start, r.size, r.type});
        }
        return out;
    }
};

TEST_F(ThroughExitBoot, UnacceptedMemoryIsMarkedOrAcceptedAndListedAsUsable) {
    const uint64_t B = 4 * GiB;
    fw.add_memory(MiB, 2 * GiB - MiB);
    fw.add_memory(B, 8 * MiB, EfiUnacceptedMemoryType);           // whole units: marked
    fw.add_memory(B + 8 * MiB, MiB, EfiUnacceptedMemoryType);     // below two units: accepted
    fw.add_memory(B + 9 * MiB, MiB);
    fw.add_memory(B + 10 * MiB, 2 * MiB, EfiReservedMemoryType);
    fw.add_memory(B + 13 * MiB, 10 * MiB, EfiUnacceptedMemoryType);  // ragged ends: accepted
    fw.install();
    ASSERT_EQ(exit_boot(page.get(), fw.image_handle), EFI_SUCCESS) << fw.console_text();
    EXPECT_TRUE(fw.boot_services_ended);
    EXPECT_EQ(fw.violations, 0);

    auto* t = static_cast<unaccepted_memory_table*>(fw.table(unaccepted_memory_table_guid));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t, unaccepted_memory_table_addr);
    EXPECT_EQ(t->phys_base, B);
    ASSERT_EQ(t->bitmap_size, 2u);  // 23 MiB from the base: 12 units
    std::vector<int> bits;
    for (int i = 0; i < 16; i++)
        if (t->bitmap[i / 8] & (1 << (i % 8))) bits.push_back(i);
    EXPECT_EQ(bits, (std::vector<int>{0, 1, 2, 3, 7, 8, 9, 10}));
    using ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(accepted, (ranges{{B + 8 * MiB, B + 9 * MiB}, {B + 13 * MiB, B + 14 * MiB}, {B + 22 * MiB, B + 23 * MiB}}));

    // All of it is usable memory, merged with its usable neighbours.
    EXPECT_EQ(e820(), (std::vector<entry>{{MiB, 2 * GiB - MiB, 1},
                                           {B, 10 * MiB, 1},
                                           {B + 10 * MiB, 2 * MiB, 2},
                                           {B + 13 * MiB, 10 * MiB, 1}}));
}

TEST_F(ThroughExitBoot, AdoptedTableWithoutAUnitSizeStopsBeforeTheExit) {
    auto storage = std::make_unique<uint64_t[]>(4);
    auto* t = reinterpret_cast<unaccepted_memory_table*>(storage.get());
    *t = {1, 0, 4 * GiB, 8};
    fw.add_table(unaccepted_memory_table_guid, t);
    fw.add_memory(MiB, GiB);
    fw.add_memory(4 * GiB + MiB, 8 * MiB, EfiUnacceptedMemoryType);
    fw.install();
    EXPECT_EQ(exit_boot(page.get(), fw.image_handle), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Invalid unit size in unaccepted memory table\r\n");
    EXPECT_FALSE(fw.boot_services_ended);
    EXPECT_EQ(unaccepted_memory_table_addr, nullptr);
    EXPECT_TRUE(accepted.empty());
    EXPECT_EQ(fw.pool_live(), 0u);
}

}  // namespace
