/*
 * Allocates whole pages through UEFI boot services. efi_place_at_random_address takes a private
 * snapshot of the memory map, counts in each descriptor the aligned starts where the request fits,
 * maps the random value onto one of those starts across all descriptors, and asks AllocatePages
 * for exactly that address.
 */
#include "efi/alloc.h"

#include "efi/memmap.h"
#include "efi/system_table.h"

namespace varnu {

namespace {

uint64_t page_count(uint64_t size) { return (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

struct slot_span {
    uint64_t first;  // the lowest aligned start
    uint64_t count;
};

// The aligned starts at which bytes fit inside one descriptor, within
// [lowest, highest].
slot_span count_slots(const efi_memory_descriptor* d, uint64_t bytes, uint64_t alignment, uint64_t lowest,
                      uint64_t highest) {
    if (d->Type != EfiConventionalMemory || (d->Attribute & EFI_MEMORY_SP)) return {0, 0};
    uint64_t last = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE - 1;
    if (last > highest) last = highest;
    // last is the highest usable byte; below bytes no start fits, and last - bytes + 1 would wrap.
    if (last < bytes) return {0, 0};
    uint64_t mask = alignment - 1;
    uint64_t start = d->PhysicalStart > lowest ? d->PhysicalStart : lowest;
    uint64_t first = (start + mask) & ~mask;
    // alignment must be a power of two for the mask and shift. Free 0x100000-0x1fffff, 0x3000
    // bytes, alignment 0x1000: first 0x100000, top 0x1fd000, 0xfd + 1 = 254 slots.
    uint64_t top = (last - bytes + 1) & ~mask;
    if (top < first) return {first, 0};
    return {first, ((top - first) >> __builtin_ctzll(alignment)) + 1};
}

}  // namespace

efi_status efi_pages_under_limit(uint64_t size, uint64_t* out, uint64_t highest) {
    // AllocateMaxAddress takes the highest allowed byte; rounding keeps it on a page end, so
    // highest 0x12345 gives 0x11fff.
    uint64_t address = ((highest + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    efi_status status = efi_boot()->AllocatePages(AllocateMaxAddress, EfiLoaderData, page_count(size), &address);
    if (status == EFI_SUCCESS) *out = address;
    return status;
}

void efi_release_pages(uint64_t size, uint64_t address) {
    if (!size) return;
    efi_boot()->FreePages(address, page_count(size));
}

efi_status efi_place_at_random_address(uint64_t size, uint64_t alignment, uint64_t* out, uint64_t random,
                                       uint32_t memory_type, uint64_t lowest, uint64_t highest) {
    efi_memmap_snapshot* map;
    efi_status status = efi_capture_memmap(&map, 0);
    if (status != EFI_SUCCESS) return status;

    if (alignment < EFI_PAGE_SIZE) alignment = EFI_PAGE_SIZE;
    if (!lowest) lowest = alignment;
    uint64_t bytes = page_count(size) * EFI_PAGE_SIZE;

    // First pass: the slot count of each descriptor, kept in its VirtualStart
    // (the snapshot is private and freed below).
    uint64_t total = 0, reliable_total = 0;
    for (uint64_t off = 0; off < map->map_size; off += map->desc_size) {
        efi_memory_descriptor* d = efi_snapshot_descriptor(map, off);
        uint64_t slots = count_slots(d, bytes, alignment, lowest, highest).count;
        d->VirtualStart = slots;
        total += slots;
        if (d->Attribute & EFI_MEMORY_MORE_RELIABLE) reliable_total += slots;
    }
    // Once any more-reliable memory has room, the others are skipped in the second pass.
    bool reliable_only = reliable_total != 0;
    if (reliable_only) total = reliable_total;

    // The low 32 bits scale into [0, total): 0x80000000 with total 10 picks slot 5. With total 0
    // every descriptor is skipped and the result stays EFI_OUT_OF_RESOURCES.
    uint64_t target = ((uint64_t)(uint32_t)random * total) >> 32;
    status = EFI_OUT_OF_RESOURCES;
    for (uint64_t off = 0; off < map->map_size; off += map->desc_size) {
        efi_memory_descriptor* d = efi_snapshot_descriptor(map, off);
        if (reliable_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
        if (target >= d->VirtualStart) {
            target -= d->VirtualStart;
            continue;
        }
        // The slot's address is recomputed from the same descriptor; a failed allocation is
        // returned, not retried elsewhere.
        uint64_t address = count_slots(d, bytes, alignment, lowest, highest).first + target * alignment;
        status = efi_boot()->AllocatePages(AllocateAddress, memory_type, bytes / EFI_PAGE_SIZE, &address);
        if (status == EFI_SUCCESS) *out = address;
        break;
    }
    efi_boot()->FreePool(map);
    return status;
}

}  // namespace varnu
