// Fuzz target for what a boot loader hands the placement: a hostile boot
// parameter page goes through the sanitiser and then through the placement
// choice, as the extraction driver runs them, with the memory map (e820
// table or firmware map), the boot data list and the command line all taken
// from the input.
//
// Input (little-endian; missing bytes read as 0):
//   u8  flags    bit 0 stale-fields marker, bit 1 5-level paging, bit 2 a
//                firmware map (bit 3 chooses "EL32" over "EL64", bit 4 a
//                spoiled tag), bit 5 a command line, bit 6 a text screen
//   u8  e820_count (the page's byte), u8 e820 entries given, u8 node count
//   u8  image size in 2 MiB units, u8 fill byte for the rest of the page
//   u32 output address in 2 MiB units above 16 MiB
//   u64 input address, u32 work-area size, u64 initrd, u64 initrd length,
//   u64 page address, u64 command-line address, u64 firmware-map address,
//   u32 descriptor stride, u16 firmware-map bytes, u64 x2 RDRAND values
//   e820 entries given x 20 bytes
//   node count x {u64 address, u8 kind, u32 payload length, u8 next (0 ends
//                 the list, k links to node k - 1: loops allowed), u32 inner
//                 kind, u64 target length, u64 target}
//   firmware-map bytes
//   the rest: the command line
//
// Everything the code reads lies in simulated memory of exactly the size
// the page or the node claims, at the claimed (possibly unaligned, possibly
// high) address, so AddressSanitizer sees any read past it and any other
// address faults. Checked after each run: the sanitiser dropped only bytes
// and the marker, the walk ended, and every candidate area (so every slot
// the choice can pick) is 2 MiB aligned, inside one usable region of the
// map as the page describes it, inside [minimum, ceiling), and clear of the
// work area, the initrd, the command line, the page, every reachable node,
// every indirect node's target and the "memmap" reservations; the virtual
// base is aligned and inside the kernel mapping area.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "efi/efi_types.h"
#include "extract/paging_words.h"
#include "fakes/fake_machine.h"
#include "fakes/sim_memory.h"
#include "fuzz/fuzz_support.h"
#include "placement/choose.h"
#include "placement/mem_scan.h"
#include "placement/placement_state.h"
#include "runtime/boot_page.h"
#include "runtime/cmdline.h"
#include "runtime/console.h"
#include "runtime/cpu_caps.h"
#include "runtime/heap.h"
#include "runtime/phys.h"

using namespace varnu;

namespace {

using u128 = unsigned __int128;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t phys_top = 1ull << 52;  // no physical address reaches this
constexpr unsigned max_nodes = 8;
constexpr uint32_t cpuid1_ecx_rdrand = 1u << 30;

// Simulated memory at any address, carved from one arena that stays from
// run to run (fresh allocations cost more than the run): each window is
// exactly size bytes with everything around it poisoned, so
// AddressSanitizer sees a read past it, and its host address has the same
// low four bits as the physical one, so that an unaligned record is
// unaligned on the host too.
class memory {
public:
    memory() {
        ASAN_POISON_MEMORY_REGION(arena, sizeof arena);
        used = 0;
    }
    ~memory() {
        for (uint64_t pa : mapped) fake::unmap_phys(pa);
    }
    // Windows never overlap: one that would is moved up past the others,
    // keeping its low 12 bits. Nothing lies in the first page, so that no
    // record sits at address 0, which ends the list or means "none".
    uint8_t* map(uint64_t& pa, size_t size) {
        pa %= phys_top - 16 * GiB;
        if (pa < 0x1000) pa += 0x1000;
        for (bool moved = true; moved;) {
            moved = false;
            for (auto& [base, length] : spans)
                if (pa < base + length + 16 && base < pa + size + 16) {
                    pa = ((base + length + 0x1fff) & ~0xfffull) | (pa & 0xfff);
                    moved = true;
                }
        }
        size_t at = ((used + 31) & ~(size_t)15) + (pa & 15);
        if (at + size > sizeof arena) __builtin_trap();
        used = at + size;
        uint8_t* host = arena + at;
        ASAN_UNPOISON_MEMORY_REGION(host, size);
        std::memset(host, 0, size);
        fake::map_phys(pa, host, size);
        spans.push_back({pa, size});
        mapped.push_back(pa);
        return host;
    }

private:
    alignas(16) static inline uint8_t arena[192 * 1024];
    size_t used;
    std::vector<std::pair<uint64_t, size_t>> spans;
    std::vector<uint64_t> mapped;
};

struct node_spec {
    uint64_t pa;
    uint32_t kind, payload_len;
    uint8_t next;
    uint32_t inner_kind;
    uint64_t target_len, target;
};

struct interval {
    u128 start, end;  // [start, end)
};

bool overlaps(const interval& a, const interval& b) { return a.start < b.end && b.start < a.end; }

void reset_state() {
    reset_placement_state();
    fake::the_machine().reset();
    fake::the_machine().set_cpuid(0, {1, 0, 0, 0});
    fake::the_machine().set_cpuid(1, {0x306a9, 0, cpuid1_ecx_rdrand, 0});
    fake::the_machine().port_readers[0x40] = [] { return 0u; };
    cpu_caps = {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reader in{data, size};
    const uint8_t flags = in.get<uint8_t>();
    const uint8_t e820_count = in.get<uint8_t>();
    const unsigned e820_given = in.get<uint8_t>() % (E820_MAX_ENTRIES + 1);
    const unsigned node_count = in.get<uint8_t>() % (max_nodes + 1);
    const uint64_t image = 2 * MiB * (1 + in.get<uint8_t>() % 504);
    const uint8_t fill = in.get<uint8_t>();
    const uint64_t output = 16 * MiB + 2 * MiB * (uint64_t)in.get<uint32_t>();
    const uint64_t input = in.get<uint64_t>();
    const uint32_t work_area = in.get<uint32_t>();
    const uint64_t initrd = in.get<uint64_t>(), initrd_len = in.get<uint64_t>();
    uint64_t page_pa = in.get<uint64_t>(), cmdline_pa = in.get<uint64_t>(), fw_map_pa = in.get<uint64_t>();
    const uint32_t stride = in.get<uint32_t>();
    const uint32_t fw_map_bytes = in.get<uint16_t>() % 8192;
    const uint64_t rdrand[2] = {in.get<uint64_t>(), in.get<uint64_t>()};

    const bool stale = flags & 1, la57 = flags & 2, firmware = flags & 4, has_cmdline = flags & 0x20;
    const bool screen = flags & 0x40;

    reset_state();
    la57_active = la57;
    memory mem;

    // The text screen, when there is one, and exactly its 32 KiB.
    uint64_t vram_pa = 0xb8000;
    if (screen) mem.map(vram_pa, 0x8000);

    // The page, every byte given, then the fields the placement reads.
    uint8_t* page_bytes = mem.map(page_pa, sizeof(loader_info_page));
    auto* page = reinterpret_cast<loader_info_page*>(page_bytes);
    std::memset(page_bytes, fill, sizeof(loader_info_page));
    page->stale_fields_marker = stale ? (fill ? fill : 1) : 0;
    page->video.text_mode = 3;
    page->video.text_cols = screen ? 80 : 0;
    page->video.text_rows = screen ? 25 : 0;
    page->e820_count = e820_count;
    for (unsigned i = 0; i < e820_given; i++) in.take(reinterpret_cast<uint8_t*>(&page->e820_range_array[i]), 20);
    page->hdr.work_area_size = work_area;
    page->hdr.initrd_base_lo = (uint32_t)initrd;
    page->initrd_base_hi = (uint32_t)(initrd >> 32);
    page->hdr.initrd_len_lo = (uint32_t)initrd_len;
    page->initrd_len_hi = (uint32_t)(initrd_len >> 32);
    page->hdr.boot_data_head = 0;
    page->hdr.image_state_bits &= (uint8_t)~STATE_KASLR_DONE;
    std::memset(&page->efi_handoff, 0, sizeof(page->efi_handoff));

    // The boot data list: nodes of exactly 16 bytes plus what of their
    // payload anything may read (the indirect record), never more.
    node_spec nodes[max_nodes];
    for (unsigned i = 0; i < node_count; i++) {
        node_spec& n = nodes[i];
        n.pa = in.get<uint64_t>();
        uint8_t kind = in.get<uint8_t>();
        n.kind = kind & 0x80 ? NODE_INDIRECT : (uint32_t)(kind & 7);
        n.payload_len = in.get<uint32_t>();
        n.next = in.get<uint8_t>() % (node_count + 1);
        n.inner_kind = in.get<uint32_t>();
        n.target_len = in.get<uint64_t>();
        n.target = in.get<uint64_t>();
        size_t readable = sizeof(boot_data_node) + (n.payload_len < 24 ? n.payload_len : 24);
        uint8_t* host = mem.map(n.pa, readable);
        boot_data_node header{0, n.kind, n.payload_len};
        std::memcpy(host, &header, sizeof header);
        indirect_node_payload target{n.inner_kind, 0, n.target_len, n.target};
        std::memcpy(host + sizeof header, &target, readable - sizeof header);
    }
    for (unsigned i = 0; i < node_count; i++) {
        uint64_t next = nodes[i].next ? nodes[nodes[i].next - 1].pa : 0;
        std::memcpy(phys_ptr<uint8_t>(nodes[i].pa), &next, sizeof next);
    }
    if (node_count) page->hdr.boot_data_head = nodes[0].pa;

    // The firmware map: exactly the bytes the page counts.
    if (firmware) {
        uint8_t* map = mem.map(fw_map_pa, fw_map_bytes ? fw_map_bytes : 1);
        in.take(map, fw_map_bytes);
        uint32_t tag = flags & 8 ? FIRMWARE_TAG_EL32 : FIRMWARE_TAG_EL64;
        if (flags & 0x10) tag ^= 0x01000000;
        page->efi_handoff.firmware_tag = tag;
        page->efi_handoff.desc_stride = stride;
        page->efi_handoff.fw_map_low = (uint32_t)fw_map_pa;
        page->efi_handoff.fw_map_high = (uint32_t)(fw_map_pa >> 32);
        page->efi_handoff.fw_map_bytes = fw_map_bytes;
    }

    // The command line, in the 64 KiB window that the finders may read from
    // its 16-byte-aligned start. The sanitiser drops the address's upper
    // half, so the line lies where the lower half alone points.
    uint64_t line_pa = 0;
    size_t line_len = 0;
    if (has_cmdline) {
        page->hdr.cmdline_addr_lo = (uint32_t)cmdline_pa;
        page->cmdline_addr_hi = (uint32_t)(cmdline_pa >> 32);
        line_pa = stale ? (uint32_t)cmdline_pa : cmdline_pa;
        uint64_t window_pa = line_pa & ~0xfull;
        uint64_t want = window_pa;
        uint8_t* window = mem.map(window_pa, cmdline_window_size);
        if (window_pa != want) {  // moved: point the page at the new place
            line_pa = window_pa | (line_pa & 0xf);
            page->hdr.cmdline_addr_lo = (uint32_t)line_pa;
            page->cmdline_addr_hi = stale ? 0xffffffffu : (uint32_t)(line_pa >> 32);
            if (stale && line_pa >> 32) {
                line_pa = 0;  // no room below 4 GiB after the move: no line
                page->hdr.cmdline_addr_lo = 0;
            }
        }
        if (line_pa) {
            uint8_t* line = window + (line_pa & 0xf);
            size_t room = cmdline_window_size - (line_pa & 0xf) - 1;
            line_len = in.take(line, room);
            line[line_len] = 0;
            line_len = strnlen(reinterpret_cast<char*>(line), line_len);
        }
    } else {
        page->hdr.cmdline_addr_lo = 0;
        page->cmdline_addr_hi = stale ? 0xffffffffu : 0;
    }
    const uint64_t initrd_eff = stale ? (uint32_t)initrd : initrd;
    const uint64_t initrd_len_eff = stale ? (uint32_t)initrd_len : initrd_len;

    // ---- what the extraction driver does before the choice ----
    static uint8_t before[sizeof(loader_info_page)], scratch[sizeof(loader_info_page)];
    std::memcpy(before, page_bytes, sizeof before);
    active_loader_page = page;
    sanitise_loader_page(page, scratch);
    if (stale) {
        if (page->stale_fields_marker) fail();
        for (size_t i = 0; i < sizeof(loader_info_page); i++)
            if (page_bytes[i] && page_bytes[i] != before[i]) fail();
        if (page->cmdline_addr_hi || page->initrd_base_hi || page->initrd_len_hi || page->rsdp_location) fail();
        if (std::memcmp(&page->hdr, &before[0x1f1], sizeof(boot_header)) ||
            std::memcmp(page->e820_range_array, &before[0x2d0], sizeof(page->e820_range_array)) ||
            std::memcmp(&page->efi_handoff, &before[0x1c0], sizeof(efi_handoff_block)) ||
            page->e820_count != e820_count)
            fail();
    } else if (std::memcmp(page_bytes, before, sizeof before)) {
        fail();
    }
    console_setup_from_page(page);
    heap_setup_default();
    fake::the_machine().rdrand_values = {rdrand[0], rdrand[1]};

    const uint64_t virt_sentinel = 0xdead0001;
    uint64_t out = output, virt = virt_sentinel;
    choose_placement(input, 0x123456, &out, image, &virt);

    // ---- the checks ----
    if (virt == virt_sentinel) {  // "nokaslr": nothing written
        if (out != output || candidate_area_count) fail();
        return 0;
    }
    if (virt % (2 * MiB) || virt < 16 * MiB || virt + image > GiB) fail();

    const uint64_t top = la57 ? 1ull << 52 : 1ull << 46;
    if (placement_ceiling > top || memmap_region_count > 4 || candidate_area_count > candidate_area_limit) fail();
    const bool mentions_mem = line_len && memmem(phys_ptr<char>(line_pa), line_len, "mem", 3);
    if (!mentions_mem && (placement_ceiling != top || memmap_region_count)) fail();
    const uint64_t minimum = ((output < 512 * MiB ? output : 512 * MiB) + 2 * MiB - 1) & ~(2 * MiB - 1);

    // Usable memory as the page describes it.
    std::vector<interval> usable;
    uint32_t tag = page->efi_handoff.firmware_tag;
    if (tag == FIRMWARE_TAG_EL64 || tag == FIRMWARE_TAG_EL32) {
        // A stride shorter than a descriptor gives no map that can be read.
        if (stride >= sizeof(efi_memory_descriptor)) {
            uint32_t count = fw_map_bytes / stride;
            std::vector<efi_memory_descriptor> d(count);
            bool mirror = false;
            for (uint32_t i = 0; i < count; i++) {
                std::memcpy(&d[i], phys_ptr<uint8_t>(fw_map_pa) + (uint64_t)i * stride, sizeof d[i]);
                mirror |= (d[i].Attribute & EFI_MEMORY_MORE_RELIABLE) != 0;
            }
            for (const auto& e : d)
                if ((e.Type == EfiConventionalMemory || e.Type == EfiUnacceptedMemoryType) &&
                    (!mirror || (e.Attribute & EFI_MEMORY_MORE_RELIABLE)))
                    usable.push_back({e.PhysicalStart, (u128)e.PhysicalStart + (u128)e.NumberOfPages * 4096});
        }
    } else {
        unsigned count = e820_count < E820_MAX_ENTRIES ? e820_count : E820_MAX_ENTRIES;
        for (unsigned i = 0; i < count; i++) {
            const e820_range& e = page->e820_range_array[i];
            if (e.type == E820_USABLE) usable.push_back({e.start, (u128)e.start + e.size});
        }
    }

    // Everything still needed in memory.
    std::vector<interval> avoided;
    auto avoid = [&](uint64_t start, uint64_t length) { avoided.push_back({start, (u128)start + length}); };
    avoid(input, output + work_area - input);  // the size modulo 2^64, as the page gives it
    avoid(initrd_eff, initrd_len_eff);
    if (line_pa) avoid(line_pa, (line_len < 2047 ? line_len : 2047) + 1);
    avoid(page_pa, sizeof(loader_info_page));
    for (uint32_t i = 0; i < memmap_region_count; i++)
        avoid(avoid_ranges[AVOID_MEMMAP_FIRST + i].start, avoid_ranges[AVOID_MEMMAP_FIRST + i].size);
    bool reached[max_nodes] = {};
    for (unsigned i = 0; node_count && !reached[i]; i = nodes[i].next - 1) {
        reached[i] = true;
        const node_spec& n = nodes[i];
        avoid(n.pa, 16 + (uint64_t)n.payload_len);
        if (n.kind == NODE_INDIRECT && n.payload_len >= 24 && n.inner_kind != NODE_INDIRECT) avoid(n.target, n.target_len);
        if (!n.next) break;
    }

    u128 slots = 0;
    for (uint32_t i = 0; i < candidate_area_count; i++) {
        const candidate_area& a = candidate_areas[i];
        if (a.start % (2 * MiB) || !a.slot_count) fail();
        // Every slot of the area at once: the span from its first slot to
        // the end of its last.
        interval span{a.start, (u128)a.start + (u128)(a.slot_count - 1) * 2 * MiB + image};
        if (span.start < minimum || span.end > placement_ceiling) fail();
        bool inside = false;
        for (const interval& u : usable) inside |= u.start <= span.start && span.end <= u.end;
        if (!inside) fail();
        for (const interval& r : avoided)
            if (overlaps(r, span)) fail();
        slots += a.slot_count;
    }
    if (slots != total_slots) fail();

    if (out != output) {
        if (out % (2 * MiB)) fail();
        bool offered = false;
        for (uint32_t i = 0; i < candidate_area_count; i++) {
            const candidate_area& a = candidate_areas[i];
            offered |= out >= a.start && (out - a.start) / (2 * MiB) < a.slot_count;
        }
        if (!offered) fail();
    }
    return 0;
}
