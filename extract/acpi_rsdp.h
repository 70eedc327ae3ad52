// Where the kernel finds ACPI: the physical address of the root system
// description pointer (RSDP), which the extraction driver stores in the boot
// parameter page.
#pragma once
#include "runtime/types.h"

namespace varnu {

// For the page at active_loader_page: the address the loader recorded, else
// the firmware's ACPI 2.0 or 1.0 configuration table, else the first RSDP
// found in the extended BIOS data area's first KiB or in 0xe0000-0xfffff;
// 0 when there is none. A page that announces UEFI firmware without a
// system table or without a configuration-table array stops the boot.
uint64_t lookup_acpi_root_pointer();

}  // namespace varnu
