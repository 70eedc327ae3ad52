// Shared set-up for the page-table and exception tests: every global of the
// extraction's early stage back at its load-time value, the paging depth
// chosen per test, and a simulated image whose table area is real memory.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "confidential/guest_support.h"
#include "extract/exceptions.h"
#include "extract/ident_map.h"
#include "extract/image_marks.h"
#include "extract/paging_words.h"
#include "fakes/fake_machine.h"
#include "fakes/sim_memory.h"
#include "page_walker.h"
#include "runtime/boot_page.h"
#include "runtime/console.h"
#include "runtime/phys.h"

namespace extract_test {

inline void set_paging_depth(bool five_level) {
    varnu::la57_active = five_level ? 1 : 0;
    varnu::top_index_shift = five_level ? 48 : 39;
    varnu::pml4_entries_used = five_level ? 512 : 1;
}

inline void reset_extract_state() {
    using namespace varnu;
    fake::the_machine().reset();
    set_paging_depth(false);
    pte_addr_bits = 0xfffffffffffffull;
    cc_encrypt_mask = 0;
    sev_msr_snapshot = 0;
    test_ghcb_page = 0;
    ident_map_top = 0;
    boot_table_pool = {};
    boot_map_context = {};
    test_head_address = 0;
    test_table_area_address = 0;
    early_nmi_count = 0;
    std::memset(early_idt, 0, sizeof(early_idt));
    early_idt_descriptor = {0x1ff, 0};
    active_loader_page = nullptr;
    screen_cols = screen_rows = 0;
}

// An image at 80 MiB as the continuation finds it after the move: its table
// area (filled with garbage, which the set-up must clear) in simulated
// memory, a boot parameter page and a command line of its own, and the
// loader's tables in use.
struct sim_image {
    static constexpr uint64_t head = 0x5000000;
    static constexpr uint64_t area = head + 0x7f5000;
    static constexpr uint64_t area_end = area + 0x21000;
    static constexpr uint64_t loader_top = 0x6000000;
    static constexpr uint64_t page_pa = 0x123400800;   // above 4 GiB
    static constexpr uint64_t cmdline_pa = 0x876543000;

    varnu::fake::phys_window tables{area, 0x21000, 0xaa};
    varnu::fake::phys_window loader_tables{loader_top, 0x1000, 0x5c};
    varnu::fake::phys_window page_mem{page_pa, 0x1000};
    varnu::fake::phys_window cmdline_mem{cmdline_pa, 0x800};
    std::vector<std::unique_ptr<varnu::fake::phys_window>> extra;

    sim_image() {
        varnu::test_head_address = head;
        varnu::test_table_area_address = area;
        varnu::fake::the_machine().cr3 = loader_top;
        std::memcpy(cmdline_mem.host(), "console=ttyS0", 14);
        set_cmdline(cmdline_pa);
    }
    ~sim_image() {
        varnu::test_head_address = 0;
        varnu::test_table_area_address = 0;
    }

    varnu::loader_info_page* page() { return reinterpret_cast<varnu::loader_info_page*>(page_mem.host()); }
    void set_cmdline(uint64_t pa) {
        page()->hdr.cmdline_addr_lo = (uint32_t)pa;
        page()->cmdline_addr_hi = (uint32_t)(pa >> 32);
    }
    uint64_t* area_page(int n) { return reinterpret_cast<uint64_t*>(tables.host() + 0x1000 * n); }

    // Backing memory for an address the code reads (nodes, pages to change).
    uint8_t* memory_at(uint64_t pa, size_t size) {
        extra.push_back(std::make_unique<varnu::fake::phys_window>(pa, size));
        return extra.back()->host();
    }

    // Appends boot_data_nodes at these addresses with these payload lengths.
    void add_nodes(const std::vector<std::pair<uint64_t, uint32_t>>& nodes) {
        uint8_t* link = reinterpret_cast<uint8_t*>(page()) + offsetof(varnu::loader_info_page, hdr.boot_data_head);
        for (auto [pa, len] : nodes) {
            auto* n = reinterpret_cast<varnu::boot_data_node*>(memory_at(pa, sizeof(varnu::boot_data_node)));
            n->payload_len = len;
            n->node_kind = 1;
            std::memcpy(link, &pa, sizeof pa);
            link = reinterpret_cast<uint8_t*>(n) + offsetof(varnu::boot_data_node, next_node);
        }
    }

    // The 32-bit entry's tables in the area's first six pages: 0-4 GiB in
    // 2 MiB pages.
    void build_entry_tables() {
        std::memset(tables.host(), 0, 0x6000);
        area_page(0)[0] = (area + 0x1000) | 7;
        for (int i = 0; i < 4; i++) area_page(1)[i] = (area + 0x2000 + 0x1000 * i) | 7;
        for (uint64_t i = 0; i < 2048; i++) area_page(2)[i] = (i * SZ_2M) | 0x183;
    }

    // The regions the boot map must hold for the image, page and command line.
    std::set<uint64_t> base_regions() const {
        std::set<uint64_t> r = regions_of(head, area_end);
        r.merge(regions_of(page_pa, page_pa + 0x1000));
        r.merge(regions_of(cmdline_pa, cmdline_pa + 2048));
        return r;
    }
};

}  // namespace extract_test
