/*
 * Checks the page allocators against a fake firmware whose memory map each test builds with
 * add_memory. efi_pages_under_limit takes the highest pages below an inclusive ceiling.
 * efi_place_at_random_address splits the eligible conventional ranges into aligned slots and picks
 * one from the low 32 bits of the random value. The fake records each allocation by address with
 * its page count and type, and also each FreePages call, call counts and live pool buffers. A test
 * can therefore check what was asked of the firmware as well as the address that came back.
 */
#include "efi/alloc.h"

#include <gtest/gtest.h>

#include "efi/fake_firmware.h"

using namespace varnu;

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t all_ones = ~0ull;

// Each test gets a fresh fake firmware, installed before the test body runs so the allocators'
// calls reach it.
class Alloc : public ::testing::Test {
protected:
    fake::firmware fw;
    void SetUp() override { fw.install(); }
};

// Rows read: request size, inclusive ceiling, expected page count, expected address. Sizes round
// up to whole pages, so 4097 bytes is two. The result is the top of the highest conventional range
// below the ceiling: with no ceiling that is the range at 8 GiB, and with 0xffffffff it is the
// range ending at 0x1100000.
TEST_F(Alloc, PagesUnderLimit) {
    fw.add_memory(0x100000, 16 * MiB);
    fw.add_memory(0x200000000ull, 16 * MiB);
    struct row {
        uint64_t size, highest, pages, address;
    };
    const row rows[] = {
        {1, all_ones, 1, 0x200000000ull + 16 * MiB - 0x1000},
        {4097, all_ones, 2, 0x200000000ull + 16 * MiB - 0x2000},
        {0x2000, 0xffffffff, 2, 0x1100000 - 0x2000},
        {0x1000, 0x1000fff, 1, 0x1000000},  // the ceiling's page is the last one allowed
        {0x1000, 0x1000ffe, 1, 0xfff000},   // a ceiling inside a page excludes that page
    };
    // Each allocation is released before the next row, so every row sees the same free map, and
    // the release must free the same page count it allocated.
    for (const auto& r : rows) {
        uint64_t out = 0;
        ASSERT_EQ(efi_pages_under_limit(r.size, &out, r.highest), EFI_SUCCESS);
        EXPECT_EQ(out, r.address) << r.size << " " << r.highest;
        EXPECT_EQ(fw.allocations[out].pages, r.pages);
        EXPECT_EQ(fw.allocations[out].type, EfiLoaderData);
        efi_release_pages(r.size, out);
        EXPECT_EQ(fw.freed_pages.back(), std::make_pair(out, r.pages));
    }
}

// With memory only above 4 GiB, a ceiling of 4 GiB - 1 leaves nothing. The out value must stay as
// the caller set it, and releasing a size of 0 makes no FreePages call.
TEST_F(Alloc, FailureLeavesTheOutAddress) {
    fw.add_memory(0x100000000ull, 16 * MiB);
    uint64_t out = 0x1234;
    EXPECT_EQ(efi_pages_under_limit(0x1000, &out, 0xffffffff), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(out, 0x1234u);
    efi_release_pages(0, 0x5000);
    EXPECT_EQ(fw.count("FreePages"), 0);
}

// The expected addresses follow index = (low 32 bits of random × slot count) >> 32: 0xffffffff ×
// 13 gives 12, and 0x80000000 × 13 gives 6.
TEST_F(Alloc, SlotCountAndFirstSlot) {
    // 64 MiB from 16 MiB: 13 slots of 40 MiB at 2 MiB steps.
    fw.add_memory(0x1000000, 64 * MiB);
    for (auto [random, address] : std::vector<std::pair<uint64_t, uint64_t>>{
             {0, 0x1000000}, {0xffffffff, 0x1000000 + 12 * 2 * MiB}, {0x80000000, 0x1000000 + 6 * 2 * MiB},
             // Only the low 32 bits count.
             {0x1'00000000ull, 0x1000000}}) {
        uint64_t out = 0;
        ASSERT_EQ(efi_place_at_random_address(0x2800000, 2 * MiB, &out, random, EfiLoaderCode, 0x1000000, all_ones),
                  EFI_SUCCESS);
        EXPECT_EQ(out, address) << std::hex << random;
        EXPECT_EQ(fw.allocations[out].type, EfiLoaderCode);
        EXPECT_EQ(fw.allocations[out].pages, 0x2800u);
        // The pool buffer used while choosing a slot is freed again on success.
        EXPECT_EQ(fw.pool_live(), 0u);
        // The pages are freed through the fake directly, so the next row draws from the same map.
        fw.free_pages(out, 0x2800);
    }
}

// Slots are counted per eligible descriptor in map order. The first 4 MiB holds 2 and the
// boot-services range holds none. The 7 MiB range holds 3, the last at 0x2400000 ending at
// 0x2600000, below 0x2700000.
TEST_F(Alloc, SlotsAcrossDescriptorsInMapOrder) {
    fw.add_memory(0x1000000, 4 * MiB);                              // 2 slots of 2 MiB
    fw.add_memory(0x1400000, 2 * MiB, EfiBootServicesData);         // other types never
    fw.add_memory(0x2000000, 7 * MiB);                              // 3 slots
    uint64_t got[5];
    for (int i = 0; i < 5; i++) {
        // (2i+1)/10 of 2^32 lies in the middle of the i-th fifth, so multiplying by 5 slots and
        // dropping the low 32 bits gives slot i.
        uint64_t random = (uint64_t)((i * 2 + 1) * 0x100000000ull / 10);  // target i of 5
        ASSERT_EQ(efi_place_at_random_address(2 * MiB, 2 * MiB, &got[i], random, EfiLoaderCode, 0, all_ones),
                  EFI_SUCCESS);
        // Freeing each allocation keeps all 5 slots available for every draw.
        fw.free_pages(got[i], 512);
    }
    EXPECT_EQ(got[0], 0x1000000u);
    EXPECT_EQ(got[1], 0x1200000u);
    EXPECT_EQ(got[2], 0x2000000u);
    EXPECT_EQ(got[3], 0x2200000u);
    EXPECT_EQ(got[4], 0x2400000u);
}

// Memory from 0 would give a first slot at address 0. The expected 2 MiB shows that slot is left
// out, so random 0 picks the next one.
TEST_F(Alloc, NeverAtAddressZero) {
    fw.add_memory(0, 8 * MiB);
    uint64_t out = 1;
    ASSERT_EQ(efi_place_at_random_address(MiB, 2 * MiB, &out, 0, EfiLoaderCode, 0, all_ones), EFI_SUCCESS);
    EXPECT_EQ(out, 2 * MiB);
}

// An alignment of 16 rounds up to a page, so 0x4000 bytes hold four one-page slots and 0xffffffff
// picks the last.
TEST_F(Alloc, SmallAlignmentIsAPage) {
    fw.add_memory(0x10000, 0x4000);
    uint64_t out;
    ASSERT_EQ(efi_place_at_random_address(1, 16, &out, 0xffffffff, EfiLoaderCode, 0, all_ones), EFI_SUCCESS);
    EXPECT_EQ(out, 0x13000u);  // 4 one-page slots
}

// The last argument is an inclusive highest address. With 0x17fffff the slots are 0x1000000,
// 0x1200000 and 0x1400000, and a slot ending exactly at that address plus one still counts.
TEST_F(Alloc, HighestAddressBoundsTheRange) {
    fw.add_memory(0x1000000, 64 * MiB);
    uint64_t out;
    ASSERT_EQ(efi_place_at_random_address(4 * MiB, 2 * MiB, &out, 0xffffffff, EfiLoaderCode, 0, 0x17fffff),
              EFI_SUCCESS);
    EXPECT_EQ(out, 0x1400000u);  // the range ends at the highest address
    fw.free_pages(out, 1024);
    EXPECT_EQ(efi_place_at_random_address(4 * MiB, 2 * MiB, &out, 0, EfiLoaderCode, 0, 0x13fffff), EFI_SUCCESS);
    EXPECT_EQ(out, 0x1000000u);  // one slot: exactly up to the highest address
    fw.free_pages(out, 1024);
    // One byte lower than 0x13fffff and the first slot no longer fits, so there is no slot at all.
    EXPECT_EQ(efi_place_at_random_address(4 * MiB, 2 * MiB, &out, 0, EfiLoaderCode, 0, 0x13ffffe),
              EFI_OUT_OF_RESOURCES);
}

// Once a descriptor carries EFI_MEMORY_MORE_RELIABLE, only such ranges are drawn from. The low,
// middle and top values all land in the 4 MiB range at 2 GiB, though the 1 GiB range below it is
// far larger.
TEST_F(Alloc, MoreReliableMemoryOnly) {
    fw.add_memory(0x1000000, 1024 * MiB);
    fw.add_memory(0x80000000, 4 * MiB, EfiConventionalMemory, EFI_MEMORY_MORE_RELIABLE);
    for (uint64_t random : {0ull, 0x7fffffffull, 0xffffffffull}) {
        uint64_t out;
        ASSERT_EQ(efi_place_at_random_address(2 * MiB, 2 * MiB, &out, random, EfiLoaderCode, 0, all_ones),
                  EFI_SUCCESS);
        EXPECT_GE(out, 0x80000000u);
        fw.free_pages(out, 512);
    }
}

// Specific-purpose conventional memory, boot-services data and persistent memory are all skipped.
// With no slot left, out keeps its value and no pool buffer stays live.
TEST_F(Alloc, SpecificPurposeAndOtherTypesNever) {
    fw.add_memory(0x1000000, 64 * MiB, EfiConventionalMemory, EFI_MEMORY_SP);
    fw.add_memory(0x8000000, 64 * MiB, EfiBootServicesData);
    fw.add_memory(0x10000000, 64 * MiB, EfiPersistentMemory);
    uint64_t out = 7;
    EXPECT_EQ(efi_place_at_random_address(2 * MiB, 2 * MiB, &out, 0, EfiLoaderCode, 0, all_ones),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(fw.pool_live(), 0u);
}

TEST_F(Alloc, StatusesPassThrough) {
    fw.add_memory(0x1000000, 64 * MiB);
    uint64_t out = 7;
    // The first pool allocation fails, and its status is what the caller gets.
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_place_at_random_address(MiB, 2 * MiB, &out, 0, EfiLoaderCode, 0, all_ones), EFI_OUT_OF_RESOURCES);
    // The chosen slot is refused: no second choice.
    fw.fail("AllocatePages", 1, EFI_NOT_FOUND);
    EXPECT_EQ(efi_place_at_random_address(MiB, 2 * MiB, &out, 0, EfiLoaderCode, 0, all_ones), EFI_NOT_FOUND);
    EXPECT_EQ(fw.count("AllocatePages"), 1);
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(fw.pool_live(), 0u);
}

// The walk must step through the map by descriptor_size. Here the boot-services range at 16 MiB is
// skipped and the top value picks the second slot of the range at 32 MiB.
TEST_F(Alloc, SnapshotStrideIsHonoured) {
    fw.descriptor_size = 56;
    fw.add_memory(0x1000000, 4 * MiB, EfiBootServicesCode);
    fw.add_memory(0x2000000, 4 * MiB);
    uint64_t out;
    ASSERT_EQ(efi_place_at_random_address(2 * MiB, 2 * MiB, &out, 0xffffffff, EfiLoaderCode, 0, all_ones),
              EFI_SUCCESS);
    EXPECT_EQ(out, 0x2200000u);
}

}  // namespace
