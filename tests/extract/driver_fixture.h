// The extraction driver over simulated memory, shared by its tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "confidential/guest_support.h"
#include "extract/driver.h"
#include "extract/exceptions.h"
#include "extract/kernel_fixture.h"
#include "extract/payload_words.h"
#include "fakes/screen.h"
#include "fakes/sim_memory.h"
#include "runtime/heap.h"

namespace driver_fixture {

using namespace varnu;
using fixture::kernel_image;
using fixture::raw_zstd_payload;

// The row that holds exactly this text, or -1.
inline int row_of(const fake::text_screen& s, const std::string& text) {
    for (int r = 0; r < 25; r++)
        if (s.row(r) == text) return r;
    return -1;
}

// A fatal stop: the message, then " -- System halted" two rows further.
inline void expect_halt_message(const fake::text_screen& s, const std::string& message) {
    int r = row_of(s, message);
    ASSERT_GE(r, 0) << s.all();
    EXPECT_EQ(s.row(r + 2), " -- System halted");
}

inline const char nokaslr_warning[] = "KASLR disabled: 'nokaslr' on cmdline.";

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
    std::unique_ptr<fake::host_mapping> lent_output;
    uint64_t heap_base = 0x200000;

    void SetUp() override {
        fake::map_phys(heap_base, bump_heap_area, heap_area_size);
        output_buffer = static_cast<uint8_t*>(std::aligned_alloc(0x200000, 0x400000));
        lent_output = std::make_unique<fake::host_mapping>(output_buffer, 0x400000);
        std::memset(output_buffer, untouched, 0x2000);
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
        fake::unmap_phys(heap_base);
        lent_output.reset();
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
    // Where the image runs, as far as the heap area tells.
    void move_heap(uint64_t base) {
        fake::unmap_phys(heap_base);
        heap_base = base;
        fake::map_phys(heap_base, bump_heap_area, heap_area_size);
    }
    uint64_t output() { return lent_output->address(); }
    // The output's first two pages still as SetUp left them: nothing expanded,
    // at the proposed address nor one page above it.
    static constexpr uint8_t untouched = 0xa5;
    bool output_untouched() const {
        for (size_t i = 0; i < 0x2000; i++)
            if (output_buffer[i] != untouched) return false;
        return true;
    }
    uint64_t run() { return extraction_main(&screen.page, output()); }
};

}  // namespace driver_fixture
