#include "tools/image_writer.h"

#include <gtest/gtest.h>

using namespace varnu::tools;

// The work area: the copy of the image at its end; before it, room for the
// kernel's run span and for the in-place expansion with zstd's margin, so
// that the output never reaches compressed bytes still to be read.
TEST(ImageWriter, WorkAreaSize) {
    struct {
        uint32_t image_mem, payload_offset, frame, expanded, span;
        uint64_t margin;
        uint32_t want;
    } cases[] = {
        // The run span dominates.
        {0x8d000, 0x2f5, 0x157e, 0x40000, 0x205000, 0x20070, 0x8d000 + 0x205000},
        // The expansion dominates: expanded + margin - end of the frame, rounded up.
        {0x816000, 0x2cc, 0x779897, 0x2660c90, 0x1e20000, 0x46ed9,
         0x816000 + ((0x2660c90 + 0x46ed9 - (0x2cc + 0x779897) + 0xfff) & ~0xfffu)},
        // Output that never catches up with the frame needs no room of its own.
        {0x10000, 0x1000, 0x100000, 0x1000, 0x1000, 0x100, 0x11000},
        // Already page aligned: no extra page.
        {0x10000, 0, 0x1000, 0x3000, 0, 0, 0x12000},
    };
    for (auto& c : cases) {
        image_facts f{};
        f.image_mem_size = c.image_mem;
        f.payload_offset = c.payload_offset;
        f.frame_length = c.frame;
        f.expanded_size = c.expanded;
        f.kernel_min_span = c.span;
        f.zstd_margin = c.margin;
        EXPECT_EQ(compute_work_area_size(f), c.want) << std::hex << c.expanded;
    }
}
