/*
 * Tests the identity page-table builder at both paging depths, along with the table page pool, the
 * boot map built for the moved image, and the splitting of a 2 MiB leaf to change one 4 KiB entry.
 * Direct calls work on a fresh_tree, a top table plus a pool of pages in simulated memory.
 * Boot-map tests use sim_image, with globals reset by reset_extract_state. Results are read back
 * with walk_tree, and its 2 MiB regions are compared to regions_of the requested ranges and its
 * page count to table_pages_for, so a missing, extra or wasted table shows up. depth_test takes a
 * bool parameter that turns on five-level paging before each test.
 */
#include "extract/ident_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "extract_fixture.h"
#include "fakes/screen.h"

using namespace varnu;
using namespace extract_test;
using fake::the_machine;

namespace {

// Bit 58, as expected in link entries at levels 4 and 5.
constexpr uint64_t MARK58 = 1ull << 58;

// A top-level table and a pool of pages right after it, for direct calls of
// kernel_ident_mapping_init.
struct fresh_tree {
    // Covers the top table at base and the pool pages right after it, so both can be read back
    // through table().
    fake::phys_window mem;
    // The pool starts one page above the top table, so pages_used counts pool pages only, never
    // the top.
    table_page_pool pool;
    ident_map_context ctx{};
    uint64_t top;

    explicit fresh_tree(int pool_pages, uint64_t base = 0x7000000)
        : mem(base, (pool_pages + 1) * SZ_4K), pool{base + SZ_4K, pool_pages * SZ_4K, 0}, top(base) {
        // Pages come from take_table_page on this pool, with the standard leaf and table flags.
        ctx.alloc_page = take_table_page;
        ctx.alloc_context = &pool;
        ctx.leaf_flags = IDENT_LEAF_FLAGS;
        ctx.table_flags = IDENT_TABLE_FLAGS;
    }
    uint64_t pages_used() const { return pool.handed_out / SZ_4K; }
    uint64_t* table(uint64_t pa) { return reinterpret_cast<uint64_t*>(mem.at(pa)); }
};

// Every leaf maps its own address (less the offset) with the leaf flags;
// every link carries the table flags, with bit 58 exactly at the PML5 and
// PML4 levels.
void expect_well_formed(const page_tree& t, uint64_t leaf_flags, uint64_t table_flags, uint64_t offset = 0,
                        uint64_t enc_mask = 0) {
    // Address bits 12-51 of an entry; an encryption mask bit is not part of the address and so
    // counts as a flag.
    const uint64_t addr_bits = 0x000ffffffffff000ull & ~enc_mask;
    for (auto& l : t.leaves) {
        SCOPED_TRACE(testing::Message() << "leaf at 0x" << std::hex << l.va);
        EXPECT_EQ(l.phys, l.va - offset);
        // For a 2 MiB leaf the low 21 bits are not address, so anything set there counts as a
        // flag; a 4 KiB entry must carry the leaf flags without PTE_LARGE.
        uint64_t flags = l.entry & ~(addr_bits & ~(l.size - 1));
        EXPECT_EQ(flags, l.size == SZ_4K ? (leaf_flags & ~PTE_LARGE) : leaf_flags);
    }
    for (auto& k : t.links) {
        SCOPED_TRACE(testing::Message() << "link level " << k.level << " at 0x" << std::hex << k.va);
        uint64_t flags = k.entry & ~addr_bits;
        EXPECT_EQ(flags, k.level >= 4 ? (table_flags | MARK58) : table_flags);
    }
}

struct depth_test : testing::TestWithParam<bool> {
    // State is reset both before and after, so globals set at one depth never reach the next test.
    void SetUp() override {
        reset_extract_state();
        set_paging_depth(GetParam());
    }
    void TearDown() override { reset_extract_state(); }
    bool five() const { return GetParam(); }
};

std::string depth_name(const testing::TestParamInfo<bool>& p) { return p.param ? "five_level" : "four_level"; }

// ---------------------------------------------------------------------------
// kernel_ident_mapping_init over a fresh tree

struct range_case {
    const char* name;
    // Each pair is one call's start and exclusive end, and all calls go to the same tree.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [start, end) per call
    // Set where the addresses need five-level tables; such cases are skipped at four levels.
    bool five_level_only;
};

const range_case range_cases[] = {
    {"one byte maps its whole 2 MiB region", {{0x40123456, 0x40123457}}, false},
    {"empty range maps nothing", {{0x40000000, 0x40000000}}, false},
    {"inverted range maps nothing", {{0x40200000, 0x40000000}}, false},
    {"across a 1 GiB boundary", {{SZ_1G - 0x1000, SZ_1G + 0x1000}}, false},
    {"ends exactly on a 1 GiB boundary", {{SZ_1G - SZ_2M, SZ_1G}}, false},
    {"several GiB, unaligned at both ends", {{3 * SZ_1G + 0x1234, 6 * SZ_1G + 0x5000}}, false},
    {"across a 512 GiB boundary", {{SZ_512G - 3 * SZ_2M - 5, SZ_512G + SZ_2M + 1}}, false},
    {"overlapping calls share their regions", {{0x100000, 0x500000}, {0x300000, 0x900000}}, false},
    {"far apart ranges", {{0, 1}, {3 * SZ_512G + 5 * SZ_1G, 3 * SZ_512G + 5 * SZ_1G + 1}}, false},
    {"across a 256 TiB boundary", {{SZ_256T - SZ_1G - SZ_2M, SZ_256T + SZ_2M}}, true},
    {"high PML5 slot", {{13 * SZ_256T + 9 * SZ_512G + 7, 13 * SZ_256T + 9 * SZ_512G + 8}}, true},
};

// Every call must return 0. The tree must hold exactly the union of the ranges' 2 MiB regions, all
// as 2 MiB leaves since allow_1g is off, using the fewest table pages table_pages_for allows.
TEST_P(depth_test, MapsExactlyTheRegionsOfEveryRangeWithMinimalTables) {
    for (const range_case& c : range_cases) {
        if (c.five_level_only && !five()) continue;
        SCOPED_TRACE(c.name);
        fresh_tree t(64);
        std::set<uint64_t> expected;
        for (auto [s, e] : c.ranges) {
            EXPECT_EQ(kernel_ident_mapping_init(&t.ctx, t.top, s, e), 0);
            expected.merge(regions_of(s, e));
        }
        page_tree tree = walk_tree(t.top, five());
        EXPECT_EQ(tree.regions_2m(), expected);
        for (auto& l : tree.leaves) EXPECT_EQ(l.size, SZ_2M);
        expect_well_formed(tree, IDENT_LEAF_FLAGS, IDENT_TABLE_FLAGS);
        EXPECT_EQ(t.pages_used(), table_pages_for(expected, five()));
        // Every page handed out is part of the tree: nothing is wasted.
        EXPECT_EQ(tree.tables.size(), t.pages_used() + 1);
    }
}

TEST_P(depth_test, RangeAtTheTopOfTheAddressSpaceStopsThere) {
    // Chunk boundaries past the last address wrap to 0; the walk must end
    // at the range's end instead of starting over from 0.
    fresh_tree t(8);
    // The start lies in the region at 0xffffffffffa00000, so with end ~0 the three regions up to
    // the top are mapped: PD slots 509-511, reached through slot 511 at every level above.
    const uint64_t start = ~0ull - 2 * SZ_2M - 0x1233;
    ASSERT_EQ(kernel_ident_mapping_init(&t.ctx, t.top, start, ~0ull), 0);
    // One new table per level below the top: PDPT and PD, plus a PML4 at five levels.
    EXPECT_EQ(t.pages_used(), five() ? 3u : 2u);
    uint64_t table = t.top;
    for (int level = five() ? 5 : 4; level > 2; level--) {
        const uint64_t* entries = t.table(table);
        for (int i = 0; i < 511; i++) ASSERT_EQ(entries[i], 0u) << "level " << level << " slot " << i;
        table = entries[511] & 0x000ffffffffff000ull;
    }
    const uint64_t* pd = t.table(table);
    for (int i = 0; i < 509; i++) ASSERT_EQ(pd[i], 0u) << "PD slot " << i;
    // Slot i maps (~0 << 21) - (511 - i) * 2 MiB, e.g. slot 509 maps 0xffffffffffa00000.
    for (int i = 509; i < 512; i++) EXPECT_EQ(pd[i], ((~0ull << 21) - (uint64_t)(511 - i) * SZ_2M) | IDENT_LEAF_FLAGS);
}

// Remapping a subrange of a range already mapped across the 512 GiB edge takes no page and leaves
// every byte of the tree as it was.
TEST_P(depth_test, MappingAgainTakesNoPageAndChangesNothing) {
    fresh_tree t(16);
    ASSERT_EQ(kernel_ident_mapping_init(&t.ctx, t.top, SZ_512G - SZ_1G, SZ_512G + SZ_1G), 0);
    std::vector<uint8_t> before(t.mem.host(), t.mem.host() + t.mem.size());
    uint64_t used = t.pages_used();
    EXPECT_EQ(kernel_ident_mapping_init(&t.ctx, t.top, SZ_512G - 0x1234, SZ_512G + 0x1234), 0);
    EXPECT_EQ(t.pages_used(), used);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), t.mem.host()));
}

TEST_P(depth_test, LeavesExistingEntriesOfOtherTablesAlone) {
    // A hand-made tree as the 32-bit entry leaves it: 2 MiB pages with
    // flags 0x183, and a slot that holds only the global bit.
    fresh_tree t(8);
    // At four levels the top is the PML4, with PDPT and PD in the next pages. At five levels the
    // top links to a PML4 in the fourth page. In both cases the pool begins past the hand-made
    // pages.
    uint64_t pml4 = t.top, pdpt = t.top + 0x1000, pd = t.top + 0x2000;
    t.pool.buffer = t.top + 0x3000;
    t.pool.size = 5 * SZ_4K;
    if (five()) {
        t.table(t.top)[0] = (t.top + 0x3000) | 7;
        pml4 = t.top + 0x3000;
        t.pool.buffer = t.top + 0x4000;
        t.pool.size = 4 * SZ_4K;
    }
    t.table(pml4)[0] = pdpt | 7;
    t.table(pdpt)[0] = pd | 7;
    t.table(pd)[3] = (3 * SZ_2M) | 0x183;
    t.table(pd)[4] = PTE_GLOBAL;

    // The range covers regions 3 and 4 of GiB 0. Slot 3 already holds a leaf and slot 4 holds only
    // the global bit, so neither is replaced and no page is taken.
    EXPECT_EQ(kernel_ident_mapping_init(&t.ctx, t.top, 3 * SZ_2M + 5, 5 * SZ_2M), 0);
    EXPECT_EQ(t.pages_used(), 0u);
    EXPECT_EQ(t.table(pd)[3], (3 * SZ_2M) | 0x183);
    EXPECT_EQ(t.table(pd)[4], PTE_GLOBAL);
    EXPECT_EQ(t.table(pml4)[0], pdpt | 7);  // existing links gain no bit 58
    EXPECT_EQ(t.table(pdpt)[0], pd | 7);
}

// The offset is added to every address: 0x200000-0x400001 shows up as the two regions from 5 GiB +
// 0x200000, each mapping physical va - 5 GiB.
TEST_P(depth_test, AddressOffsetShiftsWhatIsMapped) {
    fresh_tree t(8);
    t.ctx.addr_offset = 5 * SZ_1G;
    ASSERT_EQ(kernel_ident_mapping_init(&t.ctx, t.top, 0x200000, 0x400001), 0);
    page_tree tree = walk_tree(t.top, five());
    EXPECT_EQ(tree.regions_2m(), regions_of(5 * SZ_1G + 0x200000, 5 * SZ_1G + 0x400001));
    expect_well_formed(tree, IDENT_LEAF_FLAGS, IDENT_TABLE_FLAGS, 5 * SZ_1G);
}

// Whole aligned GiBs inside the range get 1 GiB leaves and partial ends get 2 MiB leaves. Here
// that is one 2 MiB leaf below 1 GiB, 1 GiB leaves for GiB 1 and 2, and a 2 MiB leaf at 3 GiB for
// the last byte.
TEST_P(depth_test, GigabyteLeavesOnlyForWholeAlignedGigabytes) {
    fresh_tree t(8);
    t.ctx.allow_1g = 1;
    ASSERT_EQ(kernel_ident_mapping_init(&t.ctx, t.top, SZ_1G - SZ_2M, 3 * SZ_1G + 1), 0);
    page_tree tree = walk_tree(t.top, five());
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (auto& l : tree.leaves) got.push_back({l.va, l.size});
    std::vector<std::pair<uint64_t, uint64_t>> want = {
        {SZ_1G - SZ_2M, SZ_2M}, {SZ_1G, SZ_1G}, {2 * SZ_1G, SZ_1G}, {3 * SZ_1G, SZ_2M}};
    EXPECT_EQ(got, want);
    expect_well_formed(tree, IDENT_LEAF_FLAGS, IDENT_TABLE_FLAGS);
    // An existing 1 GiB leaf is kept and its chunk skipped, even where a
    // 2 MiB map is asked for.
    uint64_t used = t.pages_used();
    t.ctx.allow_1g = 0;
    EXPECT_EQ(kernel_ident_mapping_init(&t.ctx, t.top, SZ_1G + 0x1000, SZ_1G + 0x5000), 0);
    EXPECT_EQ(t.pages_used(), used);
    EXPECT_EQ(walk_tree(t.top, five()).leaves.size(), tree.leaves.size());
}

TEST_P(depth_test, DefaultTableFlagsCarryTheEncryptionMask) {
    const uint64_t mask = 1ull << 47;
    cc_encrypt_mask = mask;
    pte_addr_bits = 0xfffffffffffffull & ~mask;
    fresh_tree t(8);
    // Zero asks for the default, which the call fills in as mask | IDENT_TABLE_FLAGS. Because
    // pte_addr_bits leaves out the mask, table addresses can still be read from entries that carry
    // it.
    t.ctx.table_flags = 0;
    t.ctx.leaf_flags = mask | IDENT_LEAF_FLAGS;
    ASSERT_EQ(kernel_ident_mapping_init(&t.ctx, t.top, 0x30000000, 0x50000000), 0);
    EXPECT_EQ(t.ctx.table_flags, mask | IDENT_TABLE_FLAGS);
    page_tree tree = walk_tree(t.top, five(), mask);
    EXPECT_EQ(tree.regions_2m(), regions_of(0x30000000, 0x50000000));
    expect_well_formed(tree, mask | IDENT_LEAF_FLAGS, mask | IDENT_TABLE_FLAGS, 0, mask);
    // A second call finds its tables through the masked addresses.
    EXPECT_EQ(kernel_ident_mapping_init(&t.ctx, t.top, 0x30000000, 0x30000001), 0);
    EXPECT_EQ(walk_tree(t.top, five(), mask).regions_2m(), regions_of(0x30000000, 0x50000000));
}

TEST_P(depth_test, ExhaustedPoolFailsAndKeepsWhatWasLinked) {
    // Enough pages for the path to GiB 0 and one more directory.
    const uint64_t path = five() ? 3 : 2;
    fresh_tree t((int)path + 1);
    ASSERT_EQ(kernel_ident_mapping_init(&t.ctx, t.top, 0, 1), 0);
    ASSERT_EQ(t.pages_used(), path);
    EXPECT_EQ(kernel_ident_mapping_init(&t.ctx, t.top, SZ_1G, 3 * SZ_1G + 1), -12);
    EXPECT_EQ(t.pool.handed_out, t.pool.size);
    EXPECT_EQ(take_table_page(&t.pool), 0u);
    page_tree tree = walk_tree(t.top, five());
    std::set<uint64_t> want = regions_of(0, 1);
    want.merge(regions_of(SZ_1G, 2 * SZ_1G));
    EXPECT_EQ(tree.regions_2m(), want);
    expect_well_formed(tree, IDENT_LEAF_FLAGS, IDENT_TABLE_FLAGS);

    // A fresh tree whose very first path cannot be completed stays empty.
    fresh_tree u((int)path - 1);
    EXPECT_EQ(kernel_ident_mapping_init(&u.ctx, u.top, 0, 1), -12);
    EXPECT_TRUE(walk_tree(u.top, five()).leaves.empty());
}

// Pages come from the buffer in 4 KiB steps; once handed_out reaches size every call returns 0 and
// handed_out stays put.
TEST(TablePool, HandsOutPagesInOrderUntilUsedUp) {
    table_page_pool pool{0x100000, 3 * SZ_4K, 0};
    EXPECT_EQ(take_table_page(&pool), 0x100000u);
    EXPECT_EQ(take_table_page(&pool), 0x101000u);
    EXPECT_EQ(take_table_page(&pool), 0x102000u);
    EXPECT_EQ(take_table_page(&pool), 0u);
    EXPECT_EQ(pool.handed_out, 3 * SZ_4K);
}

// ---------------------------------------------------------------------------
// The boot map

TEST_P(depth_test, FreshBootMapHoldsImagePageCommandLineAndNodes) {
    sim_image img;
    // At five levels the loader's top table gets an entry; the end of the test shows the build
    // never writes those tables.
    if (five()) reinterpret_cast<uint64_t*>(img.loader_tables.host())[0] = 0x6100000 | 0x67;
    std::vector<uint8_t> loader_before(img.loader_tables.host(), img.loader_tables.host() + 0x1000);
    // One node straddles 12 GiB, the other 512 GiB; the list is followed
    // through the nodes themselves.
    img.add_nodes({{12 * SZ_1G - 8, 0x40}, {SZ_512G - 0x10, 0x200020}});

    // The top table and pool come from the area's first 0x20000 bytes, and CR3 is loaded with the
    // top. Each node's mapped span is 16 bytes plus its payload_len.
    build_boot_ident_maps(img.page());

    EXPECT_EQ(active_loader_page, img.page());
    EXPECT_EQ(ident_map_top, sim_image::area);
    EXPECT_EQ(the_machine().cr3, sim_image::area);
    EXPECT_EQ(boot_table_pool.buffer, sim_image::area);
    EXPECT_EQ(boot_table_pool.size, 0x20000u);

    std::set<uint64_t> want = img.base_regions();
    want.merge(regions_of(12 * SZ_1G - 8, 12 * SZ_1G - 8 + 16 + 0x40));
    want.merge(regions_of(SZ_512G - 0x10, SZ_512G - 0x10 + 16 + 0x200020));
    page_tree tree = walk_tree(ident_map_top, five());
    EXPECT_EQ(tree.regions_2m(), want);
    expect_well_formed(tree, IDENT_LEAF_FLAGS, IDENT_TABLE_FLAGS);
    // The top itself is the pool's first page, hence the 1 +.
    EXPECT_EQ(boot_table_pool.handed_out / SZ_4K, 1 + table_pages_for(want, five()));

    // The pool was cleared (no garbage left in pages not handed out), the
    // last page of the area is not the pool's, and the loader's tables were
    // never written.
    for (uint64_t off = boot_table_pool.handed_out; off < 0x20000; off++)
        ASSERT_EQ(img.tables.host()[off], 0) << "pool byte 0x" << std::hex << off;
    // The area's last page keeps its 0xaa fill: it is outside the pool and never cleared.
    EXPECT_EQ(img.area_page(32)[0], 0xaaaaaaaaaaaaaaaaull);
    EXPECT_TRUE(std::equal(loader_before.begin(), loader_before.end(), img.loader_tables.host()));
}

// When CR3 already holds the entry tables they are kept as the boot map. The pool then starts
// after their six pages at area + 0x6000 with 0x1a000 bytes, and only regions outside 0-4 GiB take
// pages.
TEST_P(depth_test, KeepsTheEntryTablesWhenTheyAreInUse) {
    sim_image img;
    img.build_entry_tables();
    uint64_t live = sim_image::area;
    if (five()) {
        // The paging-depth switch put a PML5 in the last page of the area
        // whose only entry names the entry tables' PML4.
        std::memset(img.area_page(32), 0, SZ_4K);
        img.area_page(32)[0] = sim_image::area | 0x67;
        live = sim_image::area + 0x20000;
    }
    the_machine().cr3 = live;
    std::vector<uint64_t> pd_before(img.area_page(2), img.area_page(2) + 2048);

    build_boot_ident_maps(img.page());

    EXPECT_EQ(ident_map_top, live);
    EXPECT_EQ(the_machine().cr3, live);
    EXPECT_EQ(boot_table_pool.buffer, sim_image::area + 0x6000);
    EXPECT_EQ(boot_table_pool.size, 0x1a000u);
    // The image lies inside the 0-4 GiB map: its leaves are untouched. The
    // page (4.5 GiB) and the command line (33.8 GiB) each take one directory
    // from the pool, linked into the entry tables' PDPT.
    EXPECT_TRUE(std::equal(pd_before.begin(), pd_before.end(), img.area_page(2)));
    EXPECT_EQ(boot_table_pool.handed_out, 2 * SZ_4K);
    EXPECT_EQ(img.area_page(1)[4], (sim_image::area + 0x6000) | IDENT_TABLE_FLAGS);
    EXPECT_EQ(img.area_page(1)[33], (sim_image::area + 0x7000) | IDENT_TABLE_FLAGS);
    if (five()) {
        EXPECT_EQ(img.area_page(32)[0], sim_image::area | 0x67);
    }

    page_tree tree = walk_tree(ident_map_top, five());
    std::set<uint64_t> want = regions_of(0, 4 * SZ_1G);
    want.merge(img.base_regions());
    EXPECT_EQ(tree.regions_2m(), want);
    for (auto& l : tree.leaves) EXPECT_EQ(l.phys, l.va);
    // Pool bytes past the two pages handed out were cleared as well.
    for (uint64_t off = 0x8000; off < 0x20000; off++) ASSERT_EQ(img.tables.host()[off], 0);
}

// With a zero command-line address, the page still maps its own region, and the region at address
// 0 is mapped as well.
TEST_P(depth_test, PageWithoutCommandLineMapsTheFirstRegion) {
    sim_image img;
    img.set_cmdline(0);
    build_boot_ident_maps(img.page());
    std::set<uint64_t> want = regions_of(sim_image::head, sim_image::area_end);
    want.merge(regions_of(sim_image::page_pa, sim_image::page_pa + 1));
    want.insert(0);
    EXPECT_EQ(walk_tree(ident_map_top, five()).regions_2m(), want);
}

TEST_P(depth_test, CommandLineNearARegionEndMapsBothRegions) {
    sim_image img;
    // The 2048 bytes from 0x9ffc00 end at 0xa00400, so the region from 0xa00000 must be mapped
    // along with the one below it.
    img.set_cmdline(0x9ffc00);
    build_boot_ident_maps(img.page());
    EXPECT_NE(walk_tree(ident_map_top, five()).find(0xa00000 + 0x3ff), nullptr);
}

TEST_P(depth_test, LoopingNodeListEnds) {
    // The second node points back at the first: the walk stops at its bound
    // with both nodes mapped.
    sim_image img;
    img.add_nodes({{12 * SZ_1G, 0x40}, {20 * SZ_1G, 0x40}});
    uint64_t first = 12 * SZ_1G;
    std::memcpy(phys_ptr<uint8_t>(20 * SZ_1G) + offsetof(boot_data_node, next_node), &first, sizeof first);

    build_boot_ident_maps(img.page());

    std::set<uint64_t> want = img.base_regions();
    want.merge(regions_of(12 * SZ_1G, 12 * SZ_1G + 0x50));
    want.merge(regions_of(20 * SZ_1G, 20 * SZ_1G + 0x50));
    EXPECT_EQ(walk_tree(ident_map_top, five()).regions_2m(), want);
}

TEST_P(depth_test, ExhaustedPoolStopsTheBuildBeforeCr3Moves) {
    fake::text_screen screen(80, 25);
    sim_image img;
    std::vector<std::pair<uint64_t, uint32_t>> nodes;
    // 40 nodes 2 GiB apart from 50 GiB each need a directory of their own, more than the 32 pages
    // of the pool, so the build halts. CR3 still naming the loader's tables shows it is loaded
    // only after every range is mapped.
    for (uint64_t i = 0; i < 40; i++) nodes.push_back({(50 + 2 * i) * SZ_1G, 8});
    img.add_nodes(nodes);
    EXPECT_THROW(build_boot_ident_maps(img.page()), fake::halted);
    EXPECT_EQ(screen.all().substr(0, 64), "||Error: kernel_ident_mapping_init() failed||| -- System halted|");
    EXPECT_EQ(the_machine().cr3, sim_image::loader_top);
}

TEST_P(depth_test, MapBootRangeRoundsOutAndStopsWhenThePoolIsGone) {
    sim_image img;
    build_boot_ident_maps(img.page());
    std::set<uint64_t> before = walk_tree(ident_map_top, five()).regions_2m();

    // Ranges round out to 2 MiB: 7 GiB + 5 up to 7 GiB + 5 + 6 MiB covers the four regions from 7
    // GiB.
    map_boot_range_2m(7 * SZ_1G + 5, 7 * SZ_1G + 5 + 3 * SZ_2M);
    map_boot_range_2m(9 * SZ_1G, 9 * SZ_1G);  // empty after rounding
    std::set<uint64_t> want = before;
    want.merge(regions_of(7 * SZ_1G, 7 * SZ_1G + 4 * SZ_2M));
    EXPECT_EQ(walk_tree(ident_map_top, five()).regions_2m(), want);

    fake::text_screen screen(80, 25);
    // With the pool marked used up, the next directory the call needs halts with the mapping
    // error.
    boot_table_pool.handed_out = boot_table_pool.size;
    EXPECT_THROW(map_boot_range_2m(11 * SZ_1G, 11 * SZ_1G + 1), fake::halted);
    EXPECT_NE(screen.all().find("Error: kernel_ident_mapping_init() failed"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Changing single 4 KiB entries

struct changed_page {
    // The target is page 3 (0x3010 >> 12) of its 2 MiB region.
    static constexpr uint64_t target = 0x246803010;  // in the 2 MiB region at 0x246800000
    static constexpr uint64_t region = target & ~(SZ_2M - 1);
};

// Splitting the region's 2 MiB leaf takes the next pool page as a table of 512 entries mapping the
// same addresses, with entry 3 losing PTE_PRESENT; exactly one link names that table.
TEST_P(depth_test, ChangeSplitsTheLeafOnceThenEditsOneEntry) {
    sim_image img;
    build_boot_ident_maps(img.page());
    img.memory_at(changed_page::target & ~(SZ_4K - 1), SZ_4K);
    map_boot_range_2m(changed_page::target, changed_page::target + 1);  // what the fault would do
    uint64_t used = boot_table_pool.handed_out;
    // The split takes the pool page right after the ones used so far.
    uint64_t pt = boot_table_pool.buffer + used;
    // Cleared so that only the change's own CR3 writes are counted.
    the_machine().cr_writes.clear();

    ASSERT_EQ(page_clear_present(changed_page::target), 0);
    EXPECT_EQ(boot_table_pool.handed_out, used + SZ_4K);
    const uint64_t* ptes = phys_ptr<const uint64_t>(pt);
    for (uint64_t i = 0; i < 512; i++) {
        uint64_t want = (changed_page::region + i * SZ_4K) | (IDENT_LEAF_FLAGS & ~PTE_LARGE);
        if (i == 3) want &= ~PTE_PRESENT;
        ASSERT_EQ(ptes[i], want) << "entry " << i;
    }
    page_tree tree = walk_tree(ident_map_top, five());
    EXPECT_EQ(tree.find(changed_page::target), nullptr);
    ASSERT_NE(tree.find(changed_page::target + SZ_4K), nullptr);
    EXPECT_EQ(tree.find(changed_page::target + SZ_4K)->size, SZ_4K);
    int links_to_pt = 0;
    for (auto& k : tree.links) {
        if (k.table != pt) continue;
        links_to_pt++;
        EXPECT_EQ(k.entry, pt | IDENT_TABLE_FLAGS);
    }
    EXPECT_EQ(links_to_pt, 1);
    // CR3 reloaded after the split and after the change; no cache work
    // without an encryption bit.
    EXPECT_EQ(the_machine().cr_writes, (std::vector<std::pair<int, uint64_t>>{{3, ident_map_top}, {3, ident_map_top}}));
    EXPECT_EQ(the_machine().mfences, 0);
    EXPECT_TRUE(the_machine().clflushes.empty());

    // A second change in the same region takes no page.
    img.memory_at(changed_page::region + 0x1ff000, SZ_4K);
    // The second argument is set and the third cleared: entry 511 gains bit 62 and loses
    // PTE_WRITABLE in the table made by the first change.
    ASSERT_EQ(change_page_entry_bits(changed_page::region + 0x1ff000, 1ull << 62, PTE_WRITABLE), 0);
    EXPECT_EQ(boot_table_pool.handed_out, used + SZ_4K);
    EXPECT_EQ(ptes[511], ((changed_page::region + 0x1ff000) | 0x161 | (1ull << 62)));
}

// With a mask set, the build derives pte_addr_bits without it, and leaf entries carry it. Clearing
// or setting the mask on one page changes only entry 3, with one mfence and a clflush of each of
// the page's 64 lines, 64 bytes apart.
TEST_P(depth_test, EncryptionChangesFlushThePageAroundTheEntry) {
    const uint64_t mask = 1ull << 47;
    cc_encrypt_mask = mask;
    sim_image img;
    build_boot_ident_maps(img.page());
    EXPECT_EQ(pte_addr_bits, 0xfffffffffffffull & ~mask);
    img.memory_at(changed_page::target & ~(SZ_4K - 1), SZ_4K);
    map_boot_range_2m(changed_page::target, changed_page::target + 1);
    uint64_t pt = boot_table_pool.buffer + boot_table_pool.handed_out;

    ASSERT_EQ(page_clear_enc_mask(changed_page::target), 0);
    const uint64_t* ptes = phys_ptr<const uint64_t>(pt);
    EXPECT_EQ(ptes[3], (changed_page::region + 3 * SZ_4K) | (IDENT_LEAF_FLAGS & ~PTE_LARGE));
    EXPECT_EQ(ptes[4], (changed_page::region + 4 * SZ_4K) | mask | (IDENT_LEAF_FLAGS & ~PTE_LARGE));
    std::vector<uint64_t> lines;
    for (uint64_t a = 0; a < SZ_4K; a += 64) lines.push_back(changed_page::region + 3 * SZ_4K + a);
    EXPECT_EQ(the_machine().mfences, 1);
    EXPECT_EQ(the_machine().clflushes, lines);

    ASSERT_EQ(page_set_enc_mask(changed_page::target), 0);
    // Setting the mask brings entry 3 back in line with its neighbour one page up.
    EXPECT_EQ(ptes[3], ptes[4] - SZ_4K);
    EXPECT_EQ(the_machine().mfences, 2);
    EXPECT_EQ(the_machine().clflushes.size(), 128u);

    // Clearing the present bit touches no encryption state.
    ASSERT_EQ(page_clear_present(changed_page::target), 0);
    EXPECT_EQ(the_machine().mfences, 2);
    EXPECT_EQ(the_machine().clflushes.size(), 128u);
}

// Both failures return -12 with no CR3 write. First, no table reaches the region; then the split
// has no pool page, and the area's bytes stay unchanged.
TEST_P(depth_test, ChangeFailsWithoutAPageOrAMapping) {
    sim_image img;
    build_boot_ident_maps(img.page());
    img.memory_at(changed_page::target & ~(SZ_4K - 1), SZ_4K);
    the_machine().cr_writes.clear();
    // Nothing maps the region (on the machine the read would have faulted
    // and mapped it): no table names it, so there is nothing to change.
    EXPECT_EQ(change_page_entry_bits(changed_page::target, 0, 1), -12);
    EXPECT_TRUE(the_machine().cr_writes.empty());

    map_boot_range_2m(changed_page::target, changed_page::target + 1);
    boot_table_pool.handed_out = boot_table_pool.size;
    std::vector<uint8_t> before(img.tables.host(), img.tables.host() + 0x21000);
    EXPECT_EQ(page_clear_present(changed_page::target), -12);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), img.tables.host()));
    EXPECT_TRUE(the_machine().cr_writes.empty());
}

// Every depth_test runs once with four-level and once with five-level paging, named by depth_name.
INSTANTIATE_TEST_SUITE_P(Depths, depth_test, testing::Bool(), depth_name);

}  // namespace
