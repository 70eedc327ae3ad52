// Paging depth and page protection on the UEFI path: the trampoline page for
// the switch between 4-level and 5-level paging (prepared while boot
// services run, used after they end), and the marking of code ranges as
// read-only and executable for firmware that maps loaded memory otherwise.
#pragma once
#include "efi/efi_protocols.h"

namespace varnu {

// Two pages below 4 GiB: the switch code in the first, the new top-level
// table in the second; 0 when the processor has no 5-level paging.
extern uint64_t efi_trampoline_pages;

// The firmware's Memory Attribute protocol and DXE services (0 when none).
extern efi_memory_attribute_protocol* efi_memory_attribute;
extern efi_dxe_services_table* efi_dxe_services;

// Upper-level entries built here: present, writable, user, accessed, dirty.
constexpr uint64_t efi_table_entry_flags = 0x67;

efi_status efi_setup_5level_paging();

// After the exit from boot services: switches to 5-level paging unless
// "no5lvl", or back to 4-level paging with it, when the depth in force
// differs and a trampoline exists.
void efi_switch_paging_depth();

// Makes [address, address + size), widened to whole pages, read-only and
// executable.
efi_status efi_make_range_executable(uint64_t address, uint64_t size);

// Remaps an image: its code read-only and executable, the rest
// non-executable.
void efi_protect_image_region(uint64_t base, uint32_t image_size, uint64_t code_size);

}  // namespace varnu
