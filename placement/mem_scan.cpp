#include "placement/mem_scan.h"

#include "runtime/boot_page.h"
#include "runtime/phys.h"

namespace varnu {

mem_span avoid_ranges[avoid_range_count];
candidate_area candidate_areas[candidate_area_limit];
uint32_t candidate_area_count;
uint64_t total_slots;
uint64_t placement_ceiling;
uint64_t gib_pages_to_keep;

namespace {

inline uint64_t align_down(uint64_t v, uint64_t a) { return v & ~(a - 1); }

// Slots of a piece of length at least image_size.
inline uint64_t slot_count(uint64_t length, uint64_t image_size) {
    return (length - image_size) / slot_align + 1;
}

void store_area(uint64_t start, uint64_t slots) {
    if (candidate_area_count >= candidate_area_limit) return;
    candidate_areas[candidate_area_count++] = {start, slots};
    total_slots += slots;
}

// The avoided range with the lowest start among those that overlap
// [cur, end); among equal starts the one met first wins.
struct lowest_overlap {
    uint64_t cur, end;
    bool found = false;
    mem_span best{};

    void consider(mem_span r) {
        if (r.start < end && cur < span_end(r) && (!found || r.start < best.start)) {
            best = r;
            found = true;
        }
    }
};

bool find_lowest_overlap(uint64_t cur, uint64_t end, mem_span* hit) {
    lowest_overlap search{cur, end};
    for (const mem_span& r : avoid_ranges) search.consider(r);

    // Every record of the boot data list, and the data an indirect record
    // points at unless that is itself marked indirect. A record too short to
    // hold the indirect payload points nowhere: only its own bytes count.
    uint64_t node = boot_data_first(active_loader_page);
    for (unsigned seen = 0; node && seen < boot_data_walk_limit; seen++, node = boot_data_next(node)) {
        const boot_data_node* n = boot_data_header(node);
        search.consider({node, sizeof(boot_data_node) + (uint64_t)n->payload_len});
        if (n->node_kind == NODE_INDIRECT && n->payload_len >= sizeof(indirect_node_payload)) {
            const auto* target = phys_ptr<const indirect_node_payload>(boot_data_payload(node));
            if (target->inner_kind != NODE_INDIRECT) search.consider({target->address, target->length});
        }
    }
    *hit = search.best;
    return search.found;
}

}  // namespace

void record_candidate_area(mem_span region, uint64_t image_size) {
    if (!gib_pages_to_keep) {
        store_area(region.start, slot_count(region.size, image_size));
        return;
    }
    uint64_t region_end = region.start + region.size;
    uint64_t first = align_down(region.start + gib_page_size - 1, gib_page_size);
    uint64_t last = align_down(region_end, gib_page_size);
    if (first >= last) {
        store_area(region.start, slot_count(region.size, image_size));
        return;
    }

    if (first >= region.start + image_size) store_area(region.start, slot_count(first - region.start, image_size));

    uint64_t whole = (last - first) / gib_page_size;
    uint64_t tail;
    if (gib_pages_to_keep >= whole) {
        gib_pages_to_keep -= whole;
        tail = last;
    } else {
        tail = first + gib_pages_to_keep * gib_page_size;
        gib_pages_to_keep = 0;
    }
    if (region_end >= tail + image_size) store_area(tail, slot_count(region_end - tail, image_size));
}

void scan_region_for_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size) {
    if (candidate_area_count >= candidate_area_limit) return;

    // Memory above the ceiling is cut off, not refused.
    uint64_t cur = start > minimum ? start : minimum;
    uint64_t end = span_end(start, size);
    if (end > placement_ceiling) end = placement_ceiling;

    for (;;) {
        // A start this close to 2^64 holds no aligned slot.
        if (cur > UINT64_MAX - (slot_align - 1)) return;
        cur = align_down(cur + slot_align - 1, slot_align);
        if (end < cur || end - cur < image_size) return;

        mem_span hit;
        if (!find_lowest_overlap(cur, end, &hit)) {
            record_candidate_area({cur, end - cur}, image_size);
            return;
        }
        // The free piece before the range, when the kernel fits in it.
        if (hit.start >= cur + image_size) record_candidate_area({cur, hit.start - cur}, image_size);
        cur = span_end(hit);
        if (candidate_area_count >= candidate_area_limit) return;
    }
}

}  // namespace varnu
