// The test loader's decisions on the host: a wrong page or a wrong place
// here would make every boot test prove the wrong thing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/loader/guard_records.h"
#include "tests/loader/page_keep_ranges.h"
#include "tests/loader/plan.h"

using namespace varnu;
using namespace varnu::testkit;

namespace {

loader_options parse_ok(const char* text) {
    loader_options o;
    option_error bad;
    EXPECT_TRUE(parse_loader_options(text, &o, &bad)) << text;
    return o;
}

TEST(LoaderOptions, LoaderWordsThenKernelLineVerbatim) {
    loader_options o = parse_ok("/x/loader.elf entry=32 load=17M+4K la57=1 stale=1 -- nokaslr  mem=1G -- x");
    EXPECT_EQ(o.entry, 32u);
    EXPECT_EQ(o.load, 0x1101000u);
    EXPECT_TRUE(o.la57);
    EXPECT_TRUE(o.stale);
    EXPECT_FALSE(o.high);
    EXPECT_FALSE(o.adjacent);
    ASSERT_NE(o.cmdline, nullptr);
    EXPECT_EQ(std::string(o.cmdline, o.cmdline_len), "nokaslr  mem=1G -- x");
}

TEST(LoaderOptions, CommandLineAbsentOrEmpty) {
    EXPECT_EQ(parse_ok("loader.elf entry=64").cmdline, nullptr);
    EXPECT_EQ(parse_ok(nullptr).cmdline, nullptr);
    loader_options o = parse_ok("loader.elf --");
    ASSERT_NE(o.cmdline, nullptr);
    EXPECT_EQ(o.cmdline_len, 0u);
    // Without the file name QEMU puts first, an option still counts.
    EXPECT_EQ(parse_ok("load=0x1234000 high=1").load, 0x1234000u);
    EXPECT_EQ(parse_ok("loader.elf load=4G+2M").load, 0x100200000ull);
    EXPECT_TRUE(parse_ok("loader.elf adjacent=1").adjacent);
}

TEST(LoaderOptions, RefusedWordsNamedWithWhatTheOptionTakes) {
    const char* flag = "0 or 1";
    const char* size = "a sum of sizes such as 1M, 16M, 0x1234000, 17M+4K or 5G";
    struct {
        const char* text;
        const char* word;   // the word refused
        const char* takes;  // null: not an option of the loader's
    } rows[] = {
        // Options it knows, with values they cannot take, or none.
        {"loader.elf entry=16", "entry=16", "32 or 64"},
        {"loader.elf entry=", "entry=", "32 or 64"},
        {"loader.elf entry=640", "entry=640", "32 or 64"},
        {"loader.elf load=abc", "load=abc", size},
        {"loader.elf load=12Q", "load=12Q", size},
        {"loader.elf load=", "load=", size},
        {"loader.elf load=1M+", "load=1M+", size},
        {"loader.elf load=99999999999999999999", "load=99999999999999999999", size},
        {"loader.elf la57=2", "la57=2", flag},
        {"loader.elf stale=yes", "stale=yes", flag},
        {"loader.elf high=10", "high=10", flag},
        {"loader.elf adjacent=yes", "adjacent=yes", flag},
        {"loader.elf entry=32 la57", "la57", flag},
        // The refused word is the first bad one, after good ones.
        {"loader.elf entry=32 load=16M stale=1 high=x -- la57=2", "high=x", flag},
        // Words that are no option of the loader's: a prefix or an extension
        // of a name is not the name.
        {"loader.elf bogus=1", "bogus=1", nullptr},
        {"loader.elf nokaslr --", "nokaslr", nullptr},
        {"loader.elf entry32", "entry32", nullptr},
        {"loader.elf entr=32", "entr=32", nullptr},
        {"loader.elf la57x=1", "la57x=1", nullptr},
        {"loader.elf =1", "=1", nullptr},
    };
    for (const auto& row : rows) {
        loader_options o;
        option_error bad;
        EXPECT_FALSE(parse_loader_options(row.text, &o, &bad)) << row.text;
        ASSERT_NE(bad.word, nullptr) << row.text;
        EXPECT_EQ(std::string(bad.word, bad.len), row.word) << row.text;
        if (row.takes) {
            ASSERT_NE(bad.takes, nullptr) << row.text;
            EXPECT_STREQ(bad.takes, row.takes) << row.text;
        } else {
            EXPECT_EQ(bad.takes, nullptr) << row.text << ": " << bad.takes;
        }
    }
}

// A small image: header, a two-sector setup part and a protected-mode part.
std::vector<uint8_t> make_image(uint8_t jump_disp = 0x6a, uint8_t sectors = 2) {
    std::vector<uint8_t> img((sectors + 1) * 512 + 0x400, 0);
    for (size_t i = 0x170; i < 0x1f0; ++i) img[i] = 0xff;
    img[0x1f1] = sectors;
    uint32_t paras = 0x400 / 16;
    std::memcpy(&img[0x1f4], &paras, 4);
    img[0x1fe] = 0x55;
    img[0x1ff] = 0xaa;
    img[0x200] = 0xeb;
    img[0x201] = jump_disp;
    std::memcpy(&img[0x202], "HdrS", 4);
    img[0x206] = 0x0f;
    img[0x207] = 0x02;
    uint32_t align = 0x200000, work = 0x3000000, ceiling = 0x7fffffff, capacity = 0x7ff;
    std::memcpy(&img[0x230], &align, 4);
    std::memcpy(&img[0x260], &work, 4);
    std::memcpy(&img[0x22c], &ceiling, 4);
    std::memcpy(&img[0x238], &capacity, 4);
    uint64_t favoured = 0x1000000;
    std::memcpy(&img[0x258], &favoured, 8);
    // Setup code right after the header: must never reach the page.
    for (size_t i = 0x26c; i < 0x400; ++i) img[i] = 0xcc;
    return img;
}

TEST(ImageFacts, HeaderLengthFollowsTheJump) {
    auto img = make_image();
    image_facts f;
    ASSERT_EQ(read_image_facts(img.data(), (uint32_t)img.size(), &f), nullptr);
    EXPECT_EQ(f.header_end, 0x26cu);
    EXPECT_EQ(f.pm_offset, 3u * 512);
    EXPECT_EQ(f.pm_size, 0x400u);
    EXPECT_EQ(f.protocol_version, 0x020f);
    EXPECT_EQ(work_area_start(f, 1 << 20), 0x1000000u);           // raised to 16 MiB
    EXPECT_EQ(work_area_start(f, 17 * MiB + 4 * KiB), 18 * MiB);  // aligned up
    EXPECT_EQ(work_area_start(f, 5 * GiB + 1), 5 * GiB + 2 * MiB);

    auto shorter = make_image(0x40);  // an older, shorter header
    ASSERT_EQ(read_image_facts(shorter.data(), (uint32_t)shorter.size(), &f), nullptr);
    EXPECT_EQ(f.header_end, 0x242u);
    auto longer = make_image(0x7e);   // a newer one: copy only what is known
    ASSERT_EQ(read_image_facts(longer.data(), (uint32_t)longer.size(), &f), nullptr);
    EXPECT_EQ(f.header_end, 0x26cu);
}

TEST(ImageFacts, RefusesBrokenImages) {
    image_facts f;
    auto img = make_image();
    img[0x202] = 'X';
    EXPECT_NE(read_image_facts(img.data(), (uint32_t)img.size(), &f), nullptr);
    img = make_image();
    EXPECT_NE(read_image_facts(img.data(), (uint32_t)img.size() - 1, &f), nullptr);  // part runs past the end
    img = make_image();
    img[0x1f1] = 0;  // 0 means 4 sectors: the part no longer fits
    EXPECT_NE(read_image_facts(img.data(), (uint32_t)img.size(), &f), nullptr);
    EXPECT_NE(read_image_facts(img.data(), 0x200, &f), nullptr);
}

TEST(Page, FilledFromZeroWithHeaderAndLoaderFields) {
    auto img = make_image(0x40);
    image_facts f;
    ASSERT_EQ(read_image_facts(img.data(), (uint32_t)img.size(), &f), nullptr);
    e820_range map[2] = {{0, 0x9fc00, E820_USABLE}, {0x100000, 0xff00000, E820_USABLE}};
    page_inputs in{map, 2, 0x1234000, 0x123456789ull, 0x7f000000, 0x1000, 3, 7, false, 0};
    loader_info_page page;
    std::memset(&page, 0x77, sizeof page);
    build_page(&page, img.data(), f, in);
    auto* b = reinterpret_cast<const uint8_t*>(&page);
    EXPECT_EQ(page.hdr.header_magic, HDRS_MAGIC);
    EXPECT_EQ(b[0x241], 0);  // beyond the shorter header: not copied
    EXPECT_EQ(page.hdr.loader_id, test_loader_id);
    EXPECT_EQ(page.hdr.entry32_address, 0x1234000u);
    EXPECT_EQ(page.hdr.cmdline_addr_lo, 0x23456789u);
    EXPECT_EQ(page.cmdline_addr_hi, 1u);
    EXPECT_EQ(page.hdr.initrd_base_lo, 0x7f000000u);
    EXPECT_EQ(page.hdr.initrd_len_lo, 0x1000u);
    EXPECT_EQ(page.stale_fields_marker, 0);
    EXPECT_EQ(page.e820_count, 2);
    EXPECT_EQ(page.e820_range_array[1].size, 0xff00000u);
    EXPECT_EQ(page.video.text_mode, 3);
    EXPECT_EQ(page.video.text_cols, 80);
    EXPECT_EQ(page.video.text_rows, 25);
    EXPECT_EQ(page.video.display_kind, 1);
    EXPECT_EQ(page.video.cursor_col, 3);
    EXPECT_EQ(page.video.cursor_row, 7);
    EXPECT_EQ(page.hdr.boot_data_head, 0u);
    for (uint32_t o = 0x26c; o < 0x290; ++o) EXPECT_EQ(b[o], 0) << std::hex << o;

    // Records head the list in the header, which a stale page keeps too.
    for (bool stale : {false, true}) {
        in.stale = stale;
        in.records = 0x1141010;
        build_page(&page, img.data(), f, in);
        EXPECT_EQ(page.hdr.boot_data_head, 0x1141010u) << stale;
    }
}

TEST(Adjacent, PageCommandLineAndGuardsFillTheGap) {
    struct {
        const char* name;
        uint64_t file_end, work_start, work_end;
        uint32_t cmdline_bytes;
        bool fits;
        adjacent_layout want;
    } cases[] = {
        {"17M+4K load, command line", 0x113f200, 0x1200000, 0x16f7000, 14, true,
         {0x1140000, 0x1141000, 0x1141010, 0x1200000 - 0x1141020, 0x16f7000, guard_tail_bytes}},
        {"no command line", 0x113f200, 0x1200000, 0x16f7000, 0, true,
         {0x1140000, 0, 0x1141000, 0x1200000 - 0x1141010, 0x16f7000, guard_tail_bytes}},
        {"file ending on a page boundary", 0x1140000, 0x1200000, 0x16f7000, 0x800, true,
         {0x1140000, 0x1141000, 0x1141800, 0x1200000 - 0x1141810, 0x16f7000, guard_tail_bytes}},
        {"a guard of 16 bytes just fits", 0x11fe000, 0x1200000, 0x16f7000, 0xfe0, true,
         {0x11fe000, 0x11ff000, 0x11fffe0, 16, 0x16f7000, guard_tail_bytes}},
        {"one byte short", 0x11fe000, 0x1200000, 0x16f7000, 0xfe1, false, {}},
        {"aligned load: the work area starts inside the file", 0x123e200, 0x1200000, 0x16f7000, 14, false, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        adjacent_layout a{};
        ASSERT_EQ(plan_adjacent(c.file_end, c.work_start, c.work_end, c.cmdline_bytes, &a), c.fits);
        if (!c.fits) continue;
        EXPECT_EQ(a.page, c.want.page);
        EXPECT_EQ(a.cmdline, c.want.cmdline);
        EXPECT_EQ(a.gap_guard, c.want.gap_guard);
        EXPECT_EQ(a.gap_guard_len, c.want.gap_guard_len);
        EXPECT_EQ(a.gap_guard + 16 + a.gap_guard_len, c.work_start);  // ends where the work area begins
        EXPECT_EQ(a.tail_guard, c.want.tail_guard);
        EXPECT_EQ(a.tail_guard_len, c.want.tail_guard_len);
    }
}

TEST(Page, StaleCopiesTheSectorAndFillsEveryDroppedByte) {
    auto img = make_image();
    image_facts f;
    ASSERT_EQ(read_image_facts(img.data(), (uint32_t)img.size(), &f), nullptr);
    e820_range map[1] = {{0x100000, 0xff00000, E820_USABLE}};
    page_inputs in{map, 1, 0x100000, 0x7fff000, 0, 0, 0, 0, true, 0};
    loader_info_page page;
    build_page(&page, img.data(), f, in);
    auto* b = reinterpret_cast<const uint8_t*>(&page);
    EXPECT_NE(page.stale_fields_marker, 0);
    for (uint32_t o = 0; o < 4096; ++o) {
        if (!page_byte_kept(o)) {
            EXPECT_NE(b[o], 0) << "offset 0x" << std::hex << o;
        }
    }
    // The loader's own fields still hold what it means.
    EXPECT_EQ(page.hdr.cmdline_addr_lo, 0x7fff000u);
    EXPECT_EQ(page.e820_count, 1);
    EXPECT_EQ(page.video.text_cols, 80);
    EXPECT_EQ(page.hdr.header_magic, HDRS_MAGIC);
}

TEST(MemoryPlan, TopDownAvoidsTakenRangesAndHoles) {
    e820_range map[3] = {{0, 0x9fc00, E820_USABLE},
                         {0x100000, 0xbff00000, E820_USABLE},
                         {0x100000000ull, 0x140000000ull, E820_USABLE}};
    memory_plan p;
    p.map = map;
    p.map_count = 3;
    uint64_t a = 0;
    ASSERT_TRUE(p.find_top_down(0x3000, 4096, MiB, 4 * GiB, &a));
    EXPECT_EQ(a, 0xc0000000ull - 0x3000);
    ASSERT_TRUE(p.add_busy(0xbfff0000ull, 0xc0000000ull));
    ASSERT_TRUE(p.find_top_down(0x20000, 4096, MiB, 0x7fffffff, &a));
    EXPECT_EQ(a, 0x7ffdf000ull);  // ends at or below the ceiling
    ASSERT_TRUE(p.find_top_down(0x20000, 4096, MiB, 4 * GiB, &a));
    EXPECT_EQ(a, 0xbfff0000ull - 0x20000);
    ASSERT_TRUE(p.find_top_down(4096, 4096, 4 * GiB, 64 * GiB, &a));
    EXPECT_EQ(a, 0x240000000ull - 4096);
    EXPECT_FALSE(p.find_top_down(0x200000000ull, 4096, 4 * GiB, 64 * GiB, &a));

    EXPECT_TRUE(p.usable(0x100000, 0xc0000000ull));
    EXPECT_FALSE(p.usable(0x100000, 0xc0000001ull));
    EXPECT_FALSE(p.usable(0x9f000, 0x101000));
    EXPECT_NE(p.overlap(0xbfffffffull, 0xc0001000ull), nullptr);
    EXPECT_EQ(p.overlap(0xc0000000ull, 0xc0001000ull), nullptr);
}

TEST(MemoryPlan, AdjacentEntriesJoin) {
    e820_range map[2] = {{0x100000, 0x100000, E820_USABLE}, {0x200000, 0x100000, E820_USABLE}};
    memory_plan p;
    p.map = map;
    p.map_count = 2;
    EXPECT_TRUE(p.usable(0x180000, 0x280000));
}

// What the loader is about to write must be usable RAM that nothing taken
// meets: the image's granted memory, and with adjacent=1 the whole gap from
// the file's end to the work area and the guard after it. The machine of
// 256 MiB as QEMU lays it out: the loader just below 16 MiB, its multiboot
// records in the first MiB.
TEST(MemoryPlan, SpansToWriteMustBeFreeRam) {
    const span loader{0xf80000, 0xfd4000};
    // The sample kernel's image: its protected-mode part and work area.
    const uint64_t pm_size = 0x3e200, work_size = 0x4f7000;
    const uint64_t work_at_216m_end = 216 * MiB + work_size;
    struct row {
        const char* what;
        uint64_t load;
        bool adjacent;
        uint64_t ram_end;
        int unfree;      // index of the span refused (file, work area, gap, tail guard); -1: none
        bool on_loader;  // refused for meeting the loader (else: not RAM)
    } rows[] = {
        {"default load, file and work area", MiB, false, 256 * MiB, -1, false},
        {"adjacent=1 at 1 MiB: the gap's guard runs over the loader", MiB, true, 256 * MiB, 2, true},
        {"adjacent=1 at 8 MiB: the same", 8 * MiB, true, 256 * MiB, 2, true},
        {"adjacent=1 at 17M+4K: clear of it", 17 * MiB + 4 * KiB, true, 256 * MiB, -1, false},
        {"file just below the loader reaches it", loader.start - 0x10000, false, 256 * MiB, 0, true},
        {"work area past the end of RAM", 252 * MiB, false, 256 * MiB, 1, false},
        {"the guard after the work area past the end of RAM", 214 * MiB + 4 * KiB, true, work_at_216m_end + 0x8000, 3, false},
        {"the same without adjacent=1", 214 * MiB + 4 * KiB, false, work_at_216m_end + 0x8000, -1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const e820_range map[2] = {{0, 0x9fc00, E820_USABLE}, {MiB, r.ram_end - MiB, E820_USABLE}};
        memory_plan p;
        p.map = map;
        p.map_count = 2;
        ASSERT_TRUE(p.add_busy(0, MiB));
        ASSERT_TRUE(p.add_busy(loader.start, loader.end));
        const uint64_t work = r.load < 16 * MiB ? 16 * MiB : (r.load + 2 * MiB - 1) & ~(2 * MiB - 1);
        // As the loader checks them: the file (up to the work area) and the
        // work area, then with adjacent=1 the gap and the guard after the
        // work area.
        std::vector<span> spans = {{r.load, std::min(r.load + pm_size, work)}, {work, work + work_size}};
        if (r.adjacent) {
            adjacent_layout a{};
            ASSERT_TRUE(plan_adjacent(r.load + pm_size, work, work + work_size, 14, &a));
            spans.push_back({spans[0].end, work});
            spans.push_back({a.tail_guard, a.tail_guard + 16 + a.tail_guard_len});
        }
        const span* hit = &loader;
        EXPECT_EQ(first_unfree_span(p, spans.data(), (unsigned)spans.size(), &hit), r.unfree);
        if (r.on_loader) {
            ASSERT_NE(hit, nullptr);
            EXPECT_EQ(hit->start, loader.start);
            EXPECT_EQ(hit->end, loader.end);
        } else {
            EXPECT_EQ(hit, nullptr);
        }
    }
    // Empty spans are nothing to write.
    const e820_range map[1] = {{MiB, 255 * MiB, E820_USABLE}};
    memory_plan p;
    p.map = map;
    p.map_count = 1;
    ASSERT_TRUE(p.add_busy(loader.start, loader.end));
    const span empty[2] = {{0xf90000, 0xf90000}, {0x20000000, 0x20000000}};
    const span* hit = &loader;
    EXPECT_EQ(first_unfree_span(p, empty, 2, &hit), -1);
    EXPECT_EQ(hit, nullptr);
}

// Modules as QEMU lays them out right after a loader just below 16 MiB, on
// a machine of 256 MiB; the spans the loader will write into vary.
TEST(ModuleMoves, OnlyModulesInTheWayMoveAndLandClearOfEverything) {
    const e820_range map[2] = {{0, 0x9fc00, E820_USABLE}, {MiB, 255 * MiB, E820_USABLE}};
    const span loader{0xf80000, 0xfd4000};
    const span mods[2] = {{0xfd4000, 0x101d000}, {0x101d000, 0x1029000}};
    struct row {
        const char* what;
        std::vector<span> written;
        bool moves[2];
    } rows[] = {
        {"file low, work area above both", {{MiB, MiB + 0x44200}, {32 * MiB, 48 * MiB}}, {false, false}},
        {"work area from 16 MiB meets the image's tail only", {{MiB, MiB + 0x44200}, {16 * MiB, 0x101d000}}, {true, false}},
        {"a large kernel's work area covers both", {{MiB, MiB + 0x44200}, {16 * MiB, 200 * MiB}}, {true, true}},
        {"file loaded over the initrd only", {{0x1020000, 0x1064200}, {0x1200000, 0x1700000}}, {false, true}},
        {"work area ends where the first module begins", {{0xd00000, 0xfd4000}}, {false, false}},
    };
    for (const row& r : rows) {
        memory_plan p;
        p.map = map;
        p.map_count = 2;
        ASSERT_TRUE(p.add_busy(0, MiB));
        ASSERT_TRUE(p.add_busy(loader.start, loader.end));
        for (const span& w : r.written) ASSERT_TRUE(p.add_busy(w.start, w.end));
        for (const span& m : mods) ASSERT_TRUE(p.add_busy(m.start, m.end));
        uint64_t to[2] = {1, 1};
        ASSERT_EQ(plan_module_moves(p, mods, 2, r.written.data(), (unsigned)r.written.size(), to), -1) << r.what;
        for (unsigned i = 0; i < 2; ++i) {
            const uint64_t size = mods[i].end - mods[i].start;
            if (!r.moves[i]) {
                EXPECT_EQ(to[i], mods[i].start) << r.what << ": module " << i;
                continue;
            }
            EXPECT_NE(to[i], mods[i].start) << r.what << ": module " << i;
            EXPECT_EQ(to[i] % 4096, 0u) << r.what;
            EXPECT_TRUE(p.usable(to[i], to[i] + size)) << r.what;
            auto meets = [&](span s) { return to[i] < s.end && s.start < to[i] + size; };
            for (const span& w : r.written) EXPECT_FALSE(meets(w)) << r.what << ": module " << i;
            for (const span& m : mods) EXPECT_FALSE(meets(m)) << r.what << ": module " << i;
            EXPECT_FALSE(meets(loader)) << r.what;
            // Taken: nothing placed later lands on it.
            EXPECT_NE(p.overlap(to[i], to[i] + size), nullptr) << r.what;
        }
        if (r.moves[0] && r.moves[1]) {
            EXPECT_TRUE(to[0] + (mods[0].end - mods[0].start) <= to[1] || to[1] + (mods[1].end - mods[1].start) <= to[0])
                << r.what << ": the moved modules overlap";
        }
    }
}

TEST(ModuleMoves, NoRoomNamesTheModule) {
    // 32 MiB of memory, a work area over all of it above 16 MiB.
    const e820_range map[1] = {{MiB, 31 * MiB, E820_USABLE}};
    const span mods[2] = {{0xfd4000, 0x101d000}, {0x101d000, 0x1029000}};
    const span written[1] = {{16 * MiB, 32 * MiB}};
    memory_plan p;
    p.map = map;
    p.map_count = 1;
    ASSERT_TRUE(p.add_busy(MiB, 0xfd4000));
    for (const span& w : written) ASSERT_TRUE(p.add_busy(w.start, w.end));
    for (const span& m : mods) ASSERT_TRUE(p.add_busy(m.start, m.end));
    uint64_t to[2];
    EXPECT_EQ(plan_module_moves(p, mods, 2, written, 1, to), 0);
}

TEST(MultibootMap, EntriesAndTypes) {
    struct __attribute__((packed)) mb_entry {
        uint32_t size;
        uint64_t base, len;
        uint32_t type;
    };
    mb_entry e[4] = {{20, 0, 0x9fc00, 1}, {20, 0x9fc00, 0x400, 2}, {20, 0xf0000, 0, 1}, {20, 0x100000, 0x1000, 12}};
    e820_range out[8];
    unsigned n = e820_from_multiboot(reinterpret_cast<const uint8_t*>(e), sizeof e, out, 8);
    ASSERT_EQ(n, 3u);  // the empty entry is dropped
    EXPECT_EQ(out[0].type, (uint32_t)E820_USABLE);
    EXPECT_EQ(out[1].start, 0x9fc00u);
    EXPECT_EQ(out[2].type, (uint32_t)E820_RESERVED);  // unknown kinds are reserved
    EXPECT_EQ(e820_from_multiboot(reinterpret_cast<const uint8_t*>(e), sizeof e, out, 2), 2u);
}

TEST(Checksum, Fnv1a64KnownValues) {
    EXPECT_EQ(fnv1a64(nullptr, 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64(reinterpret_cast<const uint8_t*>("a"), 1), 0xaf63dc4c8601ec8cull);
}

}  // namespace
