// Memory acceptance in confidential guests: one physical range on whichever
// platform the guest runs (TDX or SEV-SNP), and the decompressor's side of
// the unaccepted-memory bitmap that firmware hands over, from which it takes
// what it accepts so that the kernel does not accept it again.
#pragma once
#include "efi/efi_types.h"
#include "runtime/types.h"

namespace varnu {

// The firmware's configuration table of memory not yet accepted: bit i of
// the bitmap stands for the unit at base + i * unit_size; set means not
// accepted yet.
struct unaccepted_memory_table {
    uint32_t version;
    uint32_t unit_size;
    uint64_t phys_base;
    uint64_t bitmap_size;  // bytes
    uint8_t bitmap[];
};
static_assert(sizeof(unaccepted_memory_table) == 24);
static_assert(__builtin_offsetof(unaccepted_memory_table, unit_size) == 4);
static_assert(__builtin_offsetof(unaccepted_memory_table, phys_base) == 8);
static_assert(__builtin_offsetof(unaccepted_memory_table, bitmap_size) == 0x10);

// d5d1de3c-105c-44f9-9ea9-bcef98120031
constexpr efi_guid unaccepted_memory_table_guid = {
    0xd5d1de3c, 0x105c, 0x44f9, {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};

// The table in use; null until found or created.
extern unaccepted_memory_table* unaccepted_memory_table_addr;
extern uint8_t tdx_probe_done;
extern uint8_t tdx_guest_flag;

void accept_phys_range(uint64_t start, uint64_t end);
bool unaccepted_table_find();
void accept_unaccepted_span(uint64_t start, uint64_t size);

}  // namespace varnu
