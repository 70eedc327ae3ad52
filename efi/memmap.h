// The firmware memory map: snapshots of it, the exit from boot services
// with a map key that is still valid, and the e820 table built from the
// final map.
#pragma once
#include "efi/efi_types.h"
#include "runtime/loader_info_page.h"

namespace varnu {

// One reading of the firmware memory map in a pool block. Installed, it is
// also the kernel's memory-map configuration table, so its layout is fixed.
struct efi_memmap_snapshot {
    uint64_t map_size;         // bytes of descriptors written (in-out for GetMemoryMap)
    uint64_t desc_size;        // descriptor stride, as the firmware reports it
    uint32_t desc_version;
    uint32_t unused;
    uint64_t map_key;
    uint64_t buff_size;        // bytes available for descriptors
    uint8_t descriptors[];     // desc_size apart
};
static_assert(__builtin_offsetof(efi_memmap_snapshot, desc_size) == 0x08);
static_assert(__builtin_offsetof(efi_memmap_snapshot, desc_version) == 0x10);
static_assert(__builtin_offsetof(efi_memmap_snapshot, map_key) == 0x18);
static_assert(__builtin_offsetof(efi_memmap_snapshot, buff_size) == 0x20);
static_assert(__builtin_offsetof(efi_memmap_snapshot, descriptors) == 0x28);

// Room for growth: the map may gain this many descriptors between the
// sizing call and the reading (this very allocation may split one).
constexpr uint64_t efi_memmap_slack_descriptors = 32;

// The bytes a descriptor covers. A page count that would reach past the top
// of the address space is cut at the last whole page below it, so that
// start + bytes never wraps round to low memory.
inline uint64_t efi_descriptor_bytes(const efi_memory_descriptor& d) {
    uint64_t pages_to_top = (UINT64_MAX - d.PhysicalStart) / EFI_PAGE_SIZE;
    return (d.NumberOfPages < pages_to_top ? d.NumberOfPages : pages_to_top) * EFI_PAGE_SIZE;
}

inline efi_memory_descriptor* efi_snapshot_descriptor(efi_memmap_snapshot* map, uint64_t offset) {
    return reinterpret_cast<efi_memory_descriptor*>(map->descriptors + offset);
}

// Reads the map into a new pool block: EfiACPIReclaimMemory and installed as
// a configuration table when install is set, else a private EfiLoaderData
// block. On success the caller owns *out.
efi_status efi_capture_memmap(efi_memmap_snapshot** out, uint8_t install);

struct efi_exit_context {
    loader_info_page* page;
    efi_handoff_block* handoff;
};

using efi_exit_callback = efi_status (*)(efi_memmap_snapshot* map, void* context);

// Stops PCI bus mastering (unless the options say not to), reads the final
// map, runs the callback and leaves boot services; a stale map key gets one
// more reading and one more attempt. 0 means boot services have ended.
efi_status efi_shutdown_boot_phase(efi_handle image, void* context, efi_exit_callback callback);

// Describes the map in the page's hand-over block; always 0.
efi_status efi_fill_handoff_block(efi_memmap_snapshot* map, void* context);

// Set once ExitBootServices has been called: from then on neither the
// console nor the firmware's Exit may be relied on.
extern uint8_t efi_exit_attempted;

// Sizes the map, prepares the e820 extension and the unaccepted-memory
// table, leaves boot services and builds the e820 table.
efi_status exit_boot(loader_info_page* page, efi_handle image);

// Converts the final map (found through the hand-over block) into the
// page's e820 table, with entries beyond 128 in the extension node of
// extension_bytes bytes (null when none was prepared).
efi_status efi_build_e820_table(loader_info_page* page, boot_data_node* extension, uint32_t extension_bytes);

// The last node of the page's boot data list, or 0 when it is empty.
uint64_t efi_last_boot_data(const loader_info_page* page);
// Links node after last (or as the list's head when last is 0).
void efi_link_boot_data(loader_info_page* page, uint64_t last, uint64_t node);

}  // namespace varnu
