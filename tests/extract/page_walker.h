// A reference walker for x86-64 page tables in simulated memory, written
// from the processor's paging rules alone, to check what the table builder
// made: every leaf with the address it maps, and every link between tables.
#pragma once
#include <cstdint>
#include <set>
#include <vector>

namespace extract_test {

constexpr uint64_t SZ_4K = 1ull << 12;
constexpr uint64_t SZ_2M = 1ull << 21;
constexpr uint64_t SZ_1G = 1ull << 30;
constexpr uint64_t SZ_512G = 1ull << 39;
constexpr uint64_t SZ_256T = 1ull << 48;

struct leaf {
    uint64_t va;     // first address mapped (no sign extension: identity maps stay low)
    uint64_t size;   // 4 KiB, 2 MiB or 1 GiB
    uint64_t entry;  // the entry as stored
    uint64_t phys;   // the frame it names
};

// An entry that names a lower table. level: 5 PML5, 4 PML4, 3 PDPT, 2 PD.
struct link {
    int level;
    uint64_t va;     // first address the named table covers
    uint64_t entry;
    uint64_t table;  // the table it names
};

struct page_tree {
    std::vector<leaf> leaves;
    std::vector<link> links;
    std::set<uint64_t> tables;  // every table page reached, the top included

    // The leaf that maps va, or nullptr.
    const leaf* find(uint64_t va) const;
    // Every 2 MiB region that a leaf maps at least in part.
    std::set<uint64_t> regions_2m() const;
};

// Walks the tree under top. `enc_mask` is removed from addresses held in
// entries, as the processor does with the encryption bit.
page_tree walk_tree(uint64_t top, bool five_level, uint64_t enc_mask = 0);

// The 2 MiB regions that meet [start, end), end exclusive; none when empty.
std::set<uint64_t> regions_of(uint64_t start, uint64_t end);

// Table pages that a fresh tree needs for these 2 MiB regions, besides the
// top-level table: one PD per GiB, one PDPT per 512 GiB and, under 5-level
// paging, one PML4 per 256 TiB.
uint64_t table_pages_for(const std::set<uint64_t>& regions, bool five_level);

}  // namespace extract_test
