#include "placement/choose.h"

#include "runtime/firmware_records.h"
#include "extract/paging_words.h"
#include "placement/entropy.h"
#include "placement/mem_scan.h"
#include "runtime/boot_page.h"
#include "runtime/cmdline.h"
#include "runtime/console.h"
#include "runtime/firmware_facts.h"
#include "runtime/heap.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"

namespace varnu {

uint32_t memmap_region_count;
uint8_t memmap_excess_flag;
uint8_t gib_pagesize_seen;
char* tmp_cmdline;

namespace {

constexpr uint64_t ceiling_4level = 1ull << 46;  // 64 TiB
constexpr uint64_t ceiling_5level = 1ull << 52;  // 4 PiB
constexpr uint64_t minimum_cap = 0x20000000;     // 512 MiB
constexpr size_t cmdline_copy_max = 2047;
constexpr unsigned memmap_range_max = avoid_range_count - AVOID_MEMMAP_FIRST;

// The kernel mapping area is 1 GiB; its first 16 MiB are never used, so the
// kernel's first byte lies 16 MiB to 1008 MiB into it.
constexpr uint64_t virt_floor = 0x1000000;
constexpr uint64_t virt_span = 0x3f000000;

inline uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// One "memmap" value: items separated by ','. An item "size#start",
// "size$start" or "size!start" reserves [start, start + size); a size alone
// (or with a start of 0) limits usable memory to that size; "size@start"
// adds memory, which the placement has no use for.
void handle_memmap(char* value) {
    if (memmap_region_count >= memmap_range_max) return;
    for (char* item = value; item;) {
        char* next = strchr(item, ',');
        if (next) *next++ = 0;

        // An item that is not a number ends the option; so does a lone
        // suffix letter, which the size parser would take for a size of 0.
        if (!strncmp(item, "exactmap", 8) || !(*item >= '0' && *item <= '9')) return;
        char* after;
        uint64_t size = parse_size_suffixed(item, &after);

        bool limit = true;
        switch (*after) {
        case '@':
            limit = false;
            break;
        case '#':
        case '$':
        case '!':
            if (uint64_t start = parse_size_suffixed(after + 1, nullptr)) {
                avoid_ranges[AVOID_MEMMAP_FIRST + memmap_region_count++] = {start, size};
                limit = false;
            }
            break;
        }
        if (limit && size && size < placement_ceiling) placement_ceiling = size;

        if (next && memmap_region_count >= memmap_range_max) {
            // Ranges we could not record may hold anything: choose no address.
            memmap_excess_flag = 1;
            return;
        }
        item = next;
    }
}

// The options that shape memory, from a copy of the command line. Stops at
// a lone "--" (what follows belongs to init) and at a "mem" of 0.
void parse_memory_options(uint64_t cmdline) {
    size_t len = strnlen(phys_ptr<const char>(cmdline), cmdline_copy_max);
    tmp_cmdline = static_cast<char*>(heap_alloc((int32_t)(len + 1)));
    if (!tmp_cmdline) fatal_halt("Failed to allocate space for tmp_cmdline");
    memcpy(tmp_cmdline, phys_ptr<const char>(cmdline), len);
    tmp_cmdline[len] = 0;

    char* args = first_nonspace(tmp_cmdline);
    while (*args) {
        char *param, *value;
        args = split_next_param(args, &param, &value);

        if (!value) {
            if (!strcmp(param, "--")) break;
            continue;  // the options below all need a value
        }
        if (!strcmp(param, "memmap")) {
            handle_memmap(value);
        } else if (!strcmp(param, "hugepagesz")) {
            if (parse_size_suffixed(value, nullptr) == gib_page_size) {
                if (gib_pagesize_seen) print_warning_block("Repeatedly set hugeTLB page size of 1G!\n");
                gib_pagesize_seen = 1;
            } else {
                gib_pagesize_seen = 0;
            }
        } else if (!strcmp(param, "hugepages")) {
            if (gib_pagesize_seen) gib_pages_to_keep = strtoull(value, nullptr, 0);
        } else if (!strcmp(param, "mem")) {
            if (!strcmp(value, "nopentium")) continue;
            uint64_t size = parse_size_suffixed(value, nullptr);
            if (!size) break;
            if (size < placement_ceiling) placement_ceiling = size;
        }
    }
    heap_release(tmp_cmdline);
}

// The firmware's memory map, as a UEFI loader left it. When any entry is
// mirrored memory, only mirrored memory is used.
void scan_firmware_map(const efi_handoff_block& fw, uint64_t minimum, uint64_t image_size) {
    uint64_t map = (uint64_t)fw.fw_map_high << 32 | fw.fw_map_low;
    uint32_t stride = fw.desc_stride;
    // A stride shorter than a descriptor would read descriptors into each
    // other; such a map is not used.
    if (stride < sizeof(efi_memory_descriptor)) return;
    uint32_t count = fw.fw_map_bytes / stride;

    // Nothing promises the descriptors' alignment: they are copied out.
    auto desc = [&](uint32_t i) {
        efi_memory_descriptor d;
        memcpy(&d, phys_ptr<const void>(map + (uint64_t)i * stride), sizeof(d));
        return d;
    };
    bool mirror = false;
    for (uint32_t i = 0; i < count && !mirror; i++)
        if (desc(i).Attribute & EFI_MEMORY_MORE_RELIABLE) mirror = true;

    for (uint32_t i = 0; i < count && candidate_area_count < candidate_area_limit; i++) {
        efi_memory_descriptor d = desc(i);
        if (d.Type != EfiConventionalMemory && d.Type != EfiUnacceptedMemoryType) continue;
        if (mirror && !(d.Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
        // A page count beyond 2^52 is beyond the address space.
        uint64_t size = d.NumberOfPages > (UINT64_MAX / EFI_PAGE_SIZE) ? UINT64_MAX : d.NumberOfPages * EFI_PAGE_SIZE;
        scan_region_for_slots(d.PhysicalStart, size, minimum, image_size);
    }
}

void scan_e820_table(const loader_info_page* page, uint64_t minimum, uint64_t image_size) {
    // The count is a byte from the loader; the table holds 128 entries.
    unsigned count = page->e820_count < E820_MAX_ENTRIES ? page->e820_count : E820_MAX_ENTRIES;
    for (unsigned i = 0; i < count && candidate_area_count < candidate_area_limit; i++) {
        const e820_range& e = page->e820_range_array[i];
        if (e.type == E820_USABLE) scan_region_for_slots(e.start, e.size, minimum, image_size);
    }
}

// One slot chosen uniformly among all recorded ones; 0 when there is none.
uint64_t pick_physical_slot() {
    if (!total_slots) return 0;
    uint64_t r = mixed_random_u64("Physical") % total_slots;
    uint32_t i = 0;
    while (r >= candidate_areas[i].slot_count) r -= candidate_areas[i++].slot_count;
    return candidate_areas[i].start + r * slot_align;
}

}  // namespace

void choose_placement(uint64_t input, uint64_t input_len, uint64_t* output, uint64_t image_size,
                      uint64_t* virt_base) {
    if (boot_option_flag("nokaslr") > 0) {
        print_warning_block("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    loader_info_page* page = active_loader_page;
    page->hdr.image_state_bits |= STATE_KASLR_DONE;

    placement_ceiling = la57_active ? ceiling_5level : ceiling_4level;
    avoid_ranges[AVOID_WORK_AREA] = {input, *output + page->hdr.work_area_size - input};
    avoid_ranges[AVOID_INITRD] = {(uint64_t)page->initrd_base_hi << 32 | page->hdr.initrd_base_lo,
                                  (uint64_t)page->initrd_len_hi << 32 | page->hdr.initrd_len_lo};
    uint64_t cmdline = boot_cmdline_address();
    if (cmdline) avoid_ranges[AVOID_CMDLINE] = {cmdline, strnlen(phys_ptr<const char>(cmdline), cmdline_copy_max) + 1};
    avoid_ranges[AVOID_BOOT_PAGE] = {virt_to_phys(page), sizeof(loader_info_page)};

    if (cmdline) parse_memory_options(cmdline);

    uint64_t minimum = align_up(*output < minimum_cap ? *output : minimum_cap, slot_align);

    if (placement_ceiling < minimum + image_size || memmap_excess_flag) {
        print_warning_block("Physical KASLR disabled: no suitable memory region!");
    } else {
        if (handoff_firmware_kind(page) != FIRMWARE_NONE)
            scan_firmware_map(page->efi_handoff, minimum, image_size);
        else
            scan_e820_table(page, minimum, image_size);

        uint64_t phys = pick_physical_slot();
        if (phys < minimum || phys + image_size > placement_ceiling) {
            print_warning_block("Invalid physical address chosen!\n");
            phys = 0;
        }
        if (!phys)
            print_warning_block("Physical KASLR disabled: no suitable memory region!");
        else if (phys != *output)
            *output = phys;
    }

    uint64_t virt_slots = (virt_span - image_size) / slot_align + 1;
    *virt_base = virt_floor + (mixed_random_u64("Virtual") % virt_slots) * slot_align;
}

}  // namespace varnu
