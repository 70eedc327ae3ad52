// The table of memory that the firmware handed over unaccepted (memory map
// type 15): one bit per unit from a base, set while the unit still waits to
// be accepted. Installed as a configuration table for the kernel; the
// decompressor side reads the same table on the boot-protocol path.
#pragma once
#include "efi/memmap.h"

namespace varnu {

struct unaccepted_memory_table {
    uint32_t version;     // 1
    uint32_t unit_size;   // bytes per bit; 2 MiB in tables created here
    uint64_t phys_base;   // what bit 0 describes, a multiple of the unit size
    uint64_t size;        // bitmap bytes
    uint8_t bitmap[];     // bit i: byte i / 8, bit i % 8
};
static_assert(__builtin_offsetof(unaccepted_memory_table, unit_size) == 0x04);
static_assert(__builtin_offsetof(unaccepted_memory_table, phys_base) == 0x08);
static_assert(__builtin_offsetof(unaccepted_memory_table, size) == 0x10);
static_assert(__builtin_offsetof(unaccepted_memory_table, bitmap) == 0x18);

constexpr uint32_t unaccepted_table_version = 1;
constexpr uint32_t unaccepted_unit_size = 0x200000;

// The table in use (its physical address), 0 when there is none.
extern uint64_t unaccepted_memory_table_addr;

// Adopts a version-1 table that the firmware installed, or creates and
// installs an empty one covering the type-15 descriptors among the first
// count of map. Runs while boot services do.
efi_status efi_create_unaccepted_table(uint32_t count, efi_memmap_snapshot* map);

// Records [start, end) of the final map as unaccepted: whole units inside
// the bitmap's span get their bits set, everything else is accepted now.
void efi_note_unaccepted_range(uint64_t start, uint64_t end);

}  // namespace varnu
