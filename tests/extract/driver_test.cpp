#include "extract/driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "confidential/guest_support.h"
#include "extract/exceptions.h"
#include "extract/kernel_fixture.h"
#include "extract/payload_words.h"
#include "fakes/screen.h"
#include "fakes/sim_memory.h"
#include "runtime/heap.h"

using namespace varnu;
using fixture::kernel_image;
using fixture::raw_zstd_payload;

namespace {

// The row that holds exactly this text, or -1.
int row_of(const fake::text_screen& s, const std::string& text) {
    for (int r = 0; r < 25; r++)
        if (s.row(r) == text) return r;
    return -1;
}

// A fatal stop: the message, then " -- System halted" two rows further.
void expect_halt_message(const fake::text_screen& s, const std::string& message) {
    int r = row_of(s, message);
    ASSERT_GE(r, 0) << s.all();
    EXPECT_EQ(s.row(r + 2), " -- System halted");
}

const char nokaslr_warning[] = "KASLR disabled: 'nokaslr' on cmdline.";

// The driver over simulated memory: the BIOS areas (empty, so the ACPI scan
// finds nothing), the heap area at a low physical address (the real image
// runs well below 64 TiB), an 80x25 screen and a 2 MiB-aligned output buffer
// for a small kernel.
struct DriverTest : ::testing::Test {
    fake::phys_window bios_data{0, 0x1000};
    fake::phys_window bios_rom{0xe0000, 0x20000};
    fake::phys_window cmdline_page{0x10000, 0x1000};
    fake::text_screen screen{80, 25};
    std::vector<uint8_t> payload;
    uint8_t* output_buffer = nullptr;

    void SetUp() override {
        fake::map_phys(0x200000, bump_heap_area, heap_area_size);
        output_buffer = static_cast<uint8_t*>(std::aligned_alloc(0x200000, 0x400000));
        kernel_image k;
        k.entry = 0x1000000 + 0x80;
        k.segments = {{1, 0x1000, 0x1000000, 0x100, 0x200000}};
        auto data = k.data();
        payload = raw_zstd_payload(data);
        set_compressed_image_for_test(payload.data());
        compressed_len_word = (uint32_t)payload.size();
        expanded_size_word = (uint32_t)data.size();
        kernel_min_span = 0x200000;
        reloc_limit_word = 0x100000;
        early_nmi_count = 0;
        sev_msr_snapshot = 0;
        bump_heap_start = bump_heap_end = heap_cursor = 0;
        heap_live_count = 0;
        set_cmdline("nokaslr");
        // A processor with a time-stamp counter, for the entropy of a run
        // without "nokaslr".
        fake::the_machine().set_cpuid(0, {1, 0, 0, 0});
        fake::the_machine().set_cpuid(1, {0, 0, 0, 1u << 4});
    }
    void TearDown() override {
        fake::unmap_phys(0x200000);
        std::free(output_buffer);
        sev_msr_snapshot = 0;
    }
    // The command line in low memory, as a loader leaves it.
    void set_cmdline(const std::string& line) {
        std::memset(cmdline_page.host(), 0, cmdline_page.size());
        std::memcpy(cmdline_page.host(), line.c_str(), line.size() + 1);
        screen.page.hdr.cmdline_addr_lo = 0x10000;
        screen.page.cmdline_addr_hi = 0;
    }
    uint64_t output() { return (uint64_t)(uintptr_t)output_buffer; }
    uint64_t run() { return extraction_main(&screen.page, output()); }
};

}  // namespace

TEST_F(DriverTest, ExpandsAtTheProposedPlaceAndReturnsTheEntry) {
    screen.page.hdr.image_state_bits = 0xff;
    EXPECT_EQ(run(), output() + 0x80);
    EXPECT_EQ(active_loader_page, &screen.page);
    EXPECT_EQ(screen.page.hdr.image_state_bits, 0xff & ~2);  // nokaslr: nothing randomised
    EXPECT_EQ(fake::the_machine().idt.limit, 0);             // the table is dropped
    EXPECT_EQ(bump_heap_start, 0x200000u);
    EXPECT_EQ(bump_heap_end, 0x230000u);
    EXPECT_EQ(screen.row(2), nokaslr_warning);  // the only thing printed
    EXPECT_EQ(screen.all().find_first_not_of('|', screen.all().find(nokaslr_warning) + sizeof nokaslr_warning),
              std::string::npos)
        << screen.all();
}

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
    struct {
        uint64_t misalign;
        uint32_t span;
        const char* message;
    } cases[] = {
        {0x1000, 0x200000, "Destination physical address inappropriately aligned"},
        {0, 0x3f000000 + 0x200000, "Destination virtual address is beyond the kernel mapping area"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        fake::text_screen fresh(80, 25);
        set_cmdline("nokaslr");
        fresh.page.hdr.cmdline_addr_lo = screen.page.hdr.cmdline_addr_lo;
        fresh.page.cmdline_addr_hi = screen.page.cmdline_addr_hi;
        kernel_min_span = c.span;
        EXPECT_THROW(extraction_main(&fresh.page, output() + c.misalign), fake::halted);
        expect_halt_message(fresh, c.message);
    }
}

TEST_F(DriverTest, ExactlyOneGibibyteOfMappingAreaPasses) {
    // 16 MiB + (1 GiB - 16 MiB) reaches the end of the area exactly.
    kernel_min_span = 0x3f000000;
    EXPECT_EQ(run(), output() + 0x80);
}

TEST_F(DriverTest, SevEsSilencesEverything) {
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
    screen.page.stale_fields_marker = 1;
    run();
    EXPECT_EQ(screen.page.rsdp_location, 0u);
    EXPECT_EQ(screen.page.stale_fields_marker, 0);
}
