// The byte ranges of the boot parameter page that survive when the image
// drops the fields a loader left stale: the test loader fills everything
// outside them with junk (stale=1), and the sample kernel checks that every
// byte outside them arrives as zero. Stated here on their own, apart from
// the image's copy, so that a wrong entry there shows up in a boot.
#pragma once
#include <stdint.h>

namespace varnu::testkit {

struct page_range {
    uint32_t offset;
    uint32_t length;
};

inline constexpr page_range page_kept_ranges[] = {
    {0x000, 0x40},  {0x040, 0x14}, {0x058, 0x08}, {0x060, 0x10},  {0x080, 0x10},
    {0x090, 0x10},  {0x0a0, 0x10}, {0x0b0, 0x10}, {0x1c0, 0x20},  {0x1e0, 0x04},
    {0x1e4, 0x04},  {0x1e8, 0x01}, {0x1e9, 0x01}, {0x1ea, 0x01},  {0x290, 0x40},
    {0x1ec, 0x01},  {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x04},
};

inline constexpr bool page_byte_kept(uint32_t offset) {
    for (const page_range& r : page_kept_ranges)
        if (offset >= r.offset && offset < r.offset + r.length) return true;
    return false;
}

// The ACPI root pointer's slot is outside the kept ranges, but the image
// fills it after dropping the stale bytes.
inline constexpr uint32_t page_rsdp_offset = 0x070;
inline constexpr uint32_t page_rsdp_size = 8;

}  // namespace varnu::testkit
