// The memory scan of the randomised placement. Each usable region of the
// memory map is cut into the pieces that avoid everything still needed in
// memory (the image's work area, the initrd, the command line, the boot
// parameter page, the "memmap" reservations and every record of the boot
// data list with what its indirect records point at), whole 1 GiB pages may
// be kept free, and each piece that can hold the kernel is recorded as a
// candidate area with its number of slots. A slot is a 2 MiB-aligned address
// at which the whole kernel fits; the placement picks one slot uniformly
// among all recorded ones.
//
// The state below is written during the one placement of a boot and never
// reset.
#pragma once
#include "runtime/mem_span.h"

namespace varnu {

constexpr uint64_t slot_align = 0x200000;      // 2 MiB
constexpr uint64_t gib_page_size = 0x40000000;  // 1 GiB
constexpr unsigned avoid_range_count = 8;
constexpr unsigned candidate_area_limit = 100;

// What goes where in avoid_ranges; an entry left {0, 0} overlaps nothing.
enum : unsigned {
    AVOID_WORK_AREA = 0,  // the image from the input address to its work area's end
    AVOID_INITRD = 1,
    AVOID_CMDLINE = 2,
    AVOID_BOOT_PAGE = 3,
    AVOID_MEMMAP_FIRST = 4,  // 4 to 7: ranges reserved with "memmap"
};

// slot_count slots, the first at start (2 MiB aligned), 2 MiB apart.
struct candidate_area {
    uint64_t start;
    uint64_t slot_count;
};

extern mem_span avoid_ranges[avoid_range_count];
// In scan order, never sorted.
extern candidate_area candidate_areas[candidate_area_limit];
extern uint32_t candidate_area_count;
extern uint64_t total_slots;        // sum of the recorded areas' slot counts
extern uint64_t placement_ceiling;  // the highest end address the kernel may reach
extern uint64_t gib_pages_to_keep;  // whole 1 GiB pages still to be left free

// Records the candidate areas of one usable region [start, start + size),
// clipped to [minimum, placement_ceiling). minimum and image_size are
// multiples of 2 MiB. Does nothing once candidate_area_limit areas exist.
void scan_region_for_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size);

// Records one free piece (start 2 MiB aligned, size at least image_size,
// end at most placement_ceiling) as one area, or, while GiB pages are to be
// kept, as the areas before and after the whole GiB pages it gives up.
void record_candidate_area(mem_span region, uint64_t image_size);

}  // namespace varnu
