// Where the kernel finds ACPI: the physical address of the root system
// description pointer (RSDP), which the extraction driver stores in the boot
// parameter page.
#pragma once
#include "runtime/firmware_records.h"
#include "runtime/types.h"

namespace varnu {

// The UEFI configuration-table GUIDs of ACPI 2.0 and 1.0, tried in this order.
inline constexpr efi_guid ACPI_20_TABLE_GUID = {
    0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
inline constexpr efi_guid ACPI_TABLE_GUID = {
    0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// The RSDP's first eight bytes.
inline constexpr char RSDP_SIGNATURE[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};

// For the page at active_loader_page: the address the loader recorded, else
// the firmware's ACPI 2.0 or 1.0 configuration table, else the first RSDP
// found in the extended BIOS data area's first KiB or in 0xe0000-0xfffff;
// 0 when there is none. A page that announces UEFI firmware without a
// system table or without a configuration-table array stops the boot.
uint64_t lookup_acpi_root_pointer();

}  // namespace varnu
