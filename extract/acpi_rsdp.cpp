#include "extract/acpi_rsdp.h"

#include "runtime/firmware_records.h"
#include "runtime/boot_page.h"
#include "runtime/console.h"
#include "runtime/firmware_facts.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"

namespace varnu {

namespace {

// The RSDP as ACPI lays it out; only these bytes are read.
constexpr uint64_t RSDP_REVISION_OFFSET = 15;
constexpr uint64_t RSDP_V1_LENGTH = 20;  // covered by the first checksum
constexpr uint64_t RSDP_V2_LENGTH = 36;  // covered by the extended checksum, revision 2 on
constexpr uint64_t RSDP_ALIGN = 16;      // the BIOS places it on a 16-byte boundary

// Legacy BIOS areas.
constexpr uint64_t BDA_EBDA_SEGMENT = 0x40e;
constexpr uint16_t EBDA_SEGMENT_MIN = 0x40;  // at or below: the BIOS data area itself, no EBDA
constexpr uint64_t EBDA_SCAN_LENGTH = 0x400;
constexpr uint64_t BIOS_ROM_START = 0xe0000;
constexpr uint64_t BIOS_ROM_END = 0x100000;

bool bytes_sum_to_zero(const uint8_t* bytes, uint64_t length) {
    uint8_t sum = 0;
    for (uint64_t i = 0; i < length; i++) sum += bytes[i];
    return sum == 0;
}

bool is_rsdp(uint64_t pa) {
    const uint8_t* bytes = phys_ptr<const uint8_t>(pa);
    if (memcmp(bytes, RSDP_SIGNATURE, sizeof(RSDP_SIGNATURE))) return false;
    if (!bytes_sum_to_zero(bytes, RSDP_V1_LENGTH)) return false;
    return bytes[RSDP_REVISION_OFFSET] <= 1 || bytes_sum_to_zero(bytes, RSDP_V2_LENGTH);
}

uint64_t scan_for_rsdp(uint64_t start, uint64_t end) {
    for (uint64_t pa = start; pa < end; pa += RSDP_ALIGN)
        if (is_rsdp(pa)) return pa;
    return 0;
}

uint64_t rsdp_from_firmware_tables(const loader_info_page* page) {
    if (!handoff_system_table(page)) fatal_halt("EFI support advertised, but unable to locate system table.");
    uint64_t array;
    uint32_t count;
    if (handoff_config_tables(page, &array, &count) || !array) fatal_halt("EFI config table not found.");
    if (uint64_t table = handoff_table_for_guid(page, array, count, ACPI_20_TABLE_GUID)) return table;
    return handoff_table_for_guid(page, array, count, ACPI_TABLE_GUID);
}

uint64_t rsdp_from_bios_areas() {
    uint16_t segment;
    memcpy(&segment, phys_ptr<const void>(BDA_EBDA_SEGMENT), sizeof(segment));
    if (segment > EBDA_SEGMENT_MIN) {
        uint64_t ebda = (uint64_t)segment * 16;
        if (uint64_t found = scan_for_rsdp(ebda, ebda + EBDA_SCAN_LENGTH)) return found;
    }
    return scan_for_rsdp(BIOS_ROM_START, BIOS_ROM_END);
}

}  // namespace

uint64_t lookup_acpi_root_pointer() {
    const loader_info_page* page = active_loader_page;
    if (page->rsdp_location) return page->rsdp_location;
    // Tables found by GUID are the firmware's word and are not checked.
    if (handoff_firmware_kind(page) != FIRMWARE_NONE)
        if (uint64_t table = rsdp_from_firmware_tables(page)) return table;
    return rsdp_from_bios_areas();
}

}  // namespace varnu
