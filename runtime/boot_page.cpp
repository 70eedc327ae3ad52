#include "runtime/boot_page.h"

#include "runtime/phys.h"
#include "runtime/strlib.h"

namespace varnu {

// Written before the image moves itself, so it lives in initialised data.
VARNU_INIT_DATA loader_info_page* active_loader_page = nullptr;

#define KEEP(field) {__builtin_offsetof(loader_info_page, field), sizeof(((loader_info_page*)0)->field)}
#define KEEP_PART(field, from, len) {__builtin_offsetof(loader_info_page, field) + (from), (len)}

// What loaders hand on for the kernel and what the image reads; everything
// else, including the high halves of the initrd and command-line addresses,
// the ACPI pointer and the EDID block, is dropped. The order is the
// protocol's own.
const page_range page_keep_list[page_keep_count] = {
    KEEP(video),                              // 0x000
    KEEP(kept_legacy_blocks_040),             // 0x040
    KEEP(kept_legacy_blocks_058),             // 0x058
    KEEP(cpu_speed_block),                    // 0x060
    KEEP_PART(kept_legacy_blocks_080, 0x00, 0x10),  // 0x080: four 16-byte blocks
    KEEP_PART(kept_legacy_blocks_080, 0x10, 0x10),
    KEEP_PART(kept_legacy_blocks_080, 0x20, 0x10),
    KEEP_PART(kept_legacy_blocks_080, 0x30, 0x10),
    KEEP(efi_handoff),                        // 0x1c0
    KEEP(e801_mem_kib),                       // 0x1e0
    KEEP(entry_stack_word),                   // 0x1e4
    KEEP(e820_count),                         // 0x1e8
    KEEP(edd_count),                          // 0x1e9
    KEEP(mbr_sig_count),                      // 0x1ea
    KEEP(mbr_signatures),                     // 0x290
    KEEP(uefi_sb_state),                      // 0x1ec
    KEEP(hdr),                                // 0x1f1
    KEEP(e820_range_array),                   // 0x2d0
    KEEP(edd_records),                        // 0xd00
    KEEP(cc_blob_phys32),                     // 0x13c
};
#undef KEEP
#undef KEEP_PART

void sanitise_loader_page(loader_info_page* page, void* scratch) {
    if (!page->stale_fields_marker) return;
    auto* from = reinterpret_cast<const uint8_t*>(page);
    auto* to = static_cast<uint8_t*>(scratch);
    memset(to, 0, sizeof(loader_info_page));
    for (const page_range& r : page_keep_list) memcpy(to + r.offset, from + r.offset, r.length);
    memcpy(page, to, sizeof(loader_info_page));
}

const boot_data_node* boot_data_header(uint64_t node) { return phys_ptr<const boot_data_node>(node); }

uint64_t boot_data_next(uint64_t node) { return boot_data_header(node)->next_node; }

uint64_t boot_data_payload(uint64_t node) { return node + sizeof(boot_data_node); }

uint64_t boot_data_find(const loader_info_page* page, uint32_t kind) {
    uint64_t node = boot_data_first(page);
    for (unsigned seen = 0; node && seen < boot_data_walk_limit; seen++, node = boot_data_next(node))
        if (boot_data_header(node)->node_kind == kind) return node;
    return 0;
}

}  // namespace varnu
