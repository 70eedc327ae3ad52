/*
 * Runs the UEFI boot path from the firmware's entry to the jump into the kernel.
 * efi_firmware_entry_point hands off to efi_boot_sequence, which checks the system table and
 * fetches the loaded-image protocol. It then allocates and zeroes the loader info page, fills in
 * its defaults and the UTF-8 command line, rejects unsupported SNP status bits and calls
 * efi_stub_entry. efi_stub_entry parses options, draws the virtual and physical placement from one
 * seed, expands the payload and marks its code executable. It records the initrd, secure boot
 * state, display and option ROMs on the page, leaves boot services and enters the kernel; failures
 * before that go back through Exit, and after the exit attempt only halt.
 */
#include "efi/boot_sequence.h"

#include "confidential/guest_support.h"
#include "efi/alloc.h"
#include "efi/cc_calls.h"
#include "efi/cmdline.h"
#include "efi/console.h"
#include "efi/display.h"
#include "efi/initrd.h"
#include "efi/measure.h"
#include "efi/memmap.h"
#include "efi/options.h"
#include "efi/paging.h"
#include "efi/pci.h"
#include "efi/seed.h"
#include "efi/system_table.h"
#include "extract/expand.h"
#include "extract/payload_words.h"
#include "placement/entropy.h"
#include "runtime/boot_page.h"
#include "runtime/cmdline.h"
#include "runtime/hw.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"

namespace varnu {

// Set by HandleProtocol in efi_boot_sequence and read later by the initrd lookup in
// efi_stub_entry.
efi_loaded_image_protocol* efi_loaded_image;
// When set, points into kaslr_blocker_options, so it stays valid for the whole boot.
const char* efi_kaslr_blocker;

// Searched in this order, and the first one that stands alone on the line wins; each text includes
// its '=', so a bare option name does not match.
const kaslr_blocker_slot kaslr_blocker_options[3] = {{"mem="}, {"memmap="}, {"hugepages="}};


namespace {

constexpr uint8_t loader_id_efi = 0x21;
// The vendor check compares sizeof ami_vendor bytes, the terminating NUL included, so only the
// exact string matches, not one that merely starts with it.
constexpr uint32_t ami_old_revision = 0x20000;  // UEFI 2.0
constexpr char16_t ami_vendor[20] = u"American Megatrends";

// Once ExitBootServices has been called, neither the console nor Exit may be
// used: a failure can only stop the processor.
[[noreturn]] void halt_for_good() {
    for (;;) hw::halt();
}

// Before the exit, prints the message if one is given and hands the status back for the caller to
// return. A null message lets a caller print a formatted message of its own first.
efi_status stub_failure(const char* message, efi_status status) {
    if (efi_exit_attempted) halt_for_good();
    if (message) efi_console_printf(message);
    return status;
}

// Both the revision bound and the vendor string must match; a table with no vendor string never
// counts as old firmware.
bool old_ami_firmware(const efi_system_table* st) {
    return st->Hdr.Revision <= ami_old_revision && st->FirmwareVendor &&
           !memcmp(st->FirmwareVendor, ami_vendor, sizeof ami_vendor);
}

}  // namespace

void efi_report_decompress_error(const char* message) {
    efi_console_printf(EFI_MSG_WARN "WARNING: Decompression failed: %s\n", message);
}

// If Exit does return, the halt still keeps the noreturn promise.
void efi_return_with_status(efi_handle image, efi_status status) {
    efi_boot()->Exit(image, status, 0, nullptr);
    halt_for_good();
}

// Only the first occurrence of each text is checked. For "quiet mem=4G", strstr finds "mem=" at
// offset 6, after a space, so "mem=" is returned.
const char* efi_find_kaslr_blocker(const char* cmdline) {
    for (const kaslr_blocker_slot& slot : kaslr_blocker_options) {
        const char* p = strstr(cmdline, slot.text);
        // The p == cmdline test runs first, so p[-1] is never read before the line; the uint8_t
        // cast keeps bytes above 0x7f valid as table indexes.
        if (p && (p == cmdline || (char_class_table[(uint8_t)p[-1]] & CC_SPACE))) return slot.text;
    }
    return nullptr;
}

// Needs efi_st_ref, efi_loaded_image and the page's command line address already set by
// efi_boot_sequence.
efi_status efi_stub_entry(efi_handle image, loader_info_page* page) {
    efi_system_table* st = efi_st_ref;
    auto* dxe = static_cast<efi_dxe_services_table*>(efi_config_table_by_guid(DXE_SERVICES_TABLE_GUID));
    // A table with a bad signature is dropped, so later users of efi_dxe_services see null rather
    // than that table.
    if (dxe && dxe->Hdr.Signature != DXE_SERVICES_SIGNATURE) {
        efi_console_printf(EFI_MSG_WARN "WARNING: Ignoring DXE services table: invalid signature\n");
        dxe = nullptr;
    }
    efi_dxe_services = dxe;
    efi_boot()->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
                               reinterpret_cast<void**>(&efi_memory_attribute));

    efi_status status = efi_setup_5level_paging();
    if (status != EFI_SUCCESS) return stub_failure(EFI_MSG_ERR "ERROR: efi_setup_5level_paging() failed!\n", status);

    // Rebuilds the 64-bit command line address from the two halves that efi_boot_sequence wrote.
    const char* cmdline = phys_ptr<const char>((uint64_t)page->cmdline_addr_hi << 32 | page->hdr.cmdline_addr_lo);
    efi_kaslr_blocker = efi_find_kaslr_blocker(cmdline);
    status = efi_read_option_words(cmdline);
    if (status != EFI_SUCCESS) return stub_failure(EFI_MSG_ERR "ERROR: Failed to parse options\n", status);
    if (efi_opt_mem_encrypt > 0) page->hdr.image_state_bits_ext |= STATE_EXT_MEM_ENCRYPT;

    // A kernel whose span the mapping area cannot hold has no virtual base
    // to draw, and the window below would wrap round to an arbitrary one.
    if (kernel_min_span > efi_virt_window_end) {
        efi_console_printf(EFI_MSG_ERR "ERROR: Kernel span 0x%llx does not fit the kernel mapping area\n",
                           (unsigned long long)kernel_min_span);
        return stub_failure(nullptr, EFI_LOAD_ERROR);
    }
    // The larger of the expanded size and the minimum span, rounded up to the alignment: span
    // 0x1234567 with alignment 0x200000 gives 0x1400000.
    uint64_t span = expanded_size_word > kernel_min_span ? expanded_size_word : kernel_min_span;
    uint64_t alloc_size = (span + efi_kernel_alignment - 1) & ~(efi_kernel_alignment - 1);
    active_loader_page = page;
    // With nokaslr the seed stays 0 and virt_base stays at the default.
    uint64_t seed = 0;
    uint64_t virt_base = efi_default_virt_base;
    if (!efi_opt_nokaslr) {
        // The upper 32 bits pick the virtual base and the lower 32 the physical placement, so
        // clearing the lower half below keeps virtual randomisation.
        efi_rng_fill(sizeof seed, &seed);
        seed ^= mixed_random_u64("EFI");
        // The window leaves room for the kernel's span, not the allocation.
        virt_base = (((efi_virt_window_end - kernel_min_span) * (seed >> 32)) >> 32) + efi_default_virt_base;
        // Rounding down never moves the base above the window.
        virt_base &= ~(efi_kernel_alignment - 1);
        if (old_ami_firmware(st)) {
            efi_console_printf(EFI_MSG_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
            seed &= ~0xffffffffull;
        } else if (efi_kaslr_blocker) {
            efi_console_printf(EFI_MSG_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
                               efi_kaslr_blocker);
            seed &= ~0xffffffffull;
        }
        // Set whenever randomisation ran, even when its physical part was turned off.
        page->hdr.image_state_bits |= STATE_KASLR_DONE;
    }

    const char* decompress_failed = EFI_MSG_ERR "ERROR: Failed to decompress kernel\n";
    uint64_t destination = 0;
    // Only the low seed half goes to placement; where it was cleared above, this passes 0.
    status = efi_place_at_random_address(alloc_size, efi_kernel_alignment, &destination, (uint32_t)seed,
                                         EfiLoaderCode, efi_default_virt_base, ~0ull);
    if (status != EFI_SUCCESS) return stub_failure(decompress_failed, status);
    // Returns the entry offset within the image, or -1; on failure the pages are released here
    // because nothing else owns them yet.
    int64_t entry = expand_payload_image(destination, virt_base, efi_report_decompress_error);
    if (entry == -1) {
        efi_release_pages(alloc_size, destination);
        return stub_failure(decompress_failed, EFI_LOAD_ERROR);
    }
    // The code ranges are fixed for the kernel the layout words describe;
    // nothing outside the kernel's own allocation is touched. A kernel whose
    // code does not begin at its first byte has no head range, and one with
    // a single run of code no tail: firmware refuses a range of 0 bytes.
    uint64_t head = kernel_rx_head_bytes < alloc_size ? kernel_rx_head_bytes : alloc_size;
    // Each range is clamped to the allocation: with alloc_size 0x1400000, a tail offset of
    // 0x1300000 and 0x200000 tail bytes, tail becomes 0x100000.
    uint64_t tail_start = kernel_rx_tail_offset < alloc_size ? kernel_rx_tail_offset : alloc_size;
    uint64_t tail = kernel_rx_tail_bytes < alloc_size - tail_start ? kernel_rx_tail_bytes : alloc_size - tail_start;
    // When head is 0, status still holds the placement's EFI_SUCCESS, so the tail step still runs.
    if (head) status = efi_make_range_executable(destination, head);
    if (status == EFI_SUCCESS && tail) status = efi_make_range_executable(destination + tail_start, tail);
    if (status != EFI_SUCCESS) return stub_failure(decompress_failed, status);

    efi_initrd_location* initrd = nullptr;
    status = efi_locate_and_measure_initrd(efi_loaded_image, page->hdr.initrd_ceiling, ~0ull, &initrd);
    if (status != EFI_SUCCESS) return stub_failure(nullptr, status);
    // A null or empty initrd leaves the initrd fields at the zeros efi_boot_sequence wrote.
    if (initrd && initrd->size) {
        page->hdr.initrd_base_lo = (uint32_t)initrd->base;
        page->initrd_base_hi = (uint32_t)(initrd->base >> 32);
        page->hdr.initrd_len_lo = (uint32_t)initrd->size;
        page->initrd_len_hi = (uint32_t)(initrd->size >> 32);
    }

    // A state already on the page is kept; only 0 is replaced.
    if (!page->uefi_sb_state) page->uefi_sb_state = efi_secure_boot_state();
    efi_install_seed_table();
    efi_install_event_log_table();
    // Cleared first because efi_configure_display can return early without writing them, for
    // example when there is no graphics handle; its status is not checked.
    memset(&page->video, 0, sizeof page->video);
    memset(page->display_edid, 0, sizeof page->display_edid);
    efi_configure_display(&page->video, page->display_edid);
    efi_collect_option_roms(page);

    void* accept = nullptr;
    if (efi_boot()->LocateProtocol(&efi_memory_accept_protocol, nullptr, &accept) == EFI_SUCCESS && accept) {
        auto* protocol = static_cast<efi_memory_accept_interface*>(accept);
        // A failure is only reported, and the boot goes on.
        if (protocol->AcceptAll(protocol) != EFI_SUCCESS)
            efi_console_printf(EFI_MSG_ERR "ERROR: Memory acceptance protocol failed\n");
    }

    // Every firmware query must come before this call; after it, failures halt instead of
    // printing.
    status = exit_boot(page, image);
    if (status != EFI_SUCCESS) return stub_failure(EFI_MSG_ERR "ERROR: exit_boot() failed!\n", status);

    sev_startup(page);
    efi_switch_paging_depth();
    // The entry is the physical destination plus the offset from expansion, and the page goes to
    // the kernel by physical address.
    hw::enter_kernel(destination + (uint64_t)entry, virt_to_phys(page));
}

void efi_boot_sequence(efi_handle image, efi_system_table* system_table) {
    // Stored before anything else because the console reads ConOut through it.
    efi_st_ref = system_table;
    // A bad table goes straight to Exit, without printing.
    if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) efi_return_with_status(image, EFI_INVALID_PARAMETER);

    efi_status status = efi_boot()->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                   reinterpret_cast<void**>(&efi_loaded_image));
    if (status != EFI_SUCCESS) {
        efi_console_printf(EFI_MSG_ERR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        efi_return_with_status(image, status);
    }

    uint64_t page_address;
    status = efi_pages_under_limit(sizeof(loader_info_page), &page_address, ~0ull);
    if (status != EFI_SUCCESS) efi_return_with_status(image, status);
    auto* page = phys_ptr<loader_info_page>(page_address);
    // Zeroing makes every field not set here start at 0, which later steps test: uefi_sb_state and
    // the initrd fields.
    memset(page, 0, sizeof *page);
    page->hdr.root_readonly = 1;
    page->hdr.video_mode_request = 0xffff;
    page->hdr.loader_id = loader_id_efi;
    page->hdr.initrd_ceiling = 0x7fffffff;

    // Returns 0 only when the pool allocation fails; the page is freed before Exit because nothing
    // else holds it.
    uint64_t cmdline = efi_build_utf8_cmdline(efi_loaded_image);
    if (!cmdline) {
        efi_release_pages(sizeof(loader_info_page), page_address);
        efi_return_with_status(image, EFI_OUT_OF_RESOURCES);
    }
    page->hdr.cmdline_addr_lo = (uint32_t)cmdline;
    page->cmdline_addr_hi = (uint32_t)(cmdline >> 32);

    // Any status bit outside the supported mask stops the boot. With the weak fallbacks, both
    // calls return 0, so this never fires.
    uint64_t unsupported = snp_status_bits_outside_mask(sev_probe_msr());
    if (unsupported) {
        efi_console_printf(EFI_MSG_ERR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n", unsupported);
        efi_return_with_status(image, EFI_UNSUPPORTED);
    }

    status = efi_stub_entry(image, page);
    // When the failure came after the exit attempt, neither the console nor Exit may be used.
    if (efi_exit_attempted) halt_for_good();
    efi_console_printf(EFI_MSG_ERR "ERROR: efi_stub_entry() failed!\n");
    efi_return_with_status(image, status);
}

extern "C" EFIAPI __attribute__((used)) efi_status efi_firmware_entry_point(efi_handle image,
                                                                           efi_system_table* system_table) {
    // Never returns, because efi_boot_sequence is noreturn, so no return statement is reached.
    efi_boot_sequence(image, system_table);
}

}  // namespace varnu
