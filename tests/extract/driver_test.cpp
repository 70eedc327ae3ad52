/*
 * Tests extraction_main through the DriverTest fixture: a small kernel expands into a 2
 * MiB-aligned output buffer, and the returned address is the kernel's entry, output + 0x80. The
 * tests check what a run leaves behind: the active loader page, the image state bits, the dropped
 * interrupt table, the heap bounds and the screen. They also check how the command line sets the
 * memory-encryption request and the order of the destination checks, each of which must halt
 * before any byte is expanded. Limits at 64 TiB for the running image and at the end of the 1 GiB
 * kernel mapping area are tried from both sides.
 */
#include <gtest/gtest.h>

#include <string>

#include "extract/driver_fixture.h"

using namespace varnu;
using namespace driver_fixture;

TEST_F(DriverTest, ExpandsAtTheProposedPlaceAndReturnsTheEntry) {
    // All bits set, so that exactly the one the driver clears shows: 0xff & ~2 = 0xfd.
    screen.page.hdr.image_state_bits = 0xff;
    EXPECT_EQ(run(), output() + 0x80);
    EXPECT_EQ(active_loader_page, &screen.page);
    EXPECT_EQ(screen.page.hdr.image_state_bits, 0xff & ~2);  // nokaslr: nothing randomised
    EXPECT_EQ(fake::the_machine().idt.limit, 0);             // the table is dropped
    // The bump heap spans the heap area that the fixture mapped at heap_base, 0x200000 up to
    // 0x230000.
    EXPECT_EQ(bump_heap_start, 0x200000u);
    EXPECT_EQ(bump_heap_end, 0x230000u);
    EXPECT_EQ(screen.row(2), nokaslr_warning);  // the only thing printed
    // sizeof counts the warning's terminator, so the search starts past the separator after its
    // row. Only separators may follow.
    EXPECT_EQ(screen.all().find_first_not_of('|', screen.all().find(nokaslr_warning) + sizeof nokaslr_warning),
              std::string::npos)
        << screen.all();
}

// The last mem_encrypt= on the line decides bit 0x80 of image_state_bits_ext. A zero command-line
// address counts as no request.
TEST_F(DriverTest, MemoryEncryptionRequest) {
    struct {
        const char* line;  // nullptr: no command line
        bool requested;
    } cases[] = {{"nokaslr mem_encrypt=on", true},
                 {"nokaslr mem_encrypt=off", false},
                 {"nokaslr", false},
                 {"nokaslr mem_encrypt=off mem_encrypt=on", true},
                 {"nokaslr mem_encrypt=on mem_encrypt=off", false},
                 {nullptr, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "(none)");
        // The fixture's page persists across the loop, so the bit is cleared before each run.
        screen.page.hdr.image_state_bits_ext = 0;
        if (c.line) {
            set_cmdline(c.line);
        } else {
            screen.page.hdr.cmdline_addr_lo = 0;
            screen.page.cmdline_addr_hi = 0;
        }
        run();
        EXPECT_EQ((screen.page.hdr.image_state_bits_ext & 0x80) != 0, c.requested);
    }
}

TEST_F(DriverTest, ChecksInOrder) {
    constexpr uint64_t low_heap = 0x200000;
    constexpr uint64_t heap_at_64t = 1ull << 46;
    // 16 MiB + 0x3f200000 = 0x40200000, 2 MiB past the 1 GiB end of the mapping area.
    constexpr uint32_t beyond = 0x3f000000 + 0x200000;
    struct {
        uint64_t misalign;
        uint32_t span;
        uint64_t heap;  // where the image runs
        const char* message;
    } cases[] = {
        {0x1000, 0x200000, low_heap, "Destination physical address inappropriately aligned"},
        {0, beyond, low_heap, "Destination virtual address is beyond the kernel mapping area"},
        {0, 0x200000, heap_at_64t, "Destination address too large"},
        {0, 0x200000, heap_at_64t + 0x40000000, "Destination address too large"},
        // The first failed check is the one reported.
        {0x1000, beyond, heap_at_64t, "Destination physical address inappropriately aligned"},
        {0, beyond, heap_at_64t, "Destination address too large"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        fake::text_screen fresh(80, 25);
        set_cmdline("nokaslr");
        // The fresh page points at the same command line, so "nokaslr" still applies.
        fresh.page.hdr.cmdline_addr_lo = screen.page.hdr.cmdline_addr_lo;
        fresh.page.cmdline_addr_hi = screen.page.cmdline_addr_hi;
        kernel_min_span = c.span;
        move_heap(c.heap);
        // A 0x1000 offset moves the output off the 2 MiB grid.
        EXPECT_THROW(extraction_main(&fresh.page, output() + c.misalign), fake::halted);
        expect_halt_message(fresh, c.message);
        EXPECT_TRUE(output_untouched()) << "expanded before the check";
    }
}

TEST_F(DriverTest, ImageRunningJustBelow64TiBPasses) {
    // The heap area's last byte at 64 TiB - 1.
    move_heap((1ull << 46) - heap_area_size);
    EXPECT_EQ(run(), output() + 0x80);
}

TEST_F(DriverTest, ExactlyOneGibibyteOfMappingAreaPasses) {
    // 16 MiB + (1 GiB - 16 MiB) reaches the end of the area exactly.
    kernel_min_span = 0x3f000000;
    EXPECT_EQ(run(), output() + 0x80);
}

TEST_F(DriverTest, SevEsSilencesEverything) {
    // Status 2 is the value that the exceptions tests treat as SEV-ES. Even with NMIs counted,
    // neither the warning nor the NMI report appears, and the screen size drops to zero.
    sev_msr_snapshot = 2;
    early_nmi_count = 3;
    run();
    EXPECT_EQ(screen.all().find_first_not_of('|'), std::string::npos);
    EXPECT_EQ(screen_cols, 0);
    EXPECT_EQ(screen_rows, 0);
}

TEST_F(DriverTest, SpuriousNmisAreReported) {
    early_nmi_count = 3;
    run();
    // The NMI report follows the nokaslr warning and leaves the cursor at column 0 of the next
    // row.
    int r = row_of(screen, "Spurious early NMIs ignored: 3");
    ASSERT_GT(r, row_of(screen, nokaslr_warning)) << screen.all();
    EXPECT_EQ(screen.page.video.cursor_row, r + 1);
    EXPECT_EQ(screen.page.video.cursor_col, 0);
}

TEST_F(DriverTest, MonochromeScreen) {
    fake::text_screen mono(80, 25, 7);
    mono.page.hdr.cmdline_addr_lo = screen.page.hdr.cmdline_addr_lo;
    mono.page.cmdline_addr_hi = screen.page.cmdline_addr_hi;
    extraction_main(&mono.page, output());
    // The monochrome screen moves the text buffer to 0xb0000 and the CRTC port to 0x3b4.
    EXPECT_EQ(text_buffer_addr, 0xb0000u);
    EXPECT_EQ(crtc_port, 0x3b4);
}

TEST_F(DriverTest, RootPointerFromTheLoaderSurvivesUnlessSanitised) {
    screen.page.rsdp_location = 0x12345;
    run();
    EXPECT_EQ(screen.page.rsdp_location, 0x12345u);

    // A stale page loses the loader's value before the lookup, which then
    // finds nothing.
    screen.page.rsdp_location = 0x12345;
    // A non-zero marker clears the loader's root pointer before the lookup. The BIOS areas are
    // empty, so 0 is stored, and the marker itself is reset.
    screen.page.stale_fields_marker = 1;
    run();
    EXPECT_EQ(screen.page.rsdp_location, 0u);
    EXPECT_EQ(screen.page.stale_fields_marker, 0);
}
