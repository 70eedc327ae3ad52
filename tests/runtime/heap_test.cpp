/*
 * Exercises the bump heap. heap_alloc hands out 8-byte-aligned blocks by moving a cursor from
 * bump_heap_start towards bump_heap_end, and heap_live_count tracks blocks not yet released. The
 * cursor returns to the start only when a release brings that count to zero, and a release of
 * nullptr counts as well. The fixture points the heap at a 256-byte local area lent through
 * fake::host_mapping and zeroes all four globals after each test.
 */
#include "runtime/heap.h"

#include <gtest/gtest.h>

#include "fakes/sim_memory.h"
#include "runtime/phys.h"

using namespace varnu;

namespace {
struct HeapTest : ::testing::Test {
    alignas(8) uint8_t area[256];
    fake::host_mapping lent{area, sizeof area};
    void SetUp() override {
        bump_heap_start = (uint64_t)(uintptr_t)area;
        bump_heap_end = bump_heap_start + sizeof area;
        heap_cursor = 0;
        heap_live_count = 0;
    }
    void TearDown() override { bump_heap_start = bump_heap_end = heap_cursor = heap_live_count = 0; }
};
}  // namespace

TEST_F(HeapTest, BlocksAreEightByteAlignedAndResetWhenAllAreReleased) {
    auto a = (uint8_t*)heap_alloc(1);
    auto b = (uint8_t*)heap_alloc(1);
    EXPECT_EQ(a, area);
    EXPECT_EQ(b, a + 8);
    heap_release(a);
    EXPECT_EQ(heap_live_count, 1u);
    EXPECT_EQ((uint8_t*)heap_alloc(0), a + 16);  // not reset while one is live
    heap_release(b);
    heap_release(nullptr);
    EXPECT_EQ(heap_live_count, 0u);
    EXPECT_EQ(heap_alloc(3), area);
}

TEST_F(HeapTest, ExhaustionSticksUntilReset) {
    EXPECT_NE(heap_alloc(200), nullptr);
    EXPECT_EQ(heap_alloc(100), nullptr);
    EXPECT_EQ(heap_alloc(0), nullptr);  // the cursor stays past the end
    EXPECT_EQ(heap_live_count, 1u);
    heap_release(nullptr);
    EXPECT_EQ(heap_alloc(100), area);
}

TEST_F(HeapTest, LimitIsExclusiveAndNegativeSizesChangeNothing) {
    EXPECT_EQ(heap_alloc(-1), nullptr);
    EXPECT_EQ(heap_cursor, 0u);
    EXPECT_EQ(heap_live_count, 0u);
    EXPECT_EQ(heap_alloc(256), nullptr);  // the cursor must stay below the end
    heap_cursor = 0;
    EXPECT_EQ(heap_alloc(255), area);
}

TEST_F(HeapTest, NoLimitWhenTheEndIsZero) {
    // A zero end removes the limit. 0x7fffffff rounds up to 0x80000000, so the second block starts
    // that far past the area.
    bump_heap_end = 0;
    // The second block lies 2 GiB on, far past the area: a window there.
    fake::phys_window far(bump_heap_start + 0x80000000, 8);
    EXPECT_EQ(heap_alloc(0x7fffffff), area);
    EXPECT_EQ(heap_alloc(0x7fffffff), far.host());
    EXPECT_EQ(heap_live_count, 2u);
}

TEST_F(HeapTest, ReleaseAtZeroWrapsWithoutReset) {
    heap_cursor = bump_heap_start + 64;
    heap_release(nullptr);
    EXPECT_EQ(heap_live_count, 0xffffffffu);
    EXPECT_EQ(heap_cursor, bump_heap_start + 64);
}

TEST_F(HeapTest, DefaultSetupUsesTheImageArea) {
    heap_setup_default();
    EXPECT_EQ(bump_heap_start, virt_to_phys(bump_heap_area));
    // 0x30000 bytes is 192 KiB.
    EXPECT_EQ(bump_heap_end - bump_heap_start, 0x30000u);
}
