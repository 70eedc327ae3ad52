// The memory scan: one region at a time into candidate areas, around the
// avoided ranges and the boot data list, with whole GiB pages kept free.
#include "placement_fixture.h"

using namespace placement_test;

namespace {

// One avoided range and the index of avoid_ranges it is written to before a scan.
struct avoid_entry {
    unsigned index;
    mem_span range;
};

class MemScan : public ::testing::Test {
protected:
    env e{false};
    // scan_region_for_slots clips regions to placement_ceiling, so each test starts from the 1 <<
    // 46 default.
    void SetUp() override { placement_ceiling = 1ull << 46; }
    // Sums the slots of the recorded areas. total_slots must equal it, so a dropped piece adds
    // nothing.
    uint64_t slots_of_areas() const {
        uint64_t n = 0;
        for (const candidate_area& a : e.areas()) n += a.slot_count;
        return n;
    }
};

}  // namespace

// The start is raised to the minimum and then to a 2 MiB boundary, and the end is lowered to the
// ceiling. Each free piece that fits the image gives (length - image) / 2 MiB + 1 slots. For [1
// MiB, 101 MiB) with a 16 MiB minimum that is (85 - 40) / 2 + 1 = 23.
TEST_F(MemScan, RegionsAgainstAvoidedRanges) {
    constexpr uint64_t top = UINT64_MAX;
    struct {
        const char* name;
        // A ceiling of 0 in a case stands for the 1 << 46 default.
        uint64_t start, size, minimum, image, ceiling;
        std::vector<avoid_entry> avoided;
        std::vector<candidate_area> expected;
    } cases[] = {
        {"smaller than the image once clipped to the minimum", 8 * MiB, 47 * MiB, 16 * MiB, 40 * MiB, 0, {}, {}},
        {"smaller than the image once clipped to the ceiling", 16 * MiB, 1 * GiB, 16 * MiB, 40 * MiB, 54 * MiB, {}, {}},
        {"exactly the image at a 2 MiB boundary", 32 * MiB, 40 * MiB, 16 * MiB, 40 * MiB, 0, {}, {{32 * MiB, 1}}},
        {"from 1 MiB with a 16 MiB minimum", 1 * MiB, 100 * MiB, 16 * MiB, 40 * MiB, 0, {}, {{16 * MiB, 23}}},
        {"cut off at the ceiling", 16 * MiB, 1 * GiB, 16 * MiB, 40 * MiB, 200 * MiB, {}, {{16 * MiB, 73}}},
        {"unaligned start rounds up", 17 * MiB + 0x1000, 83 * MiB, 16 * MiB, 40 * MiB, 0, {}, {{18 * MiB, 22}}},
        {"range from below the region reaching into it", 16 * MiB, 84 * MiB, 16 * MiB, 40 * MiB, 0,
         {{AVOID_INITRD, {8 * MiB, 24 * MiB}}}, {{32 * MiB, 15}}},
        {"free piece shorter than the image is skipped", 16 * MiB, 104 * MiB, 16 * MiB, 40 * MiB, 0,
         {{AVOID_CMDLINE, {40 * MiB, 10 * MiB}}}, {{50 * MiB, 16}}},
        {"piece ending exactly at a range holds the image", 16 * MiB, 200 * MiB, 16 * MiB, 40 * MiB, 0,
         {{AVOID_BOOT_PAGE, {56 * MiB, 0x1000}}}, {{16 * MiB, 1}, {58 * MiB, 60}}},
        {"equal starts: the shorter range tried first", 16 * MiB, 240 * MiB, 16 * MiB, 4 * MiB, 0,
         {{4, {64 * MiB, 8 * MiB}}, {5, {64 * MiB, 32 * MiB}}}, {{16 * MiB, 23}, {96 * MiB, 79}}},
        {"equal starts: the longer range tried first", 16 * MiB, 240 * MiB, 16 * MiB, 4 * MiB, 0,
         {{4, {64 * MiB, 32 * MiB}}, {5, {64 * MiB, 8 * MiB}}}, {{16 * MiB, 23}, {96 * MiB, 79}}},
        {"ranges found out of index order", 16 * MiB, 240 * MiB, 16 * MiB, 4 * MiB, 0,
         {{0, {200 * MiB, 2 * MiB}}, {7, {100 * MiB, 2 * MiB}}, {3, {50 * MiB, 2 * MiB}}},
         {{16 * MiB, 16}, {52 * MiB, 23}, {102 * MiB, 48}, {202 * MiB, 26}}},
        {"empty entries overlap nothing", 0, 64 * MiB, 0, 64 * MiB, 0, {{1, {0, 0}}}, {{0, 1}}},
        // Ends that would pass 2^64 stay at the top instead of wrapping round.
        {"avoided range whose end passes 2^64", 16 * MiB, 1 * GiB, 16 * MiB, 40 * MiB, 0,
         {{AVOID_INITRD, {512 * MiB, top - 256 * MiB}}}, {{16 * MiB, 229}}},
        {"avoided range that ends exactly at 2^64", 16 * MiB, 4 * GiB, 16 * MiB, 40 * MiB, 0,
         {{AVOID_WORK_AREA, {1 * GiB, 0 - 1 * GiB}}}, {{16 * MiB, 485}}},
        {"region whose end passes 2^64", 64 * MiB, top, 16 * MiB, 40 * MiB, 200 * MiB, {}, {{64 * MiB, 49}}},
        {"region in the last 2 MiB below 2^64", top - 1 * MiB + 1, 1 * MiB, 16 * MiB, 2 * MiB, 0, {}, {}},
        {"region in the last 2 MiB, no ceiling", top - 1 * MiB + 1, 1 * MiB, 16 * MiB, 2 * MiB, top, {}, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_placement_state();
        placement_ceiling = c.ceiling ? c.ceiling : 1ull << 46;
        // Pieces follow address order whatever the index of the range. Of two ranges with one
        // start, the longer decides where the next piece begins: [96, 256) MiB gives (160 - 4) / 2
        // + 1 = 79 slots. A piece ending exactly at a range, such as [16, 56) MiB, still holds a
        // 40 MiB image.
        for (const avoid_entry& a : c.avoided) avoid_ranges[a.index] = a.range;
        // The range from 512 MiB reaching past 2^64 leaves only [16, 512) MiB: (496 - 40) / 2 + 1
        // = 229 slots. A region starting within the last 2 MiB would round up past 2^64 and gives
        // nothing, with or without a ceiling.
        scan_region_for_slots(c.start, c.size, c.minimum, c.image);
        EXPECT_EQ(e.areas(), c.expected);
        EXPECT_EQ(total_slots, slots_of_areas());
    }
}

TEST_F(MemScan, BootDataNodesAndTheirTargets) {
    // Region [16 MiB, 256 MiB), image 4 MiB; a node of 116 bytes at 64 MiB.
    const std::vector<candidate_area> around_node = {{16 * MiB, 23}, {66 * MiB, 94}};
    struct {
        const char* name;
        uint32_t inner_kind;
        uint32_t payload_len;
        std::vector<candidate_area> expected;
    } cases[] = {
        {"indirect record: its target is avoided too", NODE_E820_EXT, 24,
         {{16 * MiB, 23}, {66 * MiB, 30}, {144 * MiB, 55}}},
        {"indirect record pointing at an indirect kind: only the node", NODE_INDIRECT, 24, around_node},
        // Too short to hold the target's address and length: the bytes after
        // it are not the record's, so they point nowhere.
        {"indirect record shorter than its payload: only the node", NODE_E820_EXT, 16, around_node},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        env fresh(false);
        placement_ceiling = 1ull << 46;
        uint8_t* mem = fresh.memory(64 * MiB, 64);
        boot_data_node header{0, NODE_INDIRECT, c.payload_len};
        // The expected areas show the fourth field used as the target's address and the third as
        // its length, so [128 MiB, 144 MiB) is avoided. [66, 128) MiB then gives 30 slots and
        // [144, 256) MiB gives 55.
        indirect_node_payload target{c.inner_kind, 0, 16 * MiB, 128 * MiB};
        std::memcpy(mem, &header, sizeof(header));
        std::memcpy(mem + sizeof(header), &target, sizeof(target));  // all 24 bytes, whatever the length says
        // The list is found through boot_data_head, so the node must be linked there before the
        // scan.
        fresh.page.hdr.boot_data_head = 64 * MiB;
        scan_region_for_slots(16 * MiB, 240 * MiB, 16 * MiB, 4 * MiB);
        EXPECT_EQ(fresh.areas(), c.expected);
    }
}

TEST_F(MemScan, NodeOfAnyKindIsAvoidedWithItsPayload) {
    e.node(0x1000, NODE_PCI_ROM, 8);              // below the minimum: no effect
    e.node(100 * MiB - 16, NODE_E820_EXT, 4 * MiB);  // [100 MiB - 16, 104 MiB)
    e.node(200 * MiB + 5, NODE_CC_BLOB, 4);
    // Every node is avoided over its header and payload. The one ending at 104 MiB cuts the first
    // piece at 100 MiB - 16, giving (80 MiB - 16) / 2 MiB, rounded down to 39, plus 1 = 40 slots.
    // The 4-byte one at 200 MiB + 5 moves the next start to 202 MiB.
    scan_region_for_slots(16 * MiB, 240 * MiB, 16 * MiB, 4 * MiB);
    EXPECT_EQ(e.areas(), (std::vector<candidate_area>{{16 * MiB, 40}, {104 * MiB, 47}, {202 * MiB, 26}}));
}

TEST_F(MemScan, LoopingNodeListEnds) {
    // Two nodes pointing at each other: the walk stops at its bound and the
    // scan still keeps clear of both.
    e.node(64 * MiB, NODE_PCI_ROM, 0);
    e.node(128 * MiB, NODE_PCI_ROM, 0);
    // Points the second node back at the first, closing the loop.
    reinterpret_cast<boot_data_node*>(phys_to_virt(128 * MiB))->next_node = 64 * MiB;
    scan_region_for_slots(16 * MiB, 240 * MiB, 16 * MiB, 4 * MiB);
    EXPECT_EQ(e.areas(), (std::vector<candidate_area>{{16 * MiB, 23}, {66 * MiB, 30}, {130 * MiB, 62}}));
    // A lookup of an absent kind also stops on the loop and returns 0.
    EXPECT_EQ(boot_data_find(&e.page, NODE_FW_TABLES), 0u);
}

TEST_F(MemScan, NodeWalkStopsAtItsBound) {
    // boot_data_walk_limit nodes are read, the one after them is not: node
    // number limit - 1 lies at 96 MiB, node number limit at 64 MiB.
    const unsigned n = boot_data_walk_limit - 1;
    // n headers of 16 bytes each, packed from 1 MiB.
    uint8_t* low = e.memory(1 * MiB, n * sizeof(boot_data_node));
    for (unsigned i = 0; i < n; i++) {
        // Each header links to the next 16-byte one; the last links to 96 MiB.
        boot_data_node h{i + 1 < n ? 1 * MiB + (i + 1) * 16 : 96 * MiB, NODE_PCI_ROM, 0};
        std::memcpy(low + i * 16, &h, sizeof(h));
    }
    e.page.hdr.boot_data_head = 1 * MiB;
    // Lets the following e.node calls link on from the last hand-built node.
    e.last_node = 1 * MiB + (n - 1) * 16;
    e.node(96 * MiB, NODE_PCI_ROM, 0);
    e.node(64 * MiB, NODE_FW_TABLES, 0);
    scan_region_for_slots(16 * MiB, 240 * MiB, 16 * MiB, 4 * MiB);
    // [16, 96) MiB gives (80 - 4) / 2 + 1 = 39 slots and [98, 256) MiB gives 78. The unread node
    // at 64 MiB lies inside the first piece, so it is not avoided.
    EXPECT_EQ(e.areas(), (std::vector<candidate_area>{{16 * MiB, 39}, {98 * MiB, 78}}));
    // The lookup stops at the same bound, so the FW_TABLES node is not found.
    EXPECT_EQ(boot_data_find(&e.page, NODE_FW_TABLES), 0u);
}

// Kept pages are whole 1 GiB-aligned gibibytes inside the region, taken lowest first. The pieces
// around them fill as usual, and one shorter than the 40 MiB image is dropped. [3 GiB, 4 GiB)
// gives (1024 - 40) / 2 + 1 = 493 slots.
TEST_F(MemScan, WholeGibPagesKeptFree) {
    struct {
        const char* name;
        uint64_t start, end, keep;
        std::vector<candidate_area> expected;
        uint64_t keep_after;
    } cases[] = {
        {"two of three pages kept", 16 * MiB, 4 * GiB, 2, {{16 * MiB, 485}, {3 * GiB, 493}}, 0},
        {"more to keep than the region has", 16 * MiB, 3 * GiB + 8 * MiB, 5, {{16 * MiB, 485}}, 3},
        {"no whole aligned page inside", 1 * GiB + 2 * MiB, 2 * GiB - 2 * MiB, 1, {{1 * GiB + 2 * MiB, 491}}, 1},
        {"head too short for the image", 1 * GiB - 20 * MiB, 3 * GiB, 1, {{2 * GiB, 493}}, 0},
        {"head of exactly the image", 1 * GiB - 40 * MiB, 3 * GiB, 1, {{1 * GiB - 40 * MiB, 1}, {2 * GiB, 493}}, 0},
        {"tail of exactly the image", 16 * MiB, 2 * GiB + 40 * MiB, 1, {{16 * MiB, 485}, {2 * GiB, 1}}, 0},
        {"region of exactly one page", 1 * GiB, 2 * GiB, 1, {}, 0},
        {"tail too short for the image", 16 * MiB, 2 * GiB + 38 * MiB, 1, {{16 * MiB, 485}}, 0},
        {"nothing to keep", 16 * MiB, 2 * GiB, 0, {{16 * MiB, 997}}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_placement_state();
        placement_ceiling = 1ull << 46;
        gib_pages_to_keep = c.keep;
        scan_region_for_slots(c.start, c.end - c.start, 16 * MiB, 40 * MiB);
        EXPECT_EQ(e.areas(), c.expected);
        // The unfound count stays for later regions: 5 minus the 2 whole pages of [16 MiB, 3 GiB +
        // 8 MiB) leaves 3.
        EXPECT_EQ(gib_pages_to_keep, c.keep_after);
        EXPECT_EQ(total_slots, slots_of_areas());
    }
}

TEST_F(MemScan, KeptPagesAreTakenInScanOrder) {
    gib_pages_to_keep = 3;
    // The order of the calls, not the addresses, decides which pages are kept. This scan takes [4,
    // 6) GiB, leaving one for [1, 2) GiB, so [2, 3) GiB stays in the areas with 493 slots.
    scan_region_for_slots(4 * GiB, 2 * GiB, 16 * MiB, 40 * MiB);   // both pages kept
    scan_region_for_slots(16 * MiB, 3 * GiB - 16 * MiB, 16 * MiB, 40 * MiB);  // [1, 2) GiB kept
    EXPECT_EQ(e.areas(), (std::vector<candidate_area>{{16 * MiB, 485}, {2 * GiB, 493}}));
    EXPECT_EQ(gib_pages_to_keep, 0u);
}

TEST_F(MemScan, HundredAreasAtMost) {
    // 120 regions of 4 MiB, 8 MiB apart: only the first 100 are recorded.
    for (unsigned i = 0; i < 120; i++) scan_region_for_slots(100 * MiB + i * 8 * MiB, 4 * MiB, 16 * MiB, 2 * MiB);
    ASSERT_EQ(candidate_area_count, 100u);
    // Areas past the 100th are dropped with their slots: 100 x 2 = 200.
    EXPECT_EQ(total_slots, 200u);
    EXPECT_EQ(candidate_areas[99].start, 100 * MiB + 99 * 8 * MiB);

    // The limit also ends a region cut into many pieces.
    reset_placement_state();
    placement_ceiling = 1ull << 46;
    for (unsigned i = 0; i < 98; i++) scan_region_for_slots(100 * MiB + i * 8 * MiB, 4 * MiB, 16 * MiB, 2 * MiB);
    // The three 2 MiB ranges cut [2 GiB, 2 GiB + 32 MiB) into [0, 4), [6, 10), [12, 16) and [18,
    // 32) MiB from its start. Only the first two fit before the limit.
    avoid_ranges[4] = {2 * GiB + 4 * MiB, 2 * MiB};
    avoid_ranges[5] = {2 * GiB + 10 * MiB, 2 * MiB};
    avoid_ranges[6] = {2 * GiB + 16 * MiB, 2 * MiB};
    scan_region_for_slots(2 * GiB, 32 * MiB, 16 * MiB, 2 * MiB);
    EXPECT_EQ(candidate_area_count, 100u);
    EXPECT_EQ(candidate_areas[98], (candidate_area{2 * GiB, 2}));
    EXPECT_EQ(candidate_areas[99], (candidate_area{2 * GiB + 6 * MiB, 2}));
    // 98 areas of 2 slots, plus 2 + 2 from the two pieces that fit.
    EXPECT_EQ(total_slots, 98u * 2 + 4);
}

TEST_F(MemScan, DroppedStoreAddsNoSlots) {
    // 99 areas, then a region that gives a head and a tail around a kept
    // GiB page: the head is the 100th area, the tail is dropped.
    for (unsigned i = 0; i < 99; i++) scan_region_for_slots(100 * MiB + i * 8 * MiB, 4 * MiB, 16 * MiB, 2 * MiB);
    gib_pages_to_keep = 1;
    // [2 GiB - 8 MiB, 3 GiB + 8 MiB) keeps [2, 3) GiB. Its head gives (8 - 2) / 2 + 1 = 4 slots;
    // its tail would give 4 more but finds the table full.
    scan_region_for_slots(2 * GiB - 8 * MiB, 1 * GiB + 16 * MiB, 16 * MiB, 2 * MiB);
    EXPECT_EQ(candidate_area_count, 100u);
    EXPECT_EQ(candidate_areas[99], (candidate_area{2 * GiB - 8 * MiB, 4}));
    EXPECT_EQ(total_slots, 99u * 2 + 4);
    // The page still counts as kept even though the tail after it was dropped.
    EXPECT_EQ(gib_pages_to_keep, 0u);
}
