#include "extract/driver.h"

#include "confidential/guest_support.h"
#include "extract/acpi_rsdp.h"
#include "extract/exceptions.h"
#include "extract/expand.h"
#include "extract/paging_switch.h"
#include "extract/payload_words.h"
#include "placement/choose.h"
#include "runtime/boot_page.h"
#include "runtime/cmdline.h"
#include "runtime/console.h"
#include "runtime/heap.h"
#include "runtime/phys.h"

namespace varnu {

namespace {

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t sev_es_active = 1u << 1;
constexpr uint64_t heap_address_limit = 1ull << 46;     // 64 TiB

uint64_t round_up_2m(uint64_t v) { return (v + two_mib - 1) & ~(two_mib - 1); }

}  // namespace

extern "C" uint64_t extraction_main(loader_info_page* page, uint64_t output) {
    page->hdr.image_state_bits &= (uint8_t)~STATE_KASLR_DONE;
    active_loader_page = page;
    uint64_t virt_base = kernel_link_phys;

    // The command line's flags are read before sanitising, while the upper
    // half of its address (a field that sanitising clears) is still as the
    // loader left it.
    int encrypt_on = boot_option_flag("mem_encrypt=on");
    int encrypt_off = boot_option_flag("mem_encrypt=off");
    if (encrypt_on > encrypt_off) page->hdr.image_state_bits_ext |= STATE_EXT_MEM_ENCRYPT;

    sanitise_loader_page(page, sanitise_scratch_page);

    // The console comes before the first step that can stop the boot.
    console_setup_from_page(page);
    tdx_detect_and_hook_io();
    if (sev_msr_snapshot & sev_es_active) screen_cols = screen_rows = 0;

    page->rsdp_location = lookup_acpi_root_pointer();

    heap_setup_default();

    uint64_t needed = round_up_2m(expanded_size_word > kernel_min_span ? expanded_size_word : kernel_min_span);
    choose_placement(virt_to_phys(compressed_image_bytes()), compressed_len_word, &output, needed, &virt_base);

    if (output & (two_mib - 1)) fatal_halt("Destination physical address inappropriately aligned");
    if (virt_base & (two_mib - 1)) fatal_halt("Destination virtual address inappropriately aligned");
    if (virt_to_phys(bump_heap_area) >= heap_address_limit) fatal_halt("Destination address too large");
    if (virt_base + needed > kernel_mapping_area)
        fatal_halt("Destination virtual address is beyond the kernel mapping area");

    if (unaccepted_table_find()) accept_unaccepted_span(output, needed);

    int64_t entry_offset = expand_payload_image(output, virt_base, fatal_halt);

    // Reported while the table is still in force. The text memory lies in the
    // first 2 MiB, which the boot map need not hold yet: the loader may have
    // put the page and the command line higher, and this may be the first
    // output. Its first write then faults, and the page-fault handler maps
    // it; after the drop the same fault would reset the machine.
    report_spurious_nmis();
    drop_boot_idt();
    return output + (uint64_t)entry_offset;
}

}  // namespace varnu
