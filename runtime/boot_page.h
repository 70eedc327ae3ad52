// The boot parameter page in use by the 64-bit decompressor side, the rule
// that drops fields a loader left stale, and the walk of the boot data list.
#pragma once
#include "runtime/loader_info_page.h"

namespace varnu {

// Set by the extraction driver, the paging-depth switch, the identity-map
// set-up and the UEFI front end before anything reads the page through it.
extern loader_info_page* active_loader_page;

// One range of the page that survives sanitising.
struct page_range {
    uint32_t offset;
    uint32_t length;
};
constexpr unsigned page_keep_count = 20;
extern const page_range page_keep_list[page_keep_count];

// A loader that copies more than the boot header into the page (typically
// the image's whole first sector, whose bytes 0x170-0x1f0 are 0xff) leaves
// stale_fields_marker non-zero. Then every byte outside page_keep_list is
// cleared, the marker with it, so a page is sanitised at most once. scratch
// is a 4096-byte work area; a page whose marker is 0 is left untouched.
void sanitise_loader_page(loader_info_page* page, void* scratch);

// The boot data list: nodes are physical addresses, 0 ends the list.
// Loaders build the list and nothing stops one from looping back on itself,
// so every walk of it stops after this many nodes. Real lists hold a handful
// (the e820 overflow, option ROMs, firmware tables, a few indirect records).
constexpr unsigned boot_data_walk_limit = 1024;
inline uint64_t boot_data_first(const loader_info_page* page) { return page->hdr.boot_data_head; }
uint64_t boot_data_next(uint64_t node);
const boot_data_node* boot_data_header(uint64_t node);
// The payload that follows the node's 16 header bytes.
uint64_t boot_data_payload(uint64_t node);
// The first node of the given kind, or 0 when the list holds none.
uint64_t boot_data_find(const loader_info_page* page, uint32_t kind);

}  // namespace varnu
