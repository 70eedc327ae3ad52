// Fuzz target for the firmware memory map as the UEFI front end reads it on
// its way out: exit_boot over a fake firmware whose GetMemoryMap answers
// from the input, so the sizing reading, the e820 extension, the
// unaccepted-memory table (created from the sizing map, or a firmware table
// adopted as it is) and the final map's conversion into the e820 table all
// see the same hostile map: any descriptor size, map sizes that are not a
// whole number of descriptors, any types, overlaps, page counts that pass
// the end of the address space.
//
// Input (little-endian; missing bytes read as 0):
//   u8  flags    bit 0 adopt a firmware table, bit 1 ragged map sizes (not
//                a multiple of the descriptor size), bit 2 a stale map key
//                at the first ExitBootServices, bit 3 an option-ROM record
//                already in the page's list
//   u8  descriptor size: bit 7 set gives bits 0-5 (too short, refused),
//       else 40 + bits 0-5
//   u16 descriptor count (at most 400), u16 sizing count (at most the count)
//   adopted table: u32 unit size, u64 base, u16 bitmap bytes (at most 4096),
//                  u8 fill byte of its bitmap
//   descriptor count x {u8 type (bit 7: small, page-aligned start and page
//                  count from the low bits), u64 start, u64 pages, u64
//                  attribute}
//
// The map lives in the snapshot the code allocated, the adopted table in a
// block of exactly its header and bitmap, so AddressSanitizer sees any read
// past the map and any write past the table. An adopted table whose unit
// size is 0 must stop the boot before the exit from boot services, with
// its message, the page's e820 table and list untouched, nothing accepted
// and the table's bitmap as it was. Checked after a successful exit: the e820 table never holds more than 128 entries in the page plus
// what the extension has room for; every entry lies inside descriptors of
// the final map that give its type; every bit newly set in the bitmap
// stands for a unit inside unaccepted descriptors; every range accepted at
// once lies inside one; and every unaccepted descriptor is wholly marked or
// accepted.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "confidential/mem_accept.h"
#include "efi/fake_firmware.h"
#include "efi/memmap.h"
#include "efi/options.h"
#include "efi/unaccepted_table.h"
#include "fuzz/fuzz_support.h"
#include "runtime/boot_page.h"
#include "runtime/phys.h"

using namespace varnu;

namespace {

using u128 = unsigned __int128;

constexpr unsigned max_descriptors = 400;
constexpr uint64_t pool_limit = 1u << 20;  // more than this: out of resources

struct interval {
    u128 start, end;  // [start, end)
};

// What GetMemoryMap answers: the sizing reading, then the final one.
struct map_script {
    std::vector<uint8_t> sizing, final_map;
    uint64_t desc_size;
    int readings = 0;  // buffer readings so far
    bool stale_key = false;
} script;

std::vector<interval> accepted;

EFIAPI efi_status fuzz_get_memory_map(uint64_t* map_size, efi_memory_descriptor* buffer, uint64_t* key,
                                      uint64_t* desc_size, uint32_t* desc_version) {
    fake::firmware& fw = fake::the_firmware();
    fw.calls.push_back("GetMemoryMap");
    // The first reading is the sizing one; every later one is the final map.
    const std::vector<uint8_t>& map = script.readings == 0 ? script.sizing : script.final_map;
    *desc_size = script.desc_size;
    *desc_version = 1;
    if (*map_size < map.size() || !buffer) {
        *map_size = map.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!map.empty()) std::memcpy(buffer, map.data(), map.size());
    *map_size = map.size();
    *key = fw.map_key;
    script.readings++;
    return EFI_SUCCESS;
}

EFIAPI efi_status fuzz_allocate_pool(uint32_t type, uint64_t size, void** buffer) {
    if (size > pool_limit) return EFI_OUT_OF_RESOURCES;
    return fake::the_firmware().allocate_pool(type, size, buffer);
}

EFIAPI efi_status fuzz_exit_boot_services(efi_handle image, uint64_t key) {
    fake::firmware& fw = fake::the_firmware();
    if (script.stale_key) {  // the map changed once since the reading
        script.stale_key = false;
        fw.calls.push_back("ExitBootServices");
        return EFI_INVALID_PARAMETER;
    }
    return fw.exit_boot_services(image, key);
}

// [start, end) of a descriptor, exact (no wrap at 2^64).
interval extent(const efi_memory_descriptor& d) {
    return {d.PhysicalStart, (u128)d.PhysicalStart + (u128)d.NumberOfPages * 4096};
}

uint32_t e820_type_for(uint32_t efi_type) {
    switch (efi_type) {
    case 1: case 2: case 3: case 4: case 7: case 15: return E820_USABLE;
    case 8: return E820_UNUSABLE;
    case 9: return E820_ACPI;
    case 10: return E820_NVS;
    case 14: return E820_PMEM;
    default: return E820_RESERVED;
    }
}

// The union of intervals as sorted, disjoint, non-touching intervals.
std::vector<interval> union_of(std::vector<interval> parts) {
    std::sort(parts.begin(), parts.end(), [](const interval& a, const interval& b) { return a.start < b.start; });
    std::vector<interval> out;
    for (const interval& p : parts) {
        if (p.start >= p.end) continue;
        if (!out.empty() && p.start <= out.back().end) {
            if (p.end > out.back().end) out.back().end = p.end;
        } else {
            out.push_back(p);
        }
    }
    return out;
}

// Whether want lies inside a union made by union_of.
bool covered(interval want, const std::vector<interval>& u) {
    if (want.start >= want.end) return true;
    auto it = std::upper_bound(u.begin(), u.end(), want.start,
                               [](u128 v, const interval& i) { return v < i.start; });
    return it != u.begin() && want.end <= std::prev(it)->end;
}

}  // namespace

// In place of the platform's acceptance: what was accepted at once.
void varnu::accept_phys_range(uint64_t start, uint64_t end) { accepted.push_back({start, end}); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reader in{data, size};
    const uint8_t flags = in.get<uint8_t>();
    const uint8_t size_byte = in.get<uint8_t>();
    const uint64_t desc_size = size_byte & 0x80 ? size_byte & 0x3f : 40 + (size_byte & 0x3f);
    const unsigned count = in.get<uint16_t>() % (max_descriptors + 1);
    const unsigned sizing_count = in.get<uint16_t>() % (count + 1);
    const bool adopt = flags & 1, ragged = flags & 2;
    const uint32_t unit = in.get<uint32_t>();
    const uint64_t base = in.get<uint64_t>();
    const uint32_t bitmap_bytes = in.get<uint16_t>() % 4097;
    const uint8_t bitmap_fill = in.get<uint8_t>();

    std::vector<efi_memory_descriptor> descs(count);
    for (efi_memory_descriptor& d : descs) {
        uint8_t type = in.get<uint8_t>();
        d = {};
        d.Type = type & 0x7f;
        d.PhysicalStart = in.get<uint64_t>();
        d.NumberOfPages = in.get<uint64_t>();
        d.Attribute = in.get<uint64_t>();
        if (type & 0x80) {  // the shape of real maps: page-aligned, below 16 TiB
            d.Type %= 17;
            d.PhysicalStart = (d.PhysicalStart & 0xffffffff) << 12;
            d.NumberOfPages &= 0xfffff;
        }
    }
    auto bytes_of = [&](unsigned n) {
        std::vector<uint8_t> out(n * desc_size + (ragged && desc_size ? desc_size / 2 : 0), 0);
        for (unsigned i = 0; i < n && desc_size; i++)
            std::memcpy(out.data() + i * desc_size, &descs[i], std::min<uint64_t>(desc_size, sizeof descs[i]));
        return out;
    };
    script.desc_size = desc_size;
    script.sizing = bytes_of(sizing_count);
    script.final_map = bytes_of(count);
    script.readings = 0;
    script.stale_key = flags & 4;
    accepted.clear();
    unaccepted_memory_table_addr = nullptr;
    efi_exit_attempted = 0;
    efi_disable_pci_dma = 0;

    fake::firmware fw;
    fw.bs.GetMemoryMap = fuzz_get_memory_map;
    fw.bs.AllocatePool = fuzz_allocate_pool;
    fw.bs.ExitBootServices = fuzz_exit_boot_services;

    // A firmware table: exactly its header and bitmap.
    std::unique_ptr<uint8_t[]> fw_table;
    std::vector<uint8_t> bitmap_before;
    if (adopt) {
        fw_table.reset(new uint8_t[sizeof(unaccepted_memory_table) + bitmap_bytes]);
        auto* t = reinterpret_cast<unaccepted_memory_table*>(fw_table.get());
        *t = {unaccepted_table_version, unit, base, bitmap_bytes};
        std::memset(t->bitmap, bitmap_fill, bitmap_bytes);
        fw.add_table(unaccepted_memory_table_guid, t);
    }
    fw.install();

    auto page_block = std::make_unique<loader_info_page>();
    loader_info_page* page = page_block.get();
    std::memset(page, 0, sizeof *page);
    boot_data_node rom{};
    fake::host_mapping lent_rom(&rom, sizeof rom);
    if (flags & 8) {
        rom.node_kind = NODE_PCI_ROM;
        page->hdr.boot_data_head = virt_to_phys(&rom);
    }
    const uint64_t rom_head = page->hdr.boot_data_head;

    efi_status status = exit_boot(page, fw.image_handle);
    if (fw.violations) fail();
    unaccepted_memory_table* table = unaccepted_memory_table_addr;
    if (adopt && table && table != reinterpret_cast<unaccepted_memory_table*>(fw_table.get())) fail();
    const bool stride_fits = desc_size >= sizeof(efi_memory_descriptor);
    if (adopt && unit == 0 && stride_fits) {
        // A table without a unit size describes no memory: the boot stops
        // before the exit, with the reason, and nothing is converted,
        // marked or accepted.
        if (status != EFI_UNSUPPORTED || table) fail();
        if (fw.console_text() != "EFI stub: ERROR: Invalid unit size in unaccepted memory table\r\n") fail();
        if (fw.boot_services_ended || fw.count("ExitBootServices") || script.readings != 1) fail();
        if (!accepted.empty() || fw.pool_live() || page->e820_count || page->hdr.boot_data_head != rom_head) fail();
        auto* t = reinterpret_cast<const unaccepted_memory_table*>(fw_table.get());
        for (uint32_t i = 0; i < bitmap_bytes; i++)
            if (t->bitmap[i] != bitmap_fill) fail();
    }
    if (status != EFI_SUCCESS) {
        unaccepted_memory_table_addr = nullptr;
        return 0;
    }
    if (!stride_fits) fail();  // such a map is refused

    // ---- the e820 table ----
    std::vector<std::vector<interval>> by_type(8);
    std::vector<interval> unaccepted;
    for (const efi_memory_descriptor& d : descs) {
        if (d.Type > EfiUnacceptedMemoryType) continue;
        by_type[e820_type_for(d.Type)].push_back(extent(d));
        if (d.Type == EfiUnacceptedMemoryType) unaccepted.push_back(extent(d));
    }
    if (page->e820_count > E820_MAX_ENTRIES) fail();
    std::vector<e820_range> entries(page->e820_range_array, page->e820_range_array + page->e820_count);
    uint64_t extension = 0;
    for (uint64_t node = page->hdr.boot_data_head; node; node = boot_data_next(node))
        if (boot_data_header(node)->node_kind == NODE_E820_EXT) {
            if (extension || boot_data_next(node)) fail();  // one, at the end
            extension = node;
        }
    if (extension) {
        const boot_data_node* n = boot_data_header(extension);
        auto it = fw.pool.find(phys_ptr<void>(extension));
        if (it == fw.pool.end() || page->e820_count != E820_MAX_ENTRIES) fail();
        if (n->payload_len % sizeof(e820_range) || !n->payload_len ||
            sizeof(boot_data_node) + (uint64_t)n->payload_len > it->second.size)
            fail();
        auto* more = phys_ptr<const e820_range>(extension + sizeof(boot_data_node));
        entries.insert(entries.end(), more, more + n->payload_len / sizeof(e820_range));
    }
    for (auto& parts : by_type) parts = union_of(parts);
    for (const e820_range& e : entries) {
        if (e.type >= by_type.size()) fail();
        if (!covered({e.start, (u128)e.start + e.size}, by_type[e.type])) fail();
    }

    // ---- the unaccepted-memory bitmap and what was accepted at once ----
    auto inside_one = [&](interval r) {
        if (r.start >= r.end) return true;
        for (const interval& u : unaccepted)
            if (u.start <= r.start && r.end <= u.end) return true;
        return false;
    };
    for (const interval& a : accepted)
        if (a.start > a.end || !inside_one(a)) fail();
    std::vector<interval> done = accepted;
    const std::vector<interval> unaccepted_union = union_of(unaccepted);
    if (table) {
        // Runs of set bits, and among them runs of bits that this boot set
        // (an adopted bitmap comes with bits of its own).
        const uint8_t before = adopt ? bitmap_fill : 0;
        auto unit_span = [&](uint64_t first, uint64_t end) {
            return interval{(u128)table->phys_base + (u128)first * table->unit_size,
                            (u128)table->phys_base + (u128)end * table->unit_size};
        };
        uint64_t run = 0, fresh = 0;
        bool in_run = false, in_fresh = false;
        const uint64_t bits = table->bitmap_size * 8;
        for (uint64_t i = 0; i <= bits; i++) {
            if (i < bits && !(i % 8) && i + 8 <= bits && !table->bitmap[i / 8] && !in_run) {
                i += 7;  // a clear byte outside any run
                continue;
            }
            bool set = i < bits && (table->bitmap[i / 8] >> (i % 8) & 1);
            bool is_fresh = set && !(before >> (i % 8) & 1);
            if (set && !in_run) run = i;
            if (!set && in_run) done.push_back(unit_span(run, i));
            if (is_fresh && !in_fresh) fresh = i;
            if (!is_fresh && in_fresh && !covered(unit_span(fresh, i), unaccepted_union)) fail();
            in_run = set;
            in_fresh = is_fresh;
        }
    }
    // Every unaccepted byte below the top page of the address space is
    // marked or accepted.
    const u128 top = ((u128)1 << 64) - 4096;
    done = union_of(done);
    for (interval u : unaccepted) {
        if (u.end > top) u.end = top;
        if (!covered(u, done)) fail();
    }
    unaccepted_memory_table_addr = nullptr;
    return 0;
}
