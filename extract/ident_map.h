// Identity page tables of the boot-protocol path: the generic builder
// kernel_ident_mapping_init, the fixed pool its pages come from, the boot
// map that the continuation builds after the move and that page faults grow
// on demand, and the changes of single 4 KiB entries that the GHCB page needs.
#pragma once
#include "runtime/types.h"

namespace varnu {

struct loader_info_page;

// Entry bits (x86-64 long-mode paging).
constexpr uint64_t PTE_PRESENT = 1ull << 0;
constexpr uint64_t PTE_WRITABLE = 1ull << 1;
constexpr uint64_t PTE_ACCESSED = 1ull << 5;
constexpr uint64_t PTE_DIRTY = 1ull << 6;
constexpr uint64_t PTE_LARGE = 1ull << 7;   // 2 MiB or 1 GiB leaf
constexpr uint64_t PTE_GLOBAL = 1ull << 8;
// Marks the PML5 and PML4 entries the builder creates; the processor
// ignores the bit at those levels.
constexpr uint64_t PTE_BUILDER_MARK = 1ull << 58;

// Flags of entries that name a lower table, and of the boot map's leaves,
// before the encryption mask is added.
constexpr uint64_t IDENT_TABLE_FLAGS = PTE_PRESENT | PTE_WRITABLE | PTE_ACCESSED | PTE_DIRTY;  // 0x63
constexpr uint64_t IDENT_LEAF_FLAGS = IDENT_TABLE_FLAGS | PTE_LARGE | PTE_GLOBAL;            // 0x1e3

struct ident_map_context {
    // A zeroed 4 KiB page for a new table, or 0 when none is left.
    uint64_t (*alloc_page)(void* context);
    // Gives a table page back (nothing in the boot path frees tables).
    void (*free_page)(uint64_t page, void* context);
    void* alloc_context;
    uint64_t leaf_flags;   // ORed into every 2 MiB and 1 GiB leaf
    uint64_t addr_offset;  // a leaf maps address a to physical a - addr_offset
    uint8_t allow_1g;      // non-zero permits 1 GiB leaves
    uint64_t table_flags;  // 0: the default, stored back on first use
};

// Bump allocator over a fixed buffer that is zeroed when set up.
struct table_page_pool {
    uint64_t buffer;
    uint64_t size;
    uint64_t handed_out;
};

// Physical-address bits of an entry; the encryption bit is removed when
// the boot map is built. Read by the paging-depth switch before that.
extern uint64_t pte_addr_bits;
// Top-level table of the boot map (PML4, or PML5 under 5-level paging).
extern uint64_t ident_map_top;
extern ident_map_context boot_map_context;
extern table_page_pool boot_table_pool;

// Maps every 2 MiB region that meets [start + addr_offset, end + addr_offset)
// into the tree at top, leaving existing entries alone. 0, or -12 when a
// table page could not be had (the entries made so far stay).
int kernel_ident_mapping_init(ident_map_context* context, uint64_t top, uint64_t start, uint64_t end);

// The pool's next page, or 0 when it is used up. The context argument is a
// table_page_pool, so this serves directly as an alloc_page callback.
uint64_t take_table_page(void* pool);

// Maps [start, end) rounded out to 2 MiB into the boot map; stops the boot
// when the pool is used up.
void map_boot_range_2m(uint64_t start, uint64_t end);

// Builds the boot map after the move (keeping the 32-bit entry's tables when
// they are in use), loads it and hands over to the SEV-SNP feature check.
extern "C" void build_boot_ident_maps(loader_info_page* page);

// Whether the boot map is the one the processor walks now: it exists and CR3
// names its top-level table. Until then, a page fault cannot be resolved by
// extending it.
bool boot_map_in_use();

// Sets and clears bits in the 4 KiB entry that maps address in the boot map,
// splitting its 2 MiB leaf first. 0, or -12.
int change_page_entry_bits(uint64_t address, uint64_t set, uint64_t clear);
int page_clear_enc_mask(uint64_t address);
int page_set_enc_mask(uint64_t address);
int page_clear_present(uint64_t address);

}  // namespace varnu
