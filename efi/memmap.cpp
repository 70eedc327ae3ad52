/*
 * Turns the firmware memory map into what the kernel receives, and ends boot services. exit_boot
 * first reads a private sizing snapshot to size an e820 extension node and build the
 * unaccepted-memory table. efi_shutdown_boot_phase then reads an installed snapshot, lets
 * efi_fill_handoff_block record its physical address in the page's hand-over block, and calls
 * ExitBootServices. Only after that does efi_build_e820_table read the descriptors back through
 * the hand-over block. It merges neighbouring ranges of one e820 type and spills entries past 128
 * into the extension, which is linked at the end of the page's boot data list.
 */
#include "efi/memmap.h"

#include "efi/efi_protocols.h"
#include "efi/options.h"
#include "efi/pci.h"
#include "efi/system_table.h"
#include "efi/unaccepted_table.h"
#include "runtime/boot_page.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"

namespace varnu {

// Set before the call, so it stays set even when ExitBootServices fails.
uint8_t efi_exit_attempted;

namespace {

// The page holds 128 e820 entries; a sizing count above this many
// descriptors gets an extension with room for 32 more than the excess.
constexpr uint32_t e820_extension_threshold = E820_MAX_ENTRIES - efi_memmap_slack_descriptors;

// Loader and boot-services memory count as usable because the table is built only after boot
// services have ended; unaccepted memory is usable too, and its ranges are also recorded
// separately.
uint32_t e820_type_of(uint32_t efi_type) {
    switch (efi_type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
    case EfiUnacceptedMemoryType:
        return E820_USABLE;
    case EfiUnusableMemory:
        return E820_UNUSABLE;
    case EfiACPIReclaimMemory:
        return E820_ACPI;
    case EfiACPIMemoryNVS:
        return E820_NVS;
    case EfiPersistentMemory:
        return E820_PMEM;
    default:  // reserved, runtime services, MMIO, PAL code
        return E820_RESERVED;
    }
}

// A descriptor stride shorter than the descriptor record would make every
// reading of the map run past its own entries.
bool stride_fits(uint64_t desc_size) { return desc_size >= sizeof(efi_memory_descriptor); }

}  // namespace

efi_status efi_capture_memmap(efi_memmap_snapshot** out, uint8_t install) {
    efi_boot_services* bs = efi_boot();
    uint64_t size = 0, key, desc_size = 0;
    uint32_t desc_version;
    // The sizing call passes no buffer, so any status other than EFI_BUFFER_TOO_SMALL means no
    // size was reported; it also yields the stride that is checked before anything is allocated.
    efi_status status = bs->GetMemoryMap(&size, nullptr, &key, &desc_size, &desc_version);
    if (status != EFI_BUFFER_TOO_SMALL || !stride_fits(desc_size)) return EFI_LOAD_ERROR;

    // Example: 60 descriptors of 48 bytes give 2880 bytes, plus 32 × 48 = 1536 of slack, 4416 in
    // all.
    uint64_t buff_size = size + efi_memmap_slack_descriptors * desc_size;
    efi_memmap_snapshot* map;
    status = bs->AllocatePool(install ? EfiACPIReclaimMemory : EfiLoaderData, sizeof(efi_memmap_snapshot) + buff_size,
                              reinterpret_cast<void**>(&map));
    if (status != EFI_SUCCESS) return status;
    // The table is installed before the map is read, so whatever the installation itself changes
    // is already in the reading.
    if (install) {
        status = bs->InstallConfigurationTable(&VARNU_EFI_MEMMAP_TABLE_GUID, map);
        if (status != EFI_SUCCESS) {
            bs->FreePool(map);
            return status;
        }
    }
    // Both sizes start at the whole buffer: GetMemoryMap shrinks map_size to the bytes it wrote,
    // while buff_size keeps the capacity for a later re-read.
    map->map_size = buff_size;
    map->buff_size = buff_size;
    status = bs->GetMemoryMap(&map->map_size, efi_snapshot_descriptor(map, 0), &map->map_key, &map->desc_size,
                              &map->desc_version);
    // The stride is checked again because the real reading may report a different descriptor size
    // than the sizing call did.
    if (status == EFI_SUCCESS && !stride_fits(map->desc_size)) status = EFI_LOAD_ERROR;
    if (status != EFI_SUCCESS) {
        if (install) bs->InstallConfigurationTable(&VARNU_EFI_MEMMAP_TABLE_GUID, nullptr);
        bs->FreePool(map);
        return status;
    }
    *out = map;
    return EFI_SUCCESS;
}

efi_status efi_fill_handoff_block(efi_memmap_snapshot* map, void* context) {
    efi_handoff_block* h = static_cast<efi_exit_context*>(context)->handoff;
    // Each physical address is split into low and high 32-bit halves, and the stride and byte
    // count are narrowed to 32 bits.
    uint64_t st = virt_to_phys(efi_st_ref);
    uint64_t descriptors = virt_to_phys(map->descriptors);
    h->firmware_tag = FIRMWARE_TAG_EL64;
    h->fw_table_low = (uint32_t)st;
    h->fw_table_high = (uint32_t)(st >> 32);
    h->desc_stride = (uint32_t)map->desc_size;
    h->desc_format = map->desc_version;
    h->fw_map_low = (uint32_t)descriptors;
    h->fw_map_high = (uint32_t)(descriptors >> 32);
    h->fw_map_bytes = (uint32_t)map->map_size;
    return EFI_SUCCESS;
}

efi_status efi_shutdown_boot_phase(efi_handle image, void* context, efi_exit_callback callback) {
    efi_boot_services* bs = efi_boot();
    if (efi_disable_pci_dma) efi_quiesce_pci_dma();

    efi_memmap_snapshot* map;
    efi_status status = efi_capture_memmap(&map, 1);
    if (status != EFI_SUCCESS) return status;
    status = callback(map, context);
    if (status != EFI_SUCCESS) {
        // Withdraw the table first: it must not name a freed block.
        bs->InstallConfigurationTable(&VARNU_EFI_MEMMAP_TABLE_GUID, nullptr);
        bs->FreePool(map);
        return status;
    }

    efi_exit_attempted = 1;
    status = bs->ExitBootServices(image, map->map_key);
    // Only EFI_INVALID_PARAMETER, a stale map key, earns the retry; success or any other error
    // returns at once.
    if (status != EFI_INVALID_PARAMETER) return status;

    // The map changed since it was read: read it again into the same block,
    // allocating nothing, and try once more.
    map->map_size = map->buff_size;
    // The re-read reuses buff_size, which already includes the 32-descriptor slack.
    status = bs->GetMemoryMap(&map->map_size, efi_snapshot_descriptor(map, 0), &map->map_key, &map->desc_size,
                              &map->desc_version);
    if (status != EFI_SUCCESS) return status;
    status = callback(map, context);
    if (status != EFI_SUCCESS) return status;
    return bs->ExitBootServices(image, map->map_key);
}

uint64_t efi_last_boot_data(const loader_info_page* page) {
    uint64_t node = boot_data_first(page), last = 0;
    // The walk stops after boot_data_walk_limit nodes, so a list that loops yields the last node
    // seen instead of running forever.
    for (unsigned seen = 0; node && seen < boot_data_walk_limit; seen++) {
        last = node;
        node = boot_data_next(node);
    }
    return last;
}

void efi_link_boot_data(loader_info_page* page, uint64_t last, uint64_t node) {
    if (last)
        phys_ptr<boot_data_node>(last)->next_node = node;
    else
        page->hdr.boot_data_head = node;
}

efi_status efi_build_e820_table(loader_info_page* page, boot_data_node* extension, uint32_t extension_bytes) {
    page->e801_mem_kib = 0x8000;
    const efi_handoff_block& h = page->efi_handoff;
    // Count and stride come from the hand-over block, filled from the map read just before
    // ExitBootServices.
    uint32_t n = h.fw_map_bytes / h.desc_stride;
    uint64_t map = (uint64_t)h.fw_map_high << 32 | h.fw_map_low;
    // Entries beyond the page's follow the extension's header (only when there is one).
    auto* extra = extension ? reinterpret_cast<e820_range*>(extension + 1) : nullptr;

    e820_range* last = nullptr;
    uint32_t written = 0;
    for (uint32_t i = 0; i < n; i++) {
        efi_memory_descriptor d;
        memcpy(&d, phys_ptr<const void>(map + (uint64_t)i * h.desc_stride), sizeof d);
        // Types above EfiUnacceptedMemoryType are left out entirely, not marked reserved.
        if (d.Type > EfiUnacceptedMemoryType) continue;
        uint64_t size = efi_descriptor_bytes(d);
        if (d.Type == EfiUnacceptedMemoryType) efi_note_unaccepted_range(d.PhysicalStart, d.PhysicalStart + size);
        uint32_t type = e820_type_of(d.Type);
        // Merging needs the same e820 type and an exact join: a usable range at 0x100000 of 0x1000
        // bytes absorbs a usable one starting at 0x101000, whatever their EFI types were.
        if (last && last->type == type && last->start + last->size == d.PhysicalStart) {
            last->size += size;
            continue;
        }
        // The extension must have room for every descriptor still to come.
        if (written == E820_MAX_ENTRIES &&
            (!extension || extension_bytes < sizeof(boot_data_node) + (uint64_t)sizeof(e820_range) * (n - i)))
            return EFI_BUFFER_TOO_SMALL;
        // The first 128 entries go in the page, later ones into extra. The room check runs once,
        // at entry 128, and n - i bounds every entry still to come. For n = 150 filling the page
        // at i = 140, the extension must hold its header and 10 ranges.
        last = written < E820_MAX_ENTRIES ? &page->e820_range_array[written] : &extra[written - E820_MAX_ENTRIES];
        last->start = d.PhysicalStart;
        last->size = size;
        last->type = type;
        written++;
    }

    // With an extension in use, e820_count stays at 128 and the node's payload length counts the
    // rest; the node is appended after the list's current last node.
    if (written > E820_MAX_ENTRIES) {
        extension->next_node = 0;
        extension->node_kind = NODE_E820_EXT;
        extension->payload_len = (written - E820_MAX_ENTRIES) * sizeof(e820_range);
        efi_link_boot_data(page, efi_last_boot_data(page), virt_to_phys(extension));
        page->e820_count = E820_MAX_ENTRIES;
    } else {
        page->e820_count = (uint8_t)written;
    }
    return EFI_SUCCESS;
}

efi_status exit_boot(loader_info_page* page, efi_handle image) {
    efi_boot_services* bs = efi_boot();
    efi_memmap_snapshot* sizing;
    efi_status status = efi_capture_memmap(&sizing, 0);
    if (status != EFI_SUCCESS) return status;
    uint32_t count = (uint32_t)(sizing->map_size / sizing->desc_size);

    boot_data_node* extension = nullptr;
    uint32_t extension_bytes = 0;
    // Example: 110 descriptors exceed the threshold of 96 by 14, so the extension gets room for 14
    // ranges plus its header, covering a final map up to 32 descriptors larger than the 96.
    if (count > e820_extension_threshold) {
        extension_bytes = (count - e820_extension_threshold) * sizeof(e820_range) + sizeof(boot_data_node);
        status = bs->AllocatePool(EfiLoaderData, extension_bytes, reinterpret_cast<void**>(&extension));
        if (status != EFI_SUCCESS) {
            bs->FreePool(sizing);
            return status;
        }
    }
    // The sizing snapshot is freed once the unaccepted-memory table has been built from it; the
    // extension was allocated while boot services still run, so the e820 builder can write into it
    // afterwards.
    status = efi_create_unaccepted_table(count, sizing);
    bs->FreePool(sizing);
    if (status != EFI_SUCCESS) {
        if (extension) bs->FreePool(extension);
        return status;
    }

    efi_exit_context context{page, &page->efi_handoff};
    status = efi_shutdown_boot_phase(image, &context, efi_fill_handoff_block);
    if (status != EFI_SUCCESS) return status;
    // The e820 table is built from the map whose key ExitBootServices accepted.
    return efi_build_e820_table(page, extension, extension_bytes);
}

}  // namespace varnu
