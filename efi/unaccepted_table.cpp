#include "efi/unaccepted_table.h"

#include "efi/cc_calls.h"
#include "efi/console.h"
#include "efi/efi_protocols.h"
#include "efi/system_table.h"
#include "runtime/bitmap.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"

namespace varnu {

namespace {

// One bitmap byte covers eight units of 2 MiB.
constexpr uint64_t bytes_per_bitmap_byte = 8ull * unaccepted_unit_size;

}  // namespace

efi_status efi_create_unaccepted_table(uint32_t count, efi_memmap_snapshot* map) {
    auto* found = static_cast<unaccepted_memory_table*>(efi_config_table_by_guid(unaccepted_memory_table_guid));
    unaccepted_memory_table_addr = found;
    if (found) {
        if (found->version != unaccepted_table_version) {
            efi_console_printf(EFI_MSG_ERR "ERROR: Unknown version of unaccepted memory table\n");
            return EFI_UNSUPPORTED;
        }
        // Recording divides by the unit size after boot services are gone,
        // where nothing could report the fault.
        if (!found->unit_size) {
            unaccepted_memory_table_addr = nullptr;
            efi_console_printf(EFI_MSG_ERR "ERROR: Invalid unit size in unaccepted memory table\n");
            return EFI_UNSUPPORTED;
        }
        return EFI_SUCCESS;
    }

    uint64_t lowest = ~0ull, highest = 0;
    for (uint32_t i = 0; i < count; i++) {
        // The firmware's descriptor size need not keep descriptors aligned:
        // each one is copied out.
        efi_memory_descriptor d;
        memcpy(&d, efi_snapshot_descriptor(map, i * map->desc_size), sizeof d);
        if (d.Type != EfiUnacceptedMemoryType) continue;
        uint64_t end = d.PhysicalStart + efi_descriptor_bytes(d);
        if (d.PhysicalStart < lowest) lowest = d.PhysicalStart;
        if (end > highest) highest = end;
    }
    if (!highest) return EFI_SUCCESS;

    uint64_t base = lowest & ~(uint64_t)(unaccepted_unit_size - 1);
    uint64_t bitmap_bytes = (((highest - 1) | (unaccepted_unit_size - 1)) - base + bytes_per_bitmap_byte) >> 24;
    uint64_t block = sizeof(unaccepted_memory_table) + bitmap_bytes;
    unaccepted_memory_table* table;
    efi_status status = efi_boot()->AllocatePool(EfiACPIReclaimMemory, block, reinterpret_cast<void**>(&table));
    if (status != EFI_SUCCESS) {
        efi_console_printf(EFI_MSG_ERR "ERROR: Failed to allocate unaccepted memory config table\n");
        return status;
    }
    memset(table, 0, block);
    table->version = unaccepted_table_version;
    table->unit_size = unaccepted_unit_size;
    table->phys_base = base;
    table->bitmap_size = bitmap_bytes;
    status = efi_boot()->InstallConfigurationTable(&unaccepted_memory_table_guid, table);
    if (status != EFI_SUCCESS) {
        efi_boot()->FreePool(table);
        unaccepted_memory_table_addr = nullptr;
        efi_console_printf(EFI_MSG_ERR "ERROR: Failed to install unaccepted memory config table!\n");
        return status;
    }
    unaccepted_memory_table_addr = table;
    return EFI_SUCCESS;
}

void efi_note_unaccepted_range(uint64_t start, uint64_t end) {
    // Unaccepted memory in the final map but no table (the sizing map had
    // none): nothing can record it, so it is accepted now, whole.
    if (!unaccepted_memory_table_addr) {
        accept_phys_range(start, end);
        return;
    }
    unaccepted_memory_table* table = unaccepted_memory_table_addr;
    // Never 0: the table's adoption refuses such a unit size.
    uint64_t unit = table->unit_size;
    uint64_t base = table->phys_base;
    if (end - start < 2 * unit) {
        accept_phys_range(start, end);
        return;
    }
    // Units count from the table's base, which a table the firmware made
    // need not put on a multiple of its unit: ragged ends are measured from
    // there. An end below the base has none; all below it is accepted next.
    if (start >= base && (start - base) % unit) {
        uint64_t boundary = start + (unit - (start - base) % unit);
        accept_phys_range(start, boundary);
        start = boundary;
    }
    if (end >= base && (end - base) % unit) {
        uint64_t boundary = end - (end - base) % unit;
        accept_phys_range(boundary, end);
        end = boundary;
    }
    if (start < base) {
        accept_phys_range(start, end < base ? end : base);
        start = base;
        if (end < base) return;
    }
    uint64_t limit = base + table->bitmap_size * 8 * unit;
    if (end > limit) {
        accept_phys_range(start > limit ? start : limit, end);
        end = limit;
        if (start >= limit) return;
    }
    // A bitmap the firmware made need not hold a whole number of words; the
    // walk stays inside its bytes.
    const uint64_t first = (start - base) / unit;
    byte_bitmap{table->bitmap, table->bitmap_size}.fill(first, first + (end - start) / unit);
}

}  // namespace varnu
