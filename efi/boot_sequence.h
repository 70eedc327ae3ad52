// The UEFI entry: the firmware starts the image as an EFI application, and
// the boot sequence builds the boot parameter page from nothing, places and
// expands the kernel, gathers the firmware's facts, leaves boot services and
// jumps to the kernel.
#pragma once
#include "extract/payload_words.h"
#include "efi/efi_protocols.h"
#include "runtime/loader_info_page.h"

namespace varnu {

// The PE entry, in the firmware's calling convention; never returns.
extern "C" EFIAPI efi_status efi_firmware_entry_point(efi_handle image, efi_system_table* system_table);

[[noreturn]] void efi_boot_sequence(efi_handle image, efi_system_table* system_table);
// The firmware's Exit with the status; does not come back.
[[noreturn]] void efi_return_with_status(efi_handle image, efi_status status);
// The expansion's error callback on this path: a warning, then back.
void efi_report_decompress_error(const char* message);

// The main part, from the DXE services lookup to the jump; returns only on
// failure, with the status to hand to the firmware.
efi_status efi_stub_entry(efi_handle image, loader_info_page* page);

extern efi_loaded_image_protocol* efi_loaded_image;

// Options that rule out the randomised physical placement: each slot holds
// one NUL-padded option text.
struct kaslr_blocker_slot {
    char text[14];
};
extern const kaslr_blocker_slot kaslr_blocker_options[3];
// The slot found on the command line, or null.
extern const char* efi_kaslr_blocker;

// The first slot whose first occurrence on the line starts the line or
// follows white space; null when none does.
const char* efi_find_kaslr_blocker(const char* cmdline);


// The kernel's virtual base without randomisation, and the top of the
// window a randomised base is drawn from: the kernel mapping area above it.
constexpr uint64_t efi_default_virt_base = 0x1000000;
constexpr uint64_t efi_virt_window_end = kernel_mapping_area - efi_default_virt_base;
static_assert(efi_virt_window_end == 0x3f000000);
constexpr uint64_t efi_kernel_alignment = 0x200000;

}  // namespace varnu
