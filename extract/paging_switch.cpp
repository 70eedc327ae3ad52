#include "extract/paging_switch.h"

#include "confidential/guest_support.h"
#include "extract/ident_map.h"
#include "extract/paging_words.h"
#include "runtime/boot_page.h"
#include "runtime/cmdline.h"
#include "runtime/hw.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"

namespace varnu {

namespace {

// Segment descriptor fields (Intel SDM vol. 3, "Segment Descriptors").
constexpr uint64_t DESC_ACCESS_CODE = 0x9b;  // present, privilege 0, code, execute/read, accessed
constexpr uint64_t DESC_FLAG_L = 0x2;        // 64-bit code
constexpr uint64_t DESC_FLAG_D = 0x4;        // 32-bit default operand size
constexpr uint64_t DESC_FLAG_G = 0x8;        // limit in 4 KiB units

// A flat code segment: base 0, limit 0xfffff pages.
constexpr uint64_t flat_code_descriptor(uint64_t flags) {
    return 0xffffull | DESC_ACCESS_CODE << 40 | 0xfull << 48 | flags << 52;
}
static_assert(flat_code_descriptor(DESC_FLAG_G | DESC_FLAG_D) == 0x00cf9b000000ffffull);
static_assert(flat_code_descriptor(DESC_FLAG_G | DESC_FLAG_L) == 0x00af9b000000ffffull);

constexpr uint64_t CR4_LA57 = 1ull << 12;           // 5-level paging
constexpr uint32_t CPUID_LEAF7_ECX_LA57 = 1u << 16;  // leaf 7 subleaf 0

constexpr uint64_t PAGE_SIZE_4K = 0x1000;
constexpr uint64_t PAGE_MASK_4K = ~(PAGE_SIZE_4K - 1);

// BIOS data area words (physical addresses).
constexpr uint64_t BDA_EBDA_SEGMENT = 0x40e;  // segment of the extended BIOS data area
constexpr uint64_t BDA_BASE_MEM_KIB = 0x413;  // conventional memory in KiB
// Below 128 KiB the base-memory word is not believed, nor above the usual
// 636 KiB, which is also the limit whenever firmware is UEFI.
constexpr uint64_t LOW_AREA_FLOOR = 0x20000;
constexpr uint64_t LOW_AREA_DEFAULT_LIMIT = 0x9f000;

// The only entry of a new PML5: present, writable, user, accessed, dirty.
constexpr uint64_t NEW_TOP_ENTRY_FLAGS = 0x67;

uint16_t read_phys_u16(uint64_t pa) {
    uint16_t v;
    memcpy(&v, phys_ptr<const void>(pa), sizeof(v));  // BIOS words need not be aligned
    return v;
}

// e820_count is a byte from the loader; the page has room for 128 entries.
unsigned e820_entries(const loader_info_page* page) {
    return page->e820_count < E820_MAX_ENTRIES ? page->e820_count : E820_MAX_ENTRIES;
}

bool five_level_paging_wanted() {
    if (boot_option_flag("no5lvl") > 0) return false;
    if (hw::cpuid(0).eax <= 6) return false;
    return hw::cpuid(7, 0).ecx & CPUID_LEAF7_ECX_LA57;
}

// The table the processor walks now, without flags and encryption bit.
uint64_t table_address(uint64_t value) { return value & pte_addr_bits & ~cc_encrypt_mask & PAGE_MASK_4K; }

}  // namespace

const uint64_t paging_switch_gdt[4] = {
    0,
    flat_code_descriptor(DESC_FLAG_G | DESC_FLAG_D),  // PAGING_SWITCH_CS32
    flat_code_descriptor(DESC_FLAG_G | DESC_FLAG_L),  // PAGING_SWITCH_CS64
    0,
};

// Written before the image moves itself, so initialised data, which lies in
// the loaded file. Zero-initialised data at the load address lies beyond the
// file, in memory the loader never granted and may use for its page, command
// line or records; the copy's, in the work area, is cleared after the move.
// That holds for the two scratch buffers as much as for the address.
VARNU_INIT_DATA uint64_t paging_switch_area = 0;
VARNU_INIT_DATA uint8_t paging_switch_save[paging_switch_area_size];
VARNU_INIT_DATA uint8_t sanitise_scratch_page[4096];

uint64_t paging_switch_low_limit(const loader_info_page* page) {
    uint32_t tag = page->efi_handoff.firmware_tag;
    if (tag == FIRMWARE_TAG_EL64 || tag == FIRMWARE_TAG_EL32) return LOW_AREA_DEFAULT_LIMIT;

    uint64_t base = (uint64_t)read_phys_u16(BDA_BASE_MEM_KIB) * 1024;
    if (base < LOW_AREA_FLOOR || base > LOW_AREA_DEFAULT_LIMIT) base = LOW_AREA_DEFAULT_LIMIT;
    uint64_t ebda = (uint64_t)read_phys_u16(BDA_EBDA_SEGMENT) * 16;
    if (ebda > LOW_AREA_FLOOR && ebda < base) return ebda & PAGE_MASK_4K;
    return base & PAGE_MASK_4K;
}

uint64_t paging_switch_choose_area(const loader_info_page* page, uint64_t limit) {
    for (unsigned i = e820_entries(page); i-- > 0;) {
        const e820_range& entry = page->e820_range_array[i];
        if (entry.type != E820_USABLE || entry.start >= limit) continue;
        uint64_t end = entry.start + entry.size;
        if (end < entry.start) end = ~0ull;  // a size that wraps reaches the top
        if (end > limit) end = limit;
        uint64_t candidate = (end & PAGE_MASK_4K) - paging_switch_area_size;
        if (candidate < entry.start) continue;  // too small
        // Only an entry ending below 8 KiB wraps here.
        return candidate > limit ? limit - paging_switch_area_size : candidate;
    }
    return limit - paging_switch_area_size;
}

void switch_paging_depth(loader_info_page* page, uint64_t final_table) {
    sanitise_loader_page(page, sanitise_scratch_page);
    active_loader_page = page;

    bool five_level = five_level_paging_wanted();
    if (five_level) {
        la57_active = 1;
        top_index_shift = 48;
        pml4_entries_used = 512;
    }
    if (((hw::read_cr4() & CR4_LA57) != 0) == five_level) return;

    uint64_t area = paging_switch_choose_area(page, paging_switch_low_limit(page));
    paging_switch_area = area;

    // From here until the area is given back nothing may use it: its own
    // bytes wait in paging_switch_save.
    uint8_t* area_bytes = phys_ptr<uint8_t>(area);
    memcpy(paging_switch_save, area_bytes, paging_switch_area_size);
    memset(area_bytes, 0, paging_switch_area_size);

    uint64_t code = area + PAGE_SIZE_4K;
    uint8_t* code_bytes = area_bytes + PAGE_SIZE_4K;
    memcpy(code_bytes, paging_switch_code, PAGING_SWITCH_SIZE);
    uint16_t patch;
    memcpy(&patch, paging_switch_code + PAGING_SWITCH_PATCH, sizeof(patch));
    uint32_t target;
    memcpy(&target, code_bytes + patch, sizeof(target));
    target += (uint32_t)code;
    memcpy(code_bytes + patch, &target, sizeof(target));

    uint64_t* new_top = phys_ptr<uint64_t>(area);
    uint64_t current = table_address(hw::read_cr3());
    if (five_level) {
        // The PML4 in use becomes the first and only one of the new PML5.
        new_top[0] = current | NEW_TOP_ENTRY_FLAGS;
    } else {
        // Only what the first PML5 entry maps stays mapped.
        uint64_t pml4 = table_address(phys_ptr<const uint64_t>(current)[0]);
        memcpy(new_top, phys_ptr<const void>(pml4), PAGE_SIZE_4K);
    }

    hw::run_paging_switch(code, area);

    memcpy(phys_ptr<void>(final_table), new_top, PAGE_SIZE_4K);
    hw::write_cr3(final_table);
    memcpy(area_bytes, paging_switch_save, paging_switch_area_size);
}

}  // namespace varnu
