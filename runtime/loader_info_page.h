// The boot parameter page: the 4096-byte record that travels from whoever
// starts the image (a boot loader, the 16-bit setup program or the UEFI front
// end) through the image to the kernel, which receives its address in rsi.
// Every field sits at a fixed little-endian offset. The same header is
// compiled for the 16-bit setup program, the 32-bit entry and the 64-bit
// image, so it holds only fixed-width fields: no pointers, no bitfields.
#pragma once
#include "runtime/types.h"

namespace varnu {

// One entry of the memory map: type 1 usable, 2 reserved, 3 ACPI reclaimable,
// 4 ACPI non-volatile, 5 unusable, 7 persistent memory.
struct __attribute__((packed)) e820_range {
    uint64_t start;
    uint64_t size;
    uint32_t type;
};

enum : uint32_t {
    E820_USABLE = 1,
    E820_RESERVED = 2,
    E820_ACPI = 3,
    E820_NVS = 4,
    E820_UNUSABLE = 5,
    E820_PMEM = 7,
};

// Screen state at offset 0 of the page.
struct __attribute__((packed)) video_state_block {
    uint8_t cursor_col;
    uint8_t cursor_row;
    uint16_t bios88_mem_kib;
    uint16_t text_page;
    uint8_t text_mode;  // 7 selects the monochrome text memory
    uint8_t text_cols;
    uint16_t text_flags;
    uint16_t ega_info;
    uint16_t reserved_0c;
    uint8_t text_rows;
    uint8_t display_kind;  // 1 VGA text, 0x23 VESA framebuffer, 0x70 UEFI framebuffer
    uint16_t char_height;
    uint16_t gfx_width;
    uint16_t gfx_height;
    uint16_t gfx_bpp;
    uint32_t gfx_addr_low;
    uint32_t gfx_bytes;
    uint32_t reserved_20;
    uint16_t gfx_stride;
    uint8_t gfx_channel_layout[8];  // red size/pos, green size/pos, blue size/pos, reserved size/pos
    uint16_t vesa_pm_entry_seg;
    uint16_t vesa_pm_entry_off;
    uint16_t gfx_pages;
    uint16_t vesa_mode_attrs;
    uint32_t gfx_caps;
    uint32_t gfx_addr_high;
    uint16_t reserved_3e;
};

// Firmware facts at offset 0x1c0 of the page. Only the firmware-facts
// readers (runtime/firmware_facts.h) and the UEFI front end's writer use it.
struct __attribute__((packed)) efi_handoff_block {
    uint32_t firmware_tag;  // "EL64" or "EL32", compared as four bytes
    uint32_t fw_table_low;
    uint32_t desc_stride;
    uint32_t desc_format;
    uint32_t fw_map_low;
    uint32_t fw_map_bytes;
    uint32_t fw_table_high;
    uint32_t fw_map_high;
};

// firmware_tag values: the four characters read as a little-endian word.
constexpr uint32_t FIRMWARE_TAG_EL64 = 0x34364c45;  // "EL64": 64-bit UEFI firmware
constexpr uint32_t FIRMWARE_TAG_EL32 = 0x32334c45;  // "EL32": 32-bit UEFI firmware

// The header block at offset 0x1f1 of the image file and of the page. The
// struct begins at 0x1f1; the offsets in the comments are page offsets.
struct __attribute__((packed)) boot_header {
    uint8_t realmode_part_sectors;     // 0x1f1
    uint16_t root_readonly;            // 0x1f2
    uint32_t pm_image_paragraphs;      // 0x1f4
    uint16_t legacy_ram_word;          // 0x1f8
    uint16_t video_mode_request;       // 0x1fa
    uint16_t root_disk_number;         // 0x1fc
    uint16_t boot_signature;           // 0x1fe
    uint16_t setup_jump;               // 0x200
    uint32_t header_magic;             // 0x202 "HdrS"
    uint16_t protocol_version;         // 0x206
    uint32_t pre_switch_callback;      // 0x208 offset, then segment
    uint16_t legacy_load_segment;      // 0x20c
    uint16_t version_text_offset;      // 0x20e
    uint8_t loader_id;                 // 0x210
    uint8_t image_state_bits;          // 0x211
    uint16_t realmode_block_span;      // 0x212
    uint32_t entry32_address;          // 0x214
    uint32_t initrd_base_lo;           // 0x218
    uint32_t initrd_len_lo;            // 0x21c
    uint32_t legacy_sector_word;       // 0x220
    uint16_t setup_scratch_limit;      // 0x224
    uint8_t loader_rev_upper;          // 0x226
    uint8_t loader_kind_upper;         // 0x227
    uint32_t cmdline_addr_lo;          // 0x228
    uint32_t initrd_ceiling;           // 0x22c
    uint32_t base_alignment;           // 0x230
    uint8_t can_relocate;              // 0x234
    uint8_t align_floor_log2;          // 0x235
    uint16_t image_state_bits_ext;     // 0x236
    uint32_t cmdline_capacity;         // 0x238
    uint32_t platform_kind;            // 0x23c
    uint64_t platform_data;            // 0x240
    uint32_t compressed_image_offset;  // 0x248
    uint32_t compressed_image_length;  // 0x24c
    uint64_t boot_data_head;           // 0x250
    uint64_t favoured_base;            // 0x258
    uint32_t work_area_size;           // 0x260
    uint32_t firmware_jump_offset;     // 0x264
    uint32_t extended_header_offset;   // 0x268
};

constexpr uint32_t HDRS_MAGIC = 0x53726448;  // "HdrS"
constexpr uint8_t STATE_KASLR_DONE = 1u << 1;        // image_state_bits
constexpr uint8_t STATE_SETUP_HEAP = 1u << 7;        // image_state_bits
constexpr uint16_t STATE_EXT_MEM_ENCRYPT = 1u << 7;  // image_state_bits_ext

struct __attribute__((packed)) loader_info_page {
    video_state_block video;               // 0x000
    uint8_t kept_legacy_blocks_040[20];    // 0x040
    uint8_t reserved_054[4];               // 0x054
    uint8_t kept_legacy_blocks_058[8];     // 0x058
    uint32_t cpu_speed_block[4];           // 0x060
    uint64_t rsdp_location;                // 0x070
    uint8_t reserved_078[8];               // 0x078
    uint8_t kept_legacy_blocks_080[64];    // 0x080
    uint32_t initrd_base_hi;               // 0x0c0
    uint32_t initrd_len_hi;                // 0x0c4
    uint32_t cmdline_addr_hi;              // 0x0c8
    uint8_t reserved_0cc[112];             // 0x0cc
    uint32_t cc_blob_phys32;               // 0x13c
    uint8_t display_edid[128];             // 0x140
    efi_handoff_block efi_handoff;         // 0x1c0
    uint32_t e801_mem_kib;                 // 0x1e0
    uint32_t entry_stack_word;             // 0x1e4
    uint8_t e820_count;                    // 0x1e8
    uint8_t edd_count;                     // 0x1e9
    uint8_t mbr_sig_count;                 // 0x1ea
    uint8_t shift_key_state;               // 0x1eb
    uint8_t uefi_sb_state;                 // 0x1ec
    uint8_t reserved_1ed[2];               // 0x1ed
    uint8_t stale_fields_marker;           // 0x1ef
    uint8_t reserved_1f0;                  // 0x1f0
    boot_header hdr;                       // 0x1f1
    uint8_t reserved_26c[36];              // 0x26c
    uint32_t mbr_signatures[16];           // 0x290
    e820_range e820_range_array[128];      // 0x2d0
    uint8_t reserved_cd0[48];              // 0xcd0
    uint8_t edd_records[6][82];            // 0xd00
    uint8_t reserved_eec[276];             // 0xeec
};

constexpr unsigned E820_MAX_ENTRIES = 128;

// One record of the list headed at boot_data_head; the payload follows.
struct __attribute__((packed)) boot_data_node {
    uint64_t next_node;
    uint32_t node_kind;
    uint32_t payload_len;
};

enum : uint32_t {
    NODE_E820_EXT = 1,
    NODE_PCI_ROM = 3,
    NODE_FW_TABLES = 4,
    NODE_CC_BLOB = 7,
    NODE_INDIRECT = 0x80000000u,
};

// Payload of an indirect node: the data lies at [address, address + length).
struct __attribute__((packed)) indirect_node_payload {
    uint32_t inner_kind;
    uint32_t reserved;
    uint64_t length;
    uint64_t address;
};

// The extended-header record for boot loaders.
struct __attribute__((packed)) extended_header_record {
    uint32_t magic;  // "VToP"
    uint32_t header_size;
    uint32_t total_size;
    uint32_t max_node_kind;
};

// Every offset and size below is part of the boot protocol; the checks hold
// in the 16-bit, 32-bit and 64-bit builds alike.
#define VARNU_FIELD_AT(type, field, offset, size)                                     \
    static_assert(__builtin_offsetof(type, field) == (offset), #type "." #field " offset"); \
    static_assert(sizeof(((type*)0)->field) == (size), #type "." #field " size")

static_assert(sizeof(e820_range) == 20);
VARNU_FIELD_AT(e820_range, start, 0x00, 8);
VARNU_FIELD_AT(e820_range, size, 0x08, 8);
VARNU_FIELD_AT(e820_range, type, 0x10, 4);

static_assert(sizeof(video_state_block) == 64);
VARNU_FIELD_AT(video_state_block, cursor_col, 0x00, 1);
VARNU_FIELD_AT(video_state_block, cursor_row, 0x01, 1);
VARNU_FIELD_AT(video_state_block, bios88_mem_kib, 0x02, 2);
VARNU_FIELD_AT(video_state_block, text_page, 0x04, 2);
VARNU_FIELD_AT(video_state_block, text_mode, 0x06, 1);
VARNU_FIELD_AT(video_state_block, text_cols, 0x07, 1);
VARNU_FIELD_AT(video_state_block, text_flags, 0x08, 2);
VARNU_FIELD_AT(video_state_block, ega_info, 0x0a, 2);
VARNU_FIELD_AT(video_state_block, reserved_0c, 0x0c, 2);
VARNU_FIELD_AT(video_state_block, text_rows, 0x0e, 1);
VARNU_FIELD_AT(video_state_block, display_kind, 0x0f, 1);
VARNU_FIELD_AT(video_state_block, char_height, 0x10, 2);
VARNU_FIELD_AT(video_state_block, gfx_width, 0x12, 2);
VARNU_FIELD_AT(video_state_block, gfx_height, 0x14, 2);
VARNU_FIELD_AT(video_state_block, gfx_bpp, 0x16, 2);
VARNU_FIELD_AT(video_state_block, gfx_addr_low, 0x18, 4);
VARNU_FIELD_AT(video_state_block, gfx_bytes, 0x1c, 4);
VARNU_FIELD_AT(video_state_block, reserved_20, 0x20, 4);
VARNU_FIELD_AT(video_state_block, gfx_stride, 0x24, 2);
VARNU_FIELD_AT(video_state_block, gfx_channel_layout, 0x26, 8);
VARNU_FIELD_AT(video_state_block, vesa_pm_entry_seg, 0x2e, 2);
VARNU_FIELD_AT(video_state_block, vesa_pm_entry_off, 0x30, 2);
VARNU_FIELD_AT(video_state_block, gfx_pages, 0x32, 2);
VARNU_FIELD_AT(video_state_block, vesa_mode_attrs, 0x34, 2);
VARNU_FIELD_AT(video_state_block, gfx_caps, 0x36, 4);
VARNU_FIELD_AT(video_state_block, gfx_addr_high, 0x3a, 4);
VARNU_FIELD_AT(video_state_block, reserved_3e, 0x3e, 2);

static_assert(sizeof(efi_handoff_block) == 32);
VARNU_FIELD_AT(efi_handoff_block, firmware_tag, 0x00, 4);
VARNU_FIELD_AT(efi_handoff_block, fw_table_low, 0x04, 4);
VARNU_FIELD_AT(efi_handoff_block, desc_stride, 0x08, 4);
VARNU_FIELD_AT(efi_handoff_block, desc_format, 0x0c, 4);
VARNU_FIELD_AT(efi_handoff_block, fw_map_low, 0x10, 4);
VARNU_FIELD_AT(efi_handoff_block, fw_map_bytes, 0x14, 4);
VARNU_FIELD_AT(efi_handoff_block, fw_table_high, 0x18, 4);
VARNU_FIELD_AT(efi_handoff_block, fw_map_high, 0x1c, 4);

// The header block, checked at its page offsets.
static_assert(sizeof(boot_header) == 123);
#define VARNU_HDR_AT(field, offset, size) VARNU_FIELD_AT(loader_info_page, hdr.field, offset, size)
VARNU_HDR_AT(realmode_part_sectors, 0x1f1, 1);
VARNU_HDR_AT(root_readonly, 0x1f2, 2);
VARNU_HDR_AT(pm_image_paragraphs, 0x1f4, 4);
VARNU_HDR_AT(legacy_ram_word, 0x1f8, 2);
VARNU_HDR_AT(video_mode_request, 0x1fa, 2);
VARNU_HDR_AT(root_disk_number, 0x1fc, 2);
VARNU_HDR_AT(boot_signature, 0x1fe, 2);
VARNU_HDR_AT(setup_jump, 0x200, 2);
VARNU_HDR_AT(header_magic, 0x202, 4);
VARNU_HDR_AT(protocol_version, 0x206, 2);
VARNU_HDR_AT(pre_switch_callback, 0x208, 4);
VARNU_HDR_AT(legacy_load_segment, 0x20c, 2);
VARNU_HDR_AT(version_text_offset, 0x20e, 2);
VARNU_HDR_AT(loader_id, 0x210, 1);
VARNU_HDR_AT(image_state_bits, 0x211, 1);
VARNU_HDR_AT(realmode_block_span, 0x212, 2);
VARNU_HDR_AT(entry32_address, 0x214, 4);
VARNU_HDR_AT(initrd_base_lo, 0x218, 4);
VARNU_HDR_AT(initrd_len_lo, 0x21c, 4);
VARNU_HDR_AT(legacy_sector_word, 0x220, 4);
VARNU_HDR_AT(setup_scratch_limit, 0x224, 2);
VARNU_HDR_AT(loader_rev_upper, 0x226, 1);
VARNU_HDR_AT(loader_kind_upper, 0x227, 1);
VARNU_HDR_AT(cmdline_addr_lo, 0x228, 4);
VARNU_HDR_AT(initrd_ceiling, 0x22c, 4);
VARNU_HDR_AT(base_alignment, 0x230, 4);
VARNU_HDR_AT(can_relocate, 0x234, 1);
VARNU_HDR_AT(align_floor_log2, 0x235, 1);
VARNU_HDR_AT(image_state_bits_ext, 0x236, 2);
VARNU_HDR_AT(cmdline_capacity, 0x238, 4);
VARNU_HDR_AT(platform_kind, 0x23c, 4);
VARNU_HDR_AT(platform_data, 0x240, 8);
VARNU_HDR_AT(compressed_image_offset, 0x248, 4);
VARNU_HDR_AT(compressed_image_length, 0x24c, 4);
VARNU_HDR_AT(boot_data_head, 0x250, 8);
VARNU_HDR_AT(favoured_base, 0x258, 8);
VARNU_HDR_AT(work_area_size, 0x260, 4);
VARNU_HDR_AT(firmware_jump_offset, 0x264, 4);
VARNU_HDR_AT(extended_header_offset, 0x268, 4);
#undef VARNU_HDR_AT

static_assert(sizeof(loader_info_page) == 4096);
VARNU_FIELD_AT(loader_info_page, video, 0x000, 64);
VARNU_FIELD_AT(loader_info_page, kept_legacy_blocks_040, 0x040, 20);
VARNU_FIELD_AT(loader_info_page, reserved_054, 0x054, 4);
VARNU_FIELD_AT(loader_info_page, kept_legacy_blocks_058, 0x058, 8);
VARNU_FIELD_AT(loader_info_page, cpu_speed_block, 0x060, 16);
VARNU_FIELD_AT(loader_info_page, rsdp_location, 0x070, 8);
VARNU_FIELD_AT(loader_info_page, reserved_078, 0x078, 8);
VARNU_FIELD_AT(loader_info_page, kept_legacy_blocks_080, 0x080, 64);
VARNU_FIELD_AT(loader_info_page, initrd_base_hi, 0x0c0, 4);
VARNU_FIELD_AT(loader_info_page, initrd_len_hi, 0x0c4, 4);
VARNU_FIELD_AT(loader_info_page, cmdline_addr_hi, 0x0c8, 4);
VARNU_FIELD_AT(loader_info_page, reserved_0cc, 0x0cc, 112);
VARNU_FIELD_AT(loader_info_page, cc_blob_phys32, 0x13c, 4);
VARNU_FIELD_AT(loader_info_page, display_edid, 0x140, 128);
VARNU_FIELD_AT(loader_info_page, efi_handoff, 0x1c0, 32);
VARNU_FIELD_AT(loader_info_page, e801_mem_kib, 0x1e0, 4);
VARNU_FIELD_AT(loader_info_page, entry_stack_word, 0x1e4, 4);
VARNU_FIELD_AT(loader_info_page, e820_count, 0x1e8, 1);
VARNU_FIELD_AT(loader_info_page, edd_count, 0x1e9, 1);
VARNU_FIELD_AT(loader_info_page, mbr_sig_count, 0x1ea, 1);
VARNU_FIELD_AT(loader_info_page, shift_key_state, 0x1eb, 1);
VARNU_FIELD_AT(loader_info_page, uefi_sb_state, 0x1ec, 1);
VARNU_FIELD_AT(loader_info_page, reserved_1ed, 0x1ed, 2);
VARNU_FIELD_AT(loader_info_page, stale_fields_marker, 0x1ef, 1);
VARNU_FIELD_AT(loader_info_page, reserved_1f0, 0x1f0, 1);
VARNU_FIELD_AT(loader_info_page, hdr, 0x1f1, 123);
VARNU_FIELD_AT(loader_info_page, reserved_26c, 0x26c, 36);
VARNU_FIELD_AT(loader_info_page, mbr_signatures, 0x290, 64);
VARNU_FIELD_AT(loader_info_page, e820_range_array, 0x2d0, 2560);
VARNU_FIELD_AT(loader_info_page, reserved_cd0, 0xcd0, 48);
VARNU_FIELD_AT(loader_info_page, edd_records, 0xd00, 492);
VARNU_FIELD_AT(loader_info_page, reserved_eec, 0xeec, 276);

static_assert(sizeof(boot_data_node) == 16);
VARNU_FIELD_AT(boot_data_node, next_node, 0x00, 8);
VARNU_FIELD_AT(boot_data_node, node_kind, 0x08, 4);
VARNU_FIELD_AT(boot_data_node, payload_len, 0x0c, 4);

static_assert(sizeof(indirect_node_payload) == 24);
VARNU_FIELD_AT(indirect_node_payload, inner_kind, 0x00, 4);
VARNU_FIELD_AT(indirect_node_payload, reserved, 0x04, 4);
VARNU_FIELD_AT(indirect_node_payload, length, 0x08, 8);
VARNU_FIELD_AT(indirect_node_payload, address, 0x10, 8);

static_assert(sizeof(extended_header_record) == 16);
VARNU_FIELD_AT(extended_header_record, magic, 0x00, 4);
VARNU_FIELD_AT(extended_header_record, header_size, 0x04, 4);
VARNU_FIELD_AT(extended_header_record, total_size, 0x08, 4);
VARNU_FIELD_AT(extended_header_record, max_node_kind, 0x0c, 4);

#undef VARNU_FIELD_AT

}  // namespace varnu
