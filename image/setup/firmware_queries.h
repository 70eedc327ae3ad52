// The BIOS queries that fill the boot parameter page for the kernel: the
// memory map and sizes, the keyboard state and repeat rate, the speed-step
// data and the hard disks' parameters and MBR signatures.
#pragma once
#include "runtime/loader_info_page.h"

namespace varnu::setup {

// One element of the page's edd_records.
struct __attribute__((packed)) edd_record {
    uint8_t device;                    // BIOS drive number, 0x80-0x8f
    uint8_t version;                   // AH of INT 13h AH=41h
    uint16_t interface_support;        // CX of INT 13h AH=41h
    uint16_t legacy_max_cylinder;      // from INT 13h AH=08h
    uint8_t legacy_max_head;
    uint8_t legacy_sectors_per_track;
    uint8_t params[74];                // INT 13h AH=48h drive parameter table
};
static_assert(sizeof(edd_record) == 82);
constexpr unsigned EDD_PARAMS_BYTES_PER_SECTOR = 0x18;
constexpr unsigned EDD_MAX_RECORDS = 6;

// Every E820 call fills this buffer; entries are copied from it.
extern e820_range e820_call_buffer;

void collect_memory_maps();
void query_keyboard();
void query_speed_step();
void probe_bios_disks();

}  // namespace varnu::setup
