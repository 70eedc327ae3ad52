// Firmware facts from the boot parameter page: which UEFI firmware (if any)
// started the machine, where its system table lies, and the configuration
// tables it published. Memory reads only: they work on the boot-protocol path
// (a loader that ran on UEFI firmware filled the hand-off block) and on the
// UEFI path after boot services have ended.
#pragma once
#include "runtime/firmware_records.h"
#include "runtime/loader_info_page.h"

namespace varnu {

enum : int {
    FIRMWARE_EFI64 = 0,  // "EL64"
    FIRMWARE_EFI32 = 1,  // "EL32"
    FIRMWARE_NONE = 2,
};

int handoff_firmware_kind(const loader_info_page* page);
// The system table's address from its two halves, whatever the tag says.
uint64_t handoff_system_table(const loader_info_page* page);
// The configuration-table array and its entry count: 0, or -22 for a missing
// out address, no system table or no UEFI firmware.
int handoff_config_tables(const loader_info_page* page, uint64_t* array, uint32_t* count);
// The table address of the first entry under guid, 0 when there is none
// (or the entry's address is itself 0).
uint64_t handoff_table_for_guid(const loader_info_page* page, uint64_t array, uint32_t count, efi_guid guid);

}  // namespace varnu
