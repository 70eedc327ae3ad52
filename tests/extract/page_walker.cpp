/*
 * Walks x86-64 page tables in simulated memory recursively from the top table, recording each
 * table page reached, each present leaf with the address it maps, and each link to a lower table.
 * walk_tree handles a 5-level top itself and hands each present entry to the same 4-level walk.
 * regions_of and table_pages_for compute the expected counts that tests compare against.
 */
#include "page_walker.h"

#include "runtime/phys.h"

namespace extract_test {
namespace {

constexpr uint64_t ADDR_BITS = 0x000ffffffffff000ull;
constexpr uint64_t P = 1, PS = 0x80;

struct walker {
    page_tree& tree;
    uint64_t mask;

    const uint64_t* table(uint64_t pa) {
        tree.tables.insert(pa);
        return varnu::phys_ptr<const uint64_t>(pa);
    }
    // Clears the flags, the encryption mask and any bits below the page size; e.g. a 2 MiB entry
    // 0x200083 gives frame 0x200000.
    uint64_t frame(uint64_t e, uint64_t size) { return e & ADDR_BITS & ~mask & ~(size - 1); }

    // level 4: PML4 (entries span 512 GiB) ... level 1: PT (4 KiB)
    void walk(uint64_t table_pa, int level, uint64_t base) {
        const uint64_t* t = table(table_pa);
        // Level 1 gives 12 (4 KiB per entry), level 2 gives 21, level 3 gives 30 and level 4 gives
        // 39.
        int shift = 12 + 9 * (level - 1);
        for (uint64_t i = 0; i < 512; i++) {
            uint64_t e = t[i];
            if (!(e & P)) continue;
            uint64_t va = base + (i << shift);
            uint64_t size = 1ull << shift;
            // PS only marks a leaf in a PD or PDPT; a level-4 entry always links down.
            bool is_leaf = level == 1 || ((level == 2 || level == 3) && (e & PS));
            if (is_leaf) {
                tree.leaves.push_back({va, size, e, frame(e, size)});
            } else if (level > 1) {
                tree.links.push_back({level, va, e, frame(e, SZ_4K)});
                walk(frame(e, SZ_4K), level - 1, va);
            }
        }
    }
};

}  // namespace

const leaf* page_tree::find(uint64_t va) const {
    for (auto& l : leaves)
        if (va - l.va < l.size) return &l;
    return nullptr;
}

std::set<uint64_t> page_tree::regions_2m() const {
    std::set<uint64_t> r;
    for (auto& l : leaves)
        for (uint64_t a = l.va & ~(SZ_2M - 1); a < l.va + l.size; a += SZ_2M) r.insert(a);
    return r;
}

page_tree walk_tree(uint64_t top, bool five_level, uint64_t enc_mask) {
    page_tree tree;
    walker w{tree, enc_mask};
    if (!five_level) {
        w.walk(top, 4, 0);
        return tree;
    }
    const uint64_t* t = w.table(top);
    for (uint64_t i = 0; i < 512; i++) {
        uint64_t e = t[i];
        if (!(e & P)) continue;
        tree.links.push_back({5, i << 48, e, w.frame(e, SZ_4K)});
        w.walk(w.frame(e, SZ_4K), 4, i << 48);
    }
    return tree;
}

std::set<uint64_t> regions_of(uint64_t start, uint64_t end) {
    std::set<uint64_t> r;
    if (start >= end) return r;
    for (uint64_t a = start & ~(SZ_2M - 1); a < end; a += SZ_2M) r.insert(a);
    return r;
}

uint64_t table_pages_for(const std::set<uint64_t>& regions, bool five_level) {
    std::set<uint64_t> gib, span512, span256t;
    for (uint64_t a : regions) {
        gib.insert(a / SZ_1G);
        span512.insert(a / SZ_512G);
        span256t.insert(a / SZ_256T);
    }
    // E.g. regions at 0 and 1 GiB under 4-level paging give 2 PDs + 1 PDPT = 3.
    return gib.size() + span512.size() + (five_level ? span256t.size() : 0);
}

}  // namespace extract_test
