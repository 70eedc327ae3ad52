#include "confidential/mem_accept.h"

#include "confidential/page_state.h"
#include "confidential/sev_startup.h"
#include "confidential/tdx.h"
#include "runtime/bitmap.h"
#include "runtime/boot_page.h"
#include "runtime/console.h"
#include "runtime/firmware_facts.h"
#include "runtime/format.h"
#include "runtime/phys.h"

namespace varnu {

namespace {
constexpr uint64_t max_clearable_units = 0x7fffffff;
}  // namespace

uint8_t tdx_probe_done;
uint8_t tdx_guest_flag;

void accept_phys_range(uint64_t start, uint64_t end) {
    if (!tdx_probe_done) {
        tdx_guest_flag = tdx_cpuid_says_guest() ? 1 : 0;
        tdx_probe_done = 1;
    }
    if (tdx_guest_flag) {
        if (!tdx_accept_by_levels(start, end)) fatal_halt_fmt("TDX: Failed to accept memory\n");
        return;
    }
    if (snp_detect_cached()) {
        snp_convert_range_to_guest(start, end);
        return;
    }
    fatal_halt("Cannot accept memory: unknown platform\n");
}

bool unaccepted_table_find() {
    const loader_info_page* page = active_loader_page;
    if (handoff_firmware_kind(page) == FIRMWARE_NONE) return false;
    uint64_t array;
    uint32_t count;
    if (handoff_config_tables(page, &array, &count)) {
        print_warning_block("EFI config table not found.");
        return false;
    }
    uint64_t table = handoff_table_for_guid(page, array, count, unaccepted_memory_table_guid);
    if (!table) return false;
    auto* t = phys_ptr<unaccepted_memory_table>(table);
    if (t->version != 1) fatal_halt("Unknown version of unaccepted memory table\n");
    unaccepted_memory_table_addr = t;
    return true;
}

void accept_unaccepted_span(uint64_t start, uint64_t size) {
    unaccepted_memory_table* t = unaccepted_memory_table_addr;
    if (!t) return;
    uint64_t base = t->phys_base;
    uint64_t end = start + size;
    if (end < base) return;
    uint64_t unit = t->unit_size;
    // A unit size of 0 describes nothing that can be accepted by units.
    if (!unit) return;

    uint64_t first = ((start > base ? start : base) - base) / unit;
    // The bitmap's reach in bytes, held at the top of the address space
    // when the product would not fit.
    uint64_t bits = t->bitmap_size * 8;
    uint64_t span = (bits / 8 == t->bitmap_size && bits <= ~0ull / unit) ? bits * unit : ~0ull;
    uint64_t limit = end - base < span ? end - base : span;
    uint64_t last = limit / unit + (limit % unit != 0);
    // Runs are cleared by 32-bit bit numbers: units beyond them stay marked
    // for the kernel rather than have other bits cleared in their place.
    if (last > max_clearable_units) last = max_clearable_units;
    // A firmware table's bitmap need not end on a whole word: the walk stays
    // inside its bytes.
    const byte_bitmap map = {t->bitmap, t->bitmap_size};

    for (uint64_t p = first;;) {
        uint64_t s = map.next_one(last, p);
        if (s >= last) return;
        uint64_t e = map.next_zero(last, s + 1);
        accept_phys_range(t->phys_base + s * unit, t->phys_base + e * unit);
        map.unmark(s, e);
        p = e + 1;
    }
}

}  // namespace varnu
