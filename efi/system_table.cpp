#include "efi/system_table.h"

#include "runtime/strlib.h"

namespace varnu {

efi_system_table* efi_st_ref;

void* efi_config_table_by_guid(efi_guid guid) {
    const efi_configuration_table* tables = efi_st_ref->ConfigurationTable;
    // The count is taken as a signed 32-bit number: a negative one finds nothing.
    int32_t count = (int32_t)efi_st_ref->NumberOfTableEntries;
    for (int32_t i = 0; i < count; i++)
        if (!memcmp(&tables[i].VendorGuid, &guid, sizeof(guid))) return tables[i].VendorTable;
    return nullptr;
}

}  // namespace varnu
