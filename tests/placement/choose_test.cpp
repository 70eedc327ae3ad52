// The placement choice: the opt-out, the ranges it avoids, the memory
// options of the command line, the memory maps it reads, the slot it picks
// and the virtual base, with the exact warnings on the screen.
#include <set>

#include "placement_fixture.h"

using namespace placement_test;

namespace {

// Printed when no physical slot is found. The tests compare whole screen lines against it, so its
// wording must match the printed text exactly.
const std::string no_region = "Physical KASLR disabled: no suitable memory region!";
// Printed just before no_region in the cases where the memory map itself yields nothing: a
// rejected firmware map, or an e820 count above the table. The refusals in PhysicalChoiceRefused
// print no_region alone.
const std::string invalid = "Invalid physical address chosen!";

// Every test starts from two usable e820 regions, [0, 0x9fc00) and [1 MiB, 1 GiB), and the command
// line "quiet". Only the second region reaches the 16 MiB minimum. With a 16 MiB load and a 40 MiB
// image it yields one area of (1024 - 16 - 40) / 2 + 1 = 485 slots.
class Choose : public ::testing::Test {
protected:
    env e;
    void SetUp() override {
        e.e820({{0, 0x9fc00, E820_USABLE}, {1 * MiB, 1 * GiB - 1 * MiB, E820_USABLE}});
        e.cmdline("quiet");
    }
    using lines_t = std::vector<std::string>;
};

// A valid virtual base is 2 MiB aligned, at least 16 MiB, and keeps the whole image below 1 GiB.
// For a 40 MiB image that allows 16 MiB to 984 MiB, which is 485 bases.
bool valid_virtual(uint64_t base, uint64_t image) {
    return base % (2 * MiB) == 0 && base >= 16 * MiB && base + image <= 1 * GiB;
}

}  // namespace

// The "--" case differs from MemOption, where mem=2G after "--" is not read: the opt-out is
// honoured anywhere on the line.
TEST_F(Choose, NokaslrLeavesEverythingAlone) {
    struct {
        const char* line;
        bool off;
    } cases[] = {
        {"nokaslr", true},
        {"quiet nokaslr", true},
        {"root=/dev/vda\tnokaslr console=ttyS0", true},
        {"xnokaslr nokaslrx", false},
        {"nokaslr=1", false},
        {"-- nokaslr", true},  // the flag is looked up on the whole line
    };
    // Each case builds its own env with one usable region from 1 MiB, so nothing chosen in an
    // earlier case carries over.
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        env fresh;
        fresh.e820({{1 * MiB, 1 * GiB, E820_USABLE}});
        fresh.cmdline(c.line);
        auto out = fresh.choose();
        if (c.off) {
            // With the opt-out, only the one notice is printed, the physical output stays the 16
            // MiB load address, and no randomness is drawn.
            EXPECT_EQ(fresh.lines(), (lines_t{"KASLR disabled: 'nokaslr' on cmdline."}));
            EXPECT_EQ(out.output, 16 * MiB);
            EXPECT_EQ(out.virt, 0xdead0000u);
            // The KASLR-done bit stays clear, RDRAND never runs and the boot page is not entered
            // in the avoided ranges, so the opt-out is checked before any of that work.
            EXPECT_EQ(fresh.page.hdr.image_state_bits & STATE_KASLR_DONE, 0);
            EXPECT_EQ(fake::the_machine().rdrand_calls, 0);
            EXPECT_EQ(avoid_ranges[AVOID_BOOT_PAGE].size, 0u);
        } else {
            // "xnokaslr nokaslrx" and "nokaslr=1" do not count: only the bare word turns
            // randomisation off. Otherwise nothing is printed and the choice goes ahead.
            EXPECT_EQ(fresh.lines(), lines_t{});
            EXPECT_NE(fresh.page.hdr.image_state_bits & STATE_KASLR_DONE, 0);
            EXPECT_TRUE(valid_virtual(out.virt, 40 * MiB));
        }
    }
}

TEST_F(Choose, WithoutCommandLineEverythingIsRandomised) {
    // With no command line at all, no copy is made and the command-line avoided range stays empty,
    // yet the placement still goes ahead.
    e.no_cmdline();
    auto out = e.choose();
    EXPECT_EQ(e.lines(), lines_t{});
    EXPECT_NE(e.page.hdr.image_state_bits & STATE_KASLR_DONE, 0);
    EXPECT_EQ(avoid_ranges[AVOID_CMDLINE].start, 0u);
    EXPECT_EQ(avoid_ranges[AVOID_CMDLINE].size, 0u);
    EXPECT_EQ(heap_cursor, 0u);  // nothing copied
    EXPECT_EQ(e.areas(), (std::vector<candidate_area>{{16 * MiB, 485}}));
    // The output must be a 2 MiB-aligned slot whose 40 MiB image ends within the 1 GiB region.
    EXPECT_EQ(out.output % (2 * MiB), 0u);
    EXPECT_GE(out.output, 16 * MiB);
    EXPECT_LE(out.output + 40 * MiB, 1 * GiB);
    EXPECT_TRUE(valid_virtual(out.virt, 40 * MiB));
}

TEST_F(Choose, AvoidedRangesOfTheBoot) {
    // A work area of 0x3000000 bytes is 48 MiB.
    e.page.hdr.work_area_size = 0x3000000;
    // The initrd address joins the high word 1 and the low word 0x2000 into 0x100002000. Its
    // length, 0x5000, comes from the low word alone, since the high word is 0.
    e.page.initrd_base_hi = 1;
    e.page.hdr.initrd_base_lo = 0x2000;
    e.page.initrd_len_hi = 0;
    e.page.hdr.initrd_len_lo = 0x5000;
    e.cmdline("console=ttyS0,115200");
    // The third argument, 32 MiB, becomes the start of the work area range. Of [1 MiB, 1 GiB), the
    // piece [16 MiB, 32 MiB) is too short for 40 MiB. [64 MiB, 1 GiB) gives (1024 - 64 - 40) / 2 +
    // 1 = 461 slots.
    e.choose(16 * MiB, 40 * MiB, 32 * MiB);
    EXPECT_EQ(avoid_ranges[AVOID_WORK_AREA].start, 32 * MiB);
    EXPECT_EQ(avoid_ranges[AVOID_WORK_AREA].size, 32 * MiB);  // up to output + work area: 64 MiB
    EXPECT_EQ(avoid_ranges[AVOID_INITRD].start, 0x100002000u);
    EXPECT_EQ(avoid_ranges[AVOID_INITRD].size, 0x5000u);
    EXPECT_EQ(avoid_ranges[AVOID_CMDLINE].start, env::default_cmdline_pa);
    // "console=ttyS0,115200" is 20 characters; the range also covers its terminating zero, making
    // 21 bytes.
    EXPECT_EQ(avoid_ranges[AVOID_CMDLINE].size, 21u);
    EXPECT_EQ(avoid_ranges[AVOID_BOOT_PAGE].start, env::default_page_pa);
    EXPECT_EQ(avoid_ranges[AVOID_BOOT_PAGE].size, 4096u);
    // The work area [32 MiB, 64 MiB) splits the one region.
    EXPECT_EQ(e.areas(), (std::vector<candidate_area>{{64 * MiB, 461}}));

    // A command line longer than the copy counts 2047 bytes and its end.
    std::string longline(3000, 'a');
    env fresh;
    fresh.cmdline(longline.c_str());
    fresh.choose();
    // The range size follows the length of the copy, not the 3000 characters of the line.
    EXPECT_EQ(avoid_ranges[AVOID_CMDLINE].size, 2048u);
}

TEST_F(Choose, MemmapOption) {
    // The ceiling the tests expect when neither mem= nor memmap= lowers it and five-level paging
    // is off.
    constexpr uint64_t no_limit = 1ull << 46;
    // In the table, $, ! and # reserve a range, and four of these are kept. A size alone, a %
    // entry or a $ at address 0 lowers the ceiling instead, and the lowest value wins. @ does
    // neither, and a zero size is ignored. The first entry that is not a number ends the rest of
    // that option's list: x, a bare suffix, an empty entry or exactmap.
    struct {
        const char* line;
        std::vector<mem_span> reserved;
        uint64_t ceiling;
        // Set only when a fifth entry, reserved or a plain size, follows in the same list that
        // filled the fourth slot. A later memmap= option, arriving after the slots are full,
        // leaves it clear.
        bool excess;
    } cases[] = {
        {"memmap=exactmap,64M$256M,32M", {}, no_limit, false},
        {"memmap=48M", {}, 48 * MiB, false},
        {"memmap=64M@256M", {}, no_limit, false},
        {"memmap=256M$256M", {{256 * MiB, 256 * MiB}}, no_limit, false},
        {"memmap=256M!256M", {{256 * MiB, 256 * MiB}}, no_limit, false},
        {"memmapmemmap=256M!256M x!memmap=64M", {}, no_limit, false},
        {"memmap=256M#256M", {{256 * MiB, 256 * MiB}}, no_limit, false},
        {"memmap=256M$0", {}, 256 * MiB, false},
        {"memmap=256M%256M", {}, 256 * MiB, false},
        {"memmap=0x4000000$0x10000000", {{256 * MiB, 64 * MiB}}, no_limit, false},
        {"memmap=0", {}, no_limit, false},
        {"memmap=1G,512M,2G", {}, 512 * MiB, false},
        {"memmap=64M$1G,x,128M$2G", {{1 * GiB, 64 * MiB}}, no_limit, false},
        // A suffix letter alone is no number either.
        {"memmap=k,64M$1G", {}, no_limit, false},
        {"memmap=64M$1G,M,128M$2G", {{1 * GiB, 64 * MiB}}, no_limit, false},
        {"memmap=G,48M", {}, no_limit, false},
        {"memmap=64M$1G,exactmap,128M$2G", {{1 * GiB, 64 * MiB}}, no_limit, false},
        {"memmap=1M$1G memmap=2M$2G,3M", {{1 * GiB, 1 * MiB}, {2 * GiB, 2 * MiB}}, 3 * MiB, false},
        {"memmap memmap= memmap=,64M", {}, no_limit, false},
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G",
         {{1 * GiB, 1 * MiB}, {2 * GiB, 1 * MiB}, {3 * GiB, 1 * MiB}, {4 * GiB, 1 * MiB}}, no_limit, true},
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G,100M",
         {{1 * GiB, 1 * MiB}, {2 * GiB, 1 * MiB}, {3 * GiB, 1 * MiB}, {4 * GiB, 1 * MiB}}, no_limit, true},
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G memmap=1M$5G memmap=100M",
         {{1 * GiB, 1 * MiB}, {2 * GiB, 1 * MiB}, {3 * GiB, 1 * MiB}, {4 * GiB, 1 * MiB}}, no_limit, false},
        {"memmap=1M$1G,1M$2G memmap=1M$3G,1M$4G,1M$5G",
         {{1 * GiB, 1 * MiB}, {2 * GiB, 1 * MiB}, {3 * GiB, 1 * MiB}, {4 * GiB, 1 * MiB}}, no_limit, true},
        {"memmap=\"64M$1G\"", {{1 * GiB, 64 * MiB}}, no_limit, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        env fresh;
        // An empty e820 table: only what the options set is checked here, not the areas.
        fresh.e820({});
        fresh.cmdline(c.line);
        fresh.choose();
        // The count is asserted first so the loop can index the expected list. The loop then
        // checks all four memmap slots, so unused ones must stay zero.
        ASSERT_EQ(memmap_region_count, c.reserved.size());
        for (size_t i = 0; i < 4; i++) {
            mem_span want = i < c.reserved.size() ? c.reserved[i] : mem_span{0, 0};
            EXPECT_EQ(avoid_ranges[AVOID_MEMMAP_FIRST + i].start, want.start) << i;
            EXPECT_EQ(avoid_ranges[AVOID_MEMMAP_FIRST + i].size, want.size) << i;
        }
        EXPECT_EQ(placement_ceiling, c.ceiling);
        EXPECT_EQ(memmap_excess_flag, c.excess);
        // The command-line copy has been released by the time choose returns, whatever the options
        // were.
        EXPECT_EQ(heap_live_count, 0u);
    }
}

TEST_F(Choose, PhysicalChoiceRefused) {
    // Each keeps the load address and still randomises the virtual base.
    struct {
        const char* line;
        uint64_t output;
    } cases[] = {
        {"memmap=48M", 16 * MiB},  // 16 MiB + 40 MiB > 48 MiB
        {"mem=54M", 16 * MiB},
        {"memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G", 16 * MiB},
        {"mem=550M", 1 * GiB},  // the minimum is 512 MiB
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        env fresh;
        // A 4 GiB region leaves room, so each refusal comes from the option alone. Ceilings of 48
        // MiB and 54 MiB are below 16 + 40 = 56 MiB. A fifth memmap entry sets the excess flag.
        // With a 1 GiB load, 512 MiB + 40 MiB = 552 MiB, which is above 550 MiB.
        fresh.e820({{1 * MiB, 4 * GiB, E820_USABLE}});
        fresh.cmdline(c.line);
        // The load address is passed in and comes back unchanged when the physical choice is
        // refused.
        auto out = fresh.choose(c.output);
        EXPECT_EQ(fresh.lines(), lines_t{no_region});
        EXPECT_EQ(out.output, c.output);
        // No area is recorded, yet the KASLR-done bit is set and the virtual base is still drawn.
        EXPECT_EQ(candidate_area_count, 0u);
        EXPECT_TRUE(valid_virtual(out.virt, 40 * MiB));
        EXPECT_NE(fresh.page.hdr.image_state_bits & STATE_KASLR_DONE, 0);
    }
}

TEST_F(Choose, MemmapReservationIsAvoided) {
    // The range [256 MiB, 512 MiB) splits the region. [16, 256) MiB gives (256 - 16 - 40) / 2 + 1
    // = 101 slots, and [512 MiB, 1 GiB) gives (1024 - 512 - 40) / 2 + 1 = 237.
    e.cmdline("memmap=256M$256M");
    e.choose();
    EXPECT_EQ(e.areas(), (std::vector<candidate_area>{{16 * MiB, 101}, {512 * MiB, 237}}));
}

// The lowest mem= value wins in either order. A value above the default keeps the default: 1 << 46
// without five-level paging and 1 << 52 with it, so 1P (1 << 50) counts only with la57. Options
// after a bare "--" are not read, while "--=x" is an ordinary option. A zero or unreadable mem=
// value also leaves the following memmap=64M without effect, which nopentium does not.
TEST_F(Choose, MemOption) {
    struct {
        const char* line;
        bool la57;
        uint64_t ceiling;
    } cases[] = {
        {"mem=nopentium", false, 1ull << 46},
        {"mem=2G", false, 2 * GiB},
        {"mem=4G mem=2G", false, 2 * GiB},
        {"mem=2G mem=4G", false, 2 * GiB},
        {"mem=0 memmap=64M", false, 1ull << 46},
        {"mem=junk memmap=64M", false, 1ull << 46},
        {"mem=nopentium memmap=64M", false, 64 * MiB},
        {"-- mem=2G", false, 1ull << 46},
        {"quiet -- mem=2G", false, 1ull << 46},
        {"--=x mem=2G", false, 2 * GiB},
        {"mem mem 2G", false, 1ull << 46},
        {"   \tmem=2G", false, 2 * GiB},
        {"mem=64G memmap=32G", false, 32 * GiB},
        {"mem=\"2G\"", false, 2 * GiB},
        {"", true, 1ull << 52},
        {"mem=8P", true, 1ull << 52},
        {"mem=1P", true, 1ull << 50},
        {"mem=1P", false, 1ull << 46},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        env fresh;
        fresh.e820({});
        // la57_active is a global read during choose, so it is set before each case's choice.
        la57_active = c.la57;
        fresh.cmdline(c.line);
        fresh.choose();
        EXPECT_EQ(placement_ceiling, c.ceiling);
    }
}

TEST_F(Choose, OptionsBeyondTheCopyAreNotRead) {
    std::string line(2038, 'q');
    line += " mem=1234M";  // 2048 bytes: the copy ends before the 'M'
    e.cmdline(line.c_str());
    e.choose();
    // Without its suffix the value is read as a plain byte count.
    EXPECT_EQ(placement_ceiling, 1234u);
}

TEST_F(Choose, MemCapsTheKernelsEnd) {
    // With a 2 GiB ceiling, the 4 GiB region gives (2048 - 16 - 40) / 2 + 1 = 997 slots.
    e.e820({{1 * MiB, 4 * GiB, E820_USABLE}});
    e.cmdline("mem=2G");
    e.choose();
    EXPECT_EQ(e.areas(), (std::vector<candidate_area>{{16 * MiB, 997}}));

    // A ceiling of exactly minimum + image still leaves one slot.
    env fresh;
    fresh.e820({{1 * MiB, 4 * GiB, E820_USABLE}});
    fresh.cmdline("mem=56M");
    auto out = fresh.choose();
    // 56 MiB is the 16 MiB minimum plus the 40 MiB image, so exactly one slot remains and no
    // warning is printed.
    EXPECT_EQ(fresh.areas(), (std::vector<candidate_area>{{16 * MiB, 1}}));
    EXPECT_EQ(out.output, 16 * MiB);
    EXPECT_EQ(fresh.lines(), lines_t{});
}

// hugepages= counts only while the latest hugepagesz= is 1G, written as 1G or 1073741824. The last
// hugepages= wins, and 0x10 reads as 16. A count given before any size, a bare option, or one
// after "--" keeps nothing. Each repeated 1G size prints one warning.
TEST_F(Choose, HugePageOptions) {
    struct {
        const char* line;
        uint64_t keep;
        int repeat_warnings;
    } cases[] = {
        {"hugepagesz=1G hugepages=4", 4, 0},
        {"hugepages=4 hugepagesz=1G", 0, 0},
        {"hugepagesz=1G hugepagesz=1G hugepages=2", 2, 1},
        {"hugepagesz=1G hugepagesz=2M hugepages=4", 0, 0},
        {"hugepagesz=2M hugepagesz=1G hugepages=4", 4, 0},
        {"hugepagesz=1073741824 hugepages=0x10", 16, 0},
        {"hugepagesz=1G hugepages=3 hugepages=1", 1, 0},
        {"hugepagesz hugepages=4", 0, 0},
        {"hugepagesz=1G hugepages", 0, 0},
        {"hugepagesz=1G -- hugepages=4", 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        env fresh;
        fresh.e820({{16 * MiB, 100 * MiB, E820_USABLE}});  // no whole GiB page to take
        fresh.cmdline(c.line);
        fresh.choose();
        // The region holds no whole GiB page, so the scan leaves the parsed count untouched.
        EXPECT_EQ(gib_pages_to_keep, c.keep);
        lines_t want(c.repeat_warnings, "Repeatedly set hugeTLB page size of 1G!");
        EXPECT_EQ(fresh.lines(), want);
    }
}

TEST_F(Choose, KeptGibPagesStayOutOfTheAreas) {
    // The second region starts at 2 GiB + 1 MiB, so its head begins at the next 2 MiB boundary:
    // (1024 - 2 - 40) / 2 + 1 = 492 slots. Its tail, [6 GiB, 9 GiB + 1 MiB), gives (3073 - 40) / 2
    // + 1 = 1517.
    e.e820({{1 * MiB, 2 * GiB, E820_USABLE}, {2 * GiB + 1 * MiB, 7 * GiB, E820_USABLE}});
    e.cmdline("hugepagesz=1G hugepages=4");
    e.choose();
    // [1, 2) GiB from the first region; [3, 6) GiB from the second.
    EXPECT_EQ(e.areas(), (std::vector<candidate_area>{{16 * MiB, 485},
                                                      {2 * GiB + 2 * MiB, 492},
                                                      {6 * GiB, 1517}}));
    // All four pages were found, so none remain to keep.
    EXPECT_EQ(gib_pages_to_keep, 0u);
}

// A descriptor of 0x10000 pages of 4 KiB spans 256 MiB, giving (256 - 40) / 2 + 1 = 109 slots.
// Only conventional and unaccepted memory count. Once any descriptor, of any type, carries the
// more-reliable attribute, only usable descriptors that also carry it count. Strides of 40 and 44
// are read; strides of 32 and 0 reject the whole map.
TEST_F(Choose, FirmwareMemoryMap) {
    constexpr uint64_t map_pa = 0x123456000;  // above 4 GiB
    constexpr uint64_t reliable = EFI_MEMORY_MORE_RELIABLE;
    using d = env::fw_desc;
    struct {
        const char* name;
        std::vector<d> descs;
        // The stride given to the code and the tag that marks 64- or 32-bit firmware.
        uint32_t stride, tag;
        std::vector<candidate_area> expected;
    } cases[] = {
        {"conventional and unaccepted memory",
         {{EfiConventionalMemory, 16 * MiB, 0x10000, 0x8}, {EfiLoaderData, 512 * MiB, 0x10000, 0},
          {EfiUnacceptedMemoryType, 1 * GiB, 0x10000, 0}, {EfiBootServicesData, 2 * GiB, 0x10000, 0}},
         48, FIRMWARE_TAG_EL64, {{16 * MiB, 109}, {1 * GiB, 109}}},
        {"32-bit firmware", {{EfiConventionalMemory, 16 * MiB, 0x10000, 0}}, 48, FIRMWARE_TAG_EL32, {{16 * MiB, 109}}},
        {"descriptors exactly 40 bytes apart", {{EfiConventionalMemory, 16 * MiB, 0x10000, 0}, {EfiConventionalMemory, 1 * GiB, 0x10000, 0}},
         40, FIRMWARE_TAG_EL64, {{16 * MiB, 109}, {1 * GiB, 109}}},
        {"descriptors 44 bytes apart", {{EfiConventionalMemory, 16 * MiB, 0x10000, 0}, {EfiConventionalMemory, 1 * GiB, 0x10000, 0}},
         44, FIRMWARE_TAG_EL64, {{16 * MiB, 109}, {1 * GiB, 109}}},
        {"mirror mode: only more-reliable memory",
         {{EfiConventionalMemory, 16 * MiB, 0x20000, 0}, {EfiConventionalMemory, 1 * GiB, 0x10000, reliable},
          {EfiLoaderData, 2 * GiB, 0x10000, reliable}},
         48, FIRMWARE_TAG_EL64, {{1 * GiB, 109}}},
        {"mirror mode from a descriptor of another type",
         {{EfiConventionalMemory, 16 * MiB, 0x20000, 0}, {EfiRuntimeServicesData, 2 * GiB, 0x10, reliable}},
         48, FIRMWARE_TAG_EL64, {}},
        {"no usable descriptor", {{EfiReservedMemoryType, 16 * MiB, 0x20000, 0}, {EfiACPIMemoryNVS, 1 * GiB, 0x20000, 0}},
         48, FIRMWARE_TAG_EL64, {}},
        // The count is in 4 KiB pages; one that overflows a byte size reaches
        // the top of memory rather than wrapping to a small size.
        {"page count past 2^52", {{EfiConventionalMemory, 256 * MiB, 1ull << 60, 0}}, 48, FIRMWARE_TAG_EL64,
         {{256 * MiB, 8045}}},
        // Shorter than a descriptor, consecutive entries would overlap.
        {"stride shorter than a descriptor", {{EfiConventionalMemory, 16 * MiB, 0x10000, 0}}, 32, FIRMWARE_TAG_EL64, {}},
        {"stride of 0", {{EfiConventionalMemory, 16 * MiB, 0x10000, 0}}, 0, FIRMWARE_TAG_EL64, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        env fresh;
        // The e820 table has room, but is not read when a firmware map is.
        fresh.e820({{1 * MiB, 4 * GiB, E820_USABLE}});
        // mem=16G puts the ceiling above every descriptor here. It clips the one of 2^60 pages to
        // (16384 - 256 - 40) / 2 + 1 = 8045 slots from 256 MiB.
        fresh.cmdline("mem=16G");
        // The fixture lays descriptors out at stride 48 when it is given 0.
        fresh.firmware_map(map_pa, {}, 48, c.tag);
        uint8_t* mem = fresh.memory(map_pa, 4096);
        // For strides 32 and 0 the descriptors are still laid out 48 bytes apart, so only the
        // stride handed to the code differs.
        uint32_t layout = c.stride ? c.stride : 48;
        for (size_t i = 0; i < c.descs.size(); i++) {
            // Fields in order: type, zero, physical start, zero virtual start, page count,
            // attribute.
            efi_memory_descriptor x{c.descs[i].type, 0, c.descs[i].start, 0, c.descs[i].pages, c.descs[i].attribute};
            std::memcpy(mem + i * layout, &x, sizeof(x));
        }
        // Stride and length are overwritten after the layout, so the code reads the values of the
        // case, not the fixture's.
        fresh.page.efi_handoff.desc_stride = c.stride;
        fresh.page.efi_handoff.fw_map_bytes = (uint32_t)(c.descs.size() * layout);
        auto out = fresh.choose();
        EXPECT_EQ(fresh.areas(), c.expected);
        if (c.expected.empty()) {
            // With no area, both warnings are printed and the 16 MiB load address is kept.
            EXPECT_EQ(fresh.lines(), (lines_t{invalid, no_region}));
            EXPECT_EQ(out.output, 16 * MiB);
        } else {
            EXPECT_EQ(fresh.lines(), lines_t{});
        }
    }
}

TEST_F(Choose, FirmwareMapShorterThanOneDescriptor) {
    e.firmware_map(0x5000000, {{EfiConventionalMemory, 16 * MiB, 0x10000, 0}});
    // 47 bytes is less than one descriptor at stride 48, so no entry is read.
    e.page.efi_handoff.fw_map_bytes = 47;
    e.choose();
    EXPECT_EQ(candidate_area_count, 0u);
    EXPECT_EQ(e.lines(), (lines_t{invalid, no_region}));
}

TEST_F(Choose, UnknownFirmwareTagMeansTheE820Table) {
    // An unrecognised tag leaves the firmware map unread, and the fixture's e820 table gives its
    // usual 485 slots.
    e.firmware_map(0x5000000, {{EfiConventionalMemory, 2 * GiB, 0x10000, 0}}, 48, 0x36314c45 /* "EL16" */);
    e.choose();
    EXPECT_EQ(e.areas(), (std::vector<candidate_area>{{16 * MiB, 485}}));
}

TEST_F(Choose, E820Table) {
    // Only E820_USABLE entries count. Each 64 MiB one gives (64 - 40) / 2 + 1 = 13 slots.
    e.e820({{16 * MiB, 64 * MiB, E820_RESERVED},
            {100 * MiB, 64 * MiB, E820_USABLE},
            {200 * MiB, 64 * MiB, E820_ACPI},
            {300 * MiB, 64 * MiB, E820_NVS},
            {400 * MiB, 64 * MiB, E820_UNUSABLE},
            {500 * MiB, 64 * MiB, E820_PMEM},
            {600 * MiB, 64 * MiB, 0},
            {700 * MiB, 64 * MiB, E820_USABLE}});
    e.choose();
    EXPECT_EQ(e.areas(), (std::vector<candidate_area>{{100 * MiB, 13}, {700 * MiB, 13}}));
}

TEST_F(Choose, E820CountAboveTheTable) {
    // 128 reserved entries, then bytes after the table that look like two
    // usable entries; the count byte claims 200.
    for (auto& r : e.page.e820_range_array) r = {16 * MiB, 64 * MiB, E820_RESERVED};
    // These bytes would give areas if they were read. The expected result shows the count is not
    // followed past the 128-entry table.
    e820_range beyond[2] = {{16 * MiB, 1 * GiB, E820_USABLE}, {2 * GiB, 1 * GiB, E820_USABLE}};
    std::memcpy(e.page.reserved_cd0, beyond, sizeof(beyond));
    e.page.e820_count = 200;
    auto out = e.choose();
    EXPECT_EQ(candidate_area_count, 0u);
    EXPECT_EQ(out.output, 16 * MiB);
    EXPECT_EQ(e.lines(), (lines_t{invalid, no_region}));
}

// The minimum is the load address, capped at 512 MiB and rounded up to 2 MiB. For example, 100 MiB
// gives (2048 - 100 - 40) / 2 + 1 = 955 slots. Both 511 MiB and 3 GiB start at 512 MiB with 749.
TEST_F(Choose, MinimumFromTheLoadAddress) {
    struct {
        uint64_t output;
        candidate_area first;
    } cases[] = {
        {16 * MiB, {16 * MiB, 997}},
        {100 * MiB, {100 * MiB, 955}},
        {511 * MiB, {512 * MiB, 749}},
        {3 * GiB, {512 * MiB, 749}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.output);
        env fresh;
        fresh.e820({{1 * MiB, 2 * GiB - 1 * MiB, E820_USABLE}});
        fresh.choose(c.output);
        ASSERT_EQ(candidate_area_count, 1u);
        EXPECT_EQ(candidate_areas[0], c.first);
    }
}

TEST_F(Choose, EverySlotCanBeChosenInAreaOrder) {
    env quiet(false);  // nothing printed: the page, and so the mixer, stays put
    // With a 2 MiB image the regions give 3, 2 and 1 slots. Slot numbers follow the table's order,
    // not addresses, so slot 3 is 16 MiB.
    quiet.e820({{100 * MiB, 6 * MiB, E820_USABLE}, {16 * MiB, 4 * MiB, E820_USABLE}, {200 * MiB, 3 * MiB, E820_USABLE}});
    quiet.no_cmdline();
    quiet.page.hdr.image_state_bits |= STATE_KASLR_DONE;
    const uint64_t want[] = {100 * MiB, 102 * MiB, 104 * MiB, 16 * MiB, 18 * MiB, 200 * MiB};
    // One RDRAND value per slot index; each is handed out alone to one choose.
    std::vector<uint64_t> values = quiet.rdrand_for_each_residue(6);
    for (uint64_t r = 0; r < 6; r++) {
        SCOPED_TRACE(r);
        // The globals left by the previous choose are cleared before each draw.
        reset_placement_state();
        fake::the_machine().rdrand_values = {values[r]};
        auto out = quiet.choose(16 * MiB, 2 * MiB);
        EXPECT_EQ(out.output, want[r]);
        EXPECT_EQ(total_slots, 6u);
    }
}

TEST_F(Choose, VirtualBase) {
    env quiet(false);
    // An empty e820 table gives no physical slot, so the single RDRAND value goes to the virtual
    // base.
    quiet.e820({});
    quiet.page.hdr.image_state_bits |= STATE_KASLR_DONE;
    struct {
        uint64_t image, slots;
    } cases[] = {{40 * MiB, 485}, {2 * MiB, 504}, {0x3f000000, 1}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.image);
        std::vector<uint64_t> values = quiet.rdrand_for_each_residue(c.slots);
        std::set<uint64_t> bases;
        for (uint64_t v : values) {
            reset_placement_state();
            // No slot, so the only draw is the virtual one.
            fake::the_machine().rdrand_values = {v};
            auto out = quiet.choose(16 * MiB, c.image);
            EXPECT_TRUE(valid_virtual(out.virt, c.image)) << std::hex << out.virt;
            bases.insert(out.virt);
        }
        // Each value reaches a different base, so every base from 16 MiB upward in 2 MiB steps is
        // reached exactly once.
        EXPECT_EQ(bases.size(), c.slots);
        EXPECT_EQ(*bases.begin(), 16 * MiB);
        EXPECT_EQ(*bases.rbegin(), 16 * MiB + (c.slots - 1) * 2 * MiB);
    }
}

TEST_F(Choose, CommandLineCopyComesFromTheHeapAndGoesBack) {
    // The copy is taken from the bump heap and released afterwards, so nothing stays live and the
    // cursor returns to the start, while tmp_cmdline still points at the copy.
    e.cmdline("mem=2G hugepagesz=1G");
    e.choose();
    EXPECT_EQ(heap_live_count, 0u);
    EXPECT_EQ(heap_cursor, bump_heap_start);
    EXPECT_EQ(virt_to_phys(tmp_cmdline), bump_heap_start);
    // The scan ends the copy at its first '=', so it reads "mem".
    EXPECT_STREQ(tmp_cmdline, "mem");  // cut up by the option scan
}

TEST_F(Choose, NoHeapForTheCommandLineIsFatal) {
    // Four bytes cannot hold "quiet" and its terminator.
    bump_heap_end = bump_heap_start + 4;
    e.cmdline("quiet");
    uint64_t output = 16 * MiB, virt = 0;
    // choose_placement is called directly so the halt, which the fake machine throws as
    // fake::halted, can be caught after the message and the halt notice are printed.
    EXPECT_THROW(choose_placement(16 * MiB, 0, &output, 40 * MiB, &virt), fake::halted);
    EXPECT_EQ(e.lines(), (lines_t{"Failed to allocate space for tmp_cmdline", " -- System halted"}));
}
