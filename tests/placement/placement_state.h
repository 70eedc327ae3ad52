// Placement's state back to its load-time value, for the placement tests
// and the placement fuzz target, which run many boots in one process.
#pragma once
#include <cstring>

#include "extract/paging_words.h"
#include "placement/choose.h"
#include "placement/mem_scan.h"
#include "runtime/cmdline.h"
#include "runtime/heap.h"

namespace varnu {

// Every piece of placement state zero, as at load, and the heap the default one.
inline void reset_placement_state() {
    std::memset(avoid_ranges, 0, sizeof(avoid_ranges));
    std::memset(candidate_areas, 0, sizeof(candidate_areas));
    candidate_area_count = 0;
    total_slots = 0;
    placement_ceiling = 0;
    gib_pages_to_keep = 0;
    memmap_region_count = 0;
    memmap_excess_flag = 0;
    gib_pagesize_seen = 0;
    tmp_cmdline = nullptr;
    la57_active = 0;
    heap_cursor = 0;
    heap_live_count = 0;
    heap_setup_default();
}

}  // namespace varnu
