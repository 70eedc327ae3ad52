#include "extract/ident_map.h"

#include "confidential/guest_support.h"
#include "extract/image_marks.h"
#include "extract/paging_words.h"
#include "runtime/boot_page.h"
#include "runtime/console.h"
#include "runtime/hw.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"

namespace varnu {

// Bits 0-51. The paging-depth switch reads it before the image moves, so it
// is initialised data.
VARNU_INIT_DATA uint64_t pte_addr_bits = 0xfffffffffffffull;
uint64_t ident_map_top;
ident_map_context boot_map_context;
table_page_pool boot_table_pool;

namespace {

constexpr uint64_t SIZE_4K = 1ull << 12;
constexpr uint64_t SIZE_2M = 1ull << 21;
constexpr uint64_t SIZE_1G = 1ull << 30;
constexpr uint64_t SIZE_512G = 1ull << 39;
constexpr uint64_t PAGE_MASK = ~(SIZE_4K - 1);

const char map_failed_message[] = "Error: kernel_ident_mapping_init() failed\n";

uint64_t* table_at(uint64_t pa) { return phys_ptr<uint64_t>(pa); }
uint64_t named_table(uint64_t entry) { return entry & pte_addr_bits & PAGE_MASK; }

// End of the chunk of [address, end) that lies in one slot of a level whose
// slots span `span` bytes. A boundary that wraps past 2^64 ends the range.
uint64_t chunk_end(uint64_t address, uint64_t end, uint64_t span) {
    uint64_t next = (address + span) & ~(span - 1);
    if (next - 1 >= end - 1) next = end;
    return next;
}

uint64_t new_table(ident_map_context* c) { return c->alloc_page(c->alloc_context); }

// 2 MiB leaves for [address, end) in one page directory. The start is rounded
// down and the last, partial region mapped whole; slots already in use (a
// leaf, a table, or anything marked global) stay as they are.
void fill_pd(ident_map_context* c, uint64_t pd_pa, uint64_t address, uint64_t end) {
    uint64_t* pd = table_at(pd_pa);
    for (address &= ~(SIZE_2M - 1); address < end; address += SIZE_2M) {
        uint64_t& slot = pd[(address >> 21) & 511];
        if (!(slot & (PTE_PRESENT | PTE_LARGE | PTE_GLOBAL))) slot = (address - c->addr_offset) | c->leaf_flags;
        if (end - address <= SIZE_2M) break;  // the last region; the next step could wrap
    }
}

int fill_pdpt(ident_map_context* c, uint64_t pdpt_pa, uint64_t address, uint64_t end) {
    uint64_t* pdpt = table_at(pdpt_pa);
    for (uint64_t next; address < end; address = next) {
        next = chunk_end(address, end, SIZE_1G);
        uint64_t& slot = pdpt[(address >> 30) & 511];
        if (slot & PTE_LARGE) continue;  // an existing 1 GiB leaf covers the chunk
        bool whole_gib = !(address & (SIZE_1G - 1)) && !(next & (SIZE_1G - 1));
        if (whole_gib && !(slot & PTE_PRESENT) && c->allow_1g) {
            slot = (address - c->addr_offset) | c->leaf_flags;
        } else if (slot & PTE_PRESENT) {
            fill_pd(c, named_table(slot), address, next);
        } else {
            uint64_t page = new_table(c);
            if (!page) return -12;
            fill_pd(c, page, address, next);
            slot = page | c->table_flags;
        }
    }
    return 0;
}

// One PML4 level. Under 4-level paging the caller hands in the top-level
// slot itself as a table of one entry (pml4_entries_used is 1).
int fill_pml4(ident_map_context* c, uint64_t pml4_pa, uint64_t address, uint64_t end) {
    uint64_t* pml4 = table_at(pml4_pa);
    for (uint64_t next; address < end; address = next) {
        next = chunk_end(address, end, SIZE_512G);
        uint64_t& slot = pml4[(address >> 39) & (pml4_entries_used - 1)];
        if (slot & PTE_PRESENT) {
            if (fill_pdpt(c, named_table(slot), address, next)) return -12;
        } else {
            uint64_t page = new_table(c);
            if (!page) return -12;
            if (fill_pdpt(c, page, address, next)) return -12;
            slot = page | c->table_flags | PTE_BUILDER_MARK;
        }
    }
    return 0;
}

uint64_t cmdline_address_of(const loader_info_page* page) {
    return (uint64_t)page->cmdline_addr_hi << 32 | page->hdr.cmdline_addr_lo;
}

// Rounds [start, end) out to 2 MiB and maps it into the boot map.
void map_boot_range_or_stop(uint64_t start, uint64_t end) {
    start &= ~(SIZE_2M - 1);
    end = (end + SIZE_2M - 1) & ~(SIZE_2M - 1);
    if (start >= end) return;
    if (kernel_ident_mapping_init(&boot_map_context, ident_map_top, start, end)) fatal_halt(map_failed_message);
}

// Sets the pool over [buffer, buffer + size) and zeroes it.
void pool_setup(uint64_t buffer, uint64_t size) {
    boot_table_pool.buffer = buffer;
    boot_table_pool.size = size;
    boot_table_pool.handed_out = 0;
    memset(phys_ptr<uint8_t>(buffer), 0, size);
}

}  // namespace

int kernel_ident_mapping_init(ident_map_context* c, uint64_t top, uint64_t start, uint64_t end) {
    uint64_t address = start + c->addr_offset;
    end += c->addr_offset;
    if (!c->table_flags) c->table_flags = cc_encrypt_mask | IDENT_TABLE_FLAGS;

    uint64_t span = 1ull << top_index_shift;
    for (uint64_t next; address < end; address = next) {
        next = chunk_end(address, end, span);
        uint64_t slot_pa = top + 8 * ((address >> top_index_shift) & 511);
        if (!la57_active) {
            if (fill_pml4(c, slot_pa, address, next)) return -12;
            continue;
        }
        uint64_t& slot = *table_at(slot_pa);
        if (slot & PTE_PRESENT) {
            if (fill_pml4(c, named_table(slot), address, next)) return -12;
        } else {
            uint64_t page = new_table(c);
            if (!page) return -12;
            if (fill_pml4(c, page, address, next)) return -12;
            slot = page | c->table_flags | PTE_BUILDER_MARK;
        }
    }
    return 0;
}

uint64_t take_table_page(void* context) {
    auto* pool = static_cast<table_page_pool*>(context);
    if (pool->handed_out >= pool->size) return 0;
    uint64_t page = pool->buffer + pool->handed_out;
    pool->handed_out += SIZE_4K;
    return page;
}

void map_boot_range_2m(uint64_t start, uint64_t end) { map_boot_range_or_stop(start, end); }

bool boot_map_in_use() {
    uint64_t live = hw::read_cr3() & pte_addr_bits & ~cc_encrypt_mask & PAGE_MASK;
    return ident_map_top != 0 && live == ident_map_top;
}

void build_boot_ident_maps(loader_info_page* page) {
    boot_map_context.alloc_page = take_table_page;
    boot_map_context.free_page = nullptr;
    boot_map_context.alloc_context = &boot_table_pool;
    boot_map_context.leaf_flags = cc_encrypt_mask | IDENT_LEAF_FLAGS;
    boot_map_context.addr_offset = 0;
    boot_map_context.allow_1g = 0;
    boot_map_context.table_flags = cc_encrypt_mask | IDENT_TABLE_FLAGS;
    pte_addr_bits &= ~cc_encrypt_mask;
    boot_table_pool.handed_out = 0;

    // Keep the 32-bit entry's tables when they are the ones in use (under
    // 5-level paging, as the first PML4 of the live PML5); otherwise start
    // from an empty top-level table. The tables in use are never written.
    ident_map_top = hw::read_cr3() & pte_addr_bits & PAGE_MASK;
    uint64_t in_use = ident_map_top;
    if (la57_active) in_use = named_table(table_at(ident_map_top)[0]);
    uint64_t area = table_area_address();
    if (in_use == area) {
        pool_setup(area + entry_page_tables_size, table_pool_area_size - entry_page_tables_size);
    } else {
        pool_setup(area, table_pool_area_size);
        ident_map_top = take_table_page(&boot_table_pool);
    }

    map_boot_range_or_stop(head_address(), area + table_area_size);
    active_loader_page = page;
    uint64_t page_pa = virt_to_phys(page);
    map_boot_range_or_stop(page_pa, page_pa + SIZE_4K);
    uint64_t cmdline = cmdline_address_of(page);
    map_boot_range_or_stop(cmdline, cmdline + 2048);
    uint64_t node = page->hdr.boot_data_head;
    for (unsigned seen = 0; node && seen < boot_data_walk_limit; seen++) {
        const auto* n = phys_ptr<const boot_data_node>(node);
        map_boot_range_or_stop(node, node + sizeof(boot_data_node) + n->payload_len);
        node = n->next_node;
    }

    sev_before_cr3_switch(ident_map_top);
    hw::write_cr3(ident_map_top);
    snp_feature_gate();
}

int change_page_entry_bits(uint64_t address, uint64_t set, uint64_t clear) {
    // Touch the address first: when it is not mapped yet, the page-fault
    // handler maps its 2 MiB region, so every level above the page table is
    // present for the walk below.
    (void)*phys_ptr<volatile uint64_t>(address);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);

    ident_map_context* c = &boot_map_context;
    uint64_t entry = table_at(ident_map_top)[(address >> top_index_shift) & 511];
    if (la57_active) {
        if (!(entry & PTE_PRESENT)) return -12;
        entry = table_at(named_table(entry))[(address >> 39) & 511];
    }
    if (!(entry & PTE_PRESENT)) return -12;
    entry = table_at(named_table(entry))[(address >> 30) & 511];
    // The boot map has no 1 GiB leaves; an entry that names no directory
    // leaves nothing to change.
    if ((entry & (PTE_PRESENT | PTE_LARGE)) != PTE_PRESENT) return -12;
    uint64_t& pd_entry = table_at(named_table(entry))[(address >> 21) & 511];

    if (pd_entry & PTE_LARGE) {
        // Split the 2 MiB leaf into 4 KiB pages with the boot map's flags.
        uint64_t pt = new_table(c);
        if (!pt) return -12;
        uint64_t* ptes = table_at(pt);
        uint64_t base = address & ~(SIZE_2M - 1);
        for (uint64_t i = 0; i < 512; i++) ptes[i] = (base + i * SIZE_4K) | (c->leaf_flags & ~PTE_LARGE);
        pd_entry = pt | c->table_flags;
        hw::write_cr3(ident_map_top);
    }
    if (!(pd_entry & PTE_PRESENT)) return -12;
    uint64_t& pte = table_at(named_table(pd_entry))[(address >> 12) & 511];

    // Caches are flushed while the page still has its old encryption
    // attribute; a page becoming shared goes to the host before its entry
    // loses the bit, a page becoming private comes back only after.
    uint64_t page = address & PAGE_MASK;
    if ((set | clear) & cc_encrypt_mask) {
        hw::mfence();
        for (uint64_t line = 0; line < SIZE_4K; line += 64) hw::clflush(page + line);
        if (clear) snp_convert_to_host_page(page);
    }
    pte = (pte | set) & ~clear;
    if (set & cc_encrypt_mask) snp_convert_to_guest_page(page);

    hw::write_cr3(ident_map_top);
    return 0;
}

int page_clear_enc_mask(uint64_t address) { return change_page_entry_bits(address, 0, cc_encrypt_mask); }
int page_set_enc_mask(uint64_t address) { return change_page_entry_bits(address, cc_encrypt_mask, 0); }
int page_clear_present(uint64_t address) { return change_page_entry_bits(address, 0, PTE_PRESENT); }

}  // namespace varnu
