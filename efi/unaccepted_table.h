// The table of memory that the firmware handed over unaccepted (memory map
// type 15): one bit per unit from a base, set while the unit still waits to
// be accepted. Installed as a configuration table for the kernel; the
// decompressor side reads the same table on the boot-protocol path; both
// share its layout (runtime/firmware_records.h) and
// `unaccepted_memory_table_addr` (confidential/).
#pragma once
#include "confidential/mem_accept.h"
#include "efi/memmap.h"

namespace varnu {

constexpr uint32_t unaccepted_table_version = 1;
constexpr uint32_t unaccepted_unit_size = 0x200000;

// Adopts a version-1 table that the firmware installed, or creates and
// installs an empty one covering the type-15 descriptors among the first
// count of map. Runs while boot services do.
efi_status efi_create_unaccepted_table(uint32_t count, efi_memmap_snapshot* map);

// Records [start, end) of the final map as unaccepted: whole units inside
// the bitmap's span get their bits set, everything else is accepted now.
void efi_note_unaccepted_range(uint64_t start, uint64_t end);

}  // namespace varnu
