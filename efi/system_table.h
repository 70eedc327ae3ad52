// The firmware's system table, through which every firmware call of the UEFI
// front end goes, and the lookup of its configuration tables.
#pragma once
#include "efi/efi_types.h"

namespace varnu {

// 0 until the boot sequence stores the table it was handed, as its first act.
extern efi_system_table* efi_st_ref;

inline efi_boot_services* efi_boot() { return efi_st_ref->BootServices; }
inline efi_runtime_services* efi_runtime() { return efi_st_ref->RuntimeServices; }

// VendorTable of the first configuration-table entry under guid, else null.
void* efi_config_table_by_guid(efi_guid guid);

}  // namespace varnu
