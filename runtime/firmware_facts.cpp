/*
 * Reads what UEFI firmware left in the loader's hand-off block. The tag picks 64-bit, 32-bit or no
 * firmware, and that choice sets the record layouts used everywhere else. Call
 * handoff_config_tables first for the configuration-table array and its count, then pass them to
 * handoff_table_for_guid with the same page so that both read the same layout.
 */
#include "runtime/firmware_facts.h"

#include "runtime/boot_page.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"
#include "runtime/unaligned.h"

namespace varnu {

namespace {

// Firmware tables are read byte-wise: nothing promises their alignment.
uint32_t read_phys_u32(uint64_t pa) { return load_u32(phys_ptr<const void>(pa)); }
uint64_t read_phys_u64(uint64_t pa) { return load_u64(phys_ptr<const void>(pa)); }

// Kind 4 node: a loader's record of 64-bit firmware tables; the word at
// payload offset 0x10 is the configuration-table array (0: not given).
constexpr uint64_t fw_tables_node_array = 0x10;

}  // namespace

int handoff_firmware_kind(const loader_info_page* page) {
    uint32_t tag = page->efi_handoff.firmware_tag;
    if (tag == FIRMWARE_TAG_EL64) return FIRMWARE_EFI64;
    if (tag == FIRMWARE_TAG_EL32) return FIRMWARE_EFI32;
    return FIRMWARE_NONE;
}

uint64_t handoff_system_table(const loader_info_page* page) {
    // High 0x1 and low 0x7f000000 give 0x17f000000.
    return (uint64_t)page->efi_handoff.fw_table_high << 32 | page->efi_handoff.fw_table_low;
}

int handoff_config_tables(const loader_info_page* page, uint64_t* array, uint32_t* count) {
    uint64_t st = handoff_system_table(page);
    // These checks run before the tag is read, so a zero system table fails even when the tag
    // names firmware.
    if (!array || !count || !st) return -22;
    switch (handoff_firmware_kind(page)) {
    case FIRMWARE_EFI64: {
        uint64_t tables = 0;
        // A non-zero array recorded by the loader wins over the system table's. The count still
        // comes from the system table.
        if (uint64_t node = boot_data_find(page, NODE_FW_TABLES))
            tables = read_phys_u64(boot_data_payload(node) + fw_tables_node_array);
        if (!tables) tables = read_phys_u64(st + __builtin_offsetof(efi_system_table, ConfigurationTable));
        *array = tables;
        *count = read_phys_u32(st + __builtin_offsetof(efi_system_table, NumberOfTableEntries));
        return 0;
    }
    case FIRMWARE_EFI32:
        *array = read_phys_u32(st + __builtin_offsetof(efi_system_table32, ConfigurationTable));
        *count = read_phys_u32(st + __builtin_offsetof(efi_system_table32, NumberOfTableEntries));
        return 0;
    default:
        return -22;
    }
}

uint64_t handoff_table_for_guid(const loader_info_page* page, uint64_t array, uint32_t count, efi_guid guid) {
    uint64_t stride;
    bool wide;
    switch (handoff_firmware_kind(page)) {
    case FIRMWARE_EFI64:
        // The stride is 24 bytes here and 20 for 32-bit firmware (packed), so entry 2 lies at
        // array + 48 or array + 40.
        stride = sizeof(efi_configuration_table);
        wide = true;
        break;
    case FIRMWARE_EFI32:
        stride = sizeof(efi_configuration_table32);
        wide = false;
        break;
    default:
        return 0;
    }
    for (uint32_t i = 0; i < count; i++) {
        uint64_t entry = array + i * stride;
        // This compares bytes, because a 20-byte stride leaves entries unaligned.
        if (memcmp(phys_ptr<const void>(entry), &guid, sizeof(guid))) continue;
        uint64_t table = entry + sizeof(efi_guid);
        // The table address follows the 16-byte GUID. On 32-bit firmware it is zero-extended.
        return wide ? read_phys_u64(table) : read_phys_u32(table);
    }
    return 0;
}

}  // namespace varnu
