// Puts the image file together: boot sector with the DOS and PE/COFF
// headers, the boot header, the setup sectors, the protected-mode part with
// its payload, and computes every header value from the parts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/elf_file.h"

namespace varnu::tools {

// What the writer measured and computed, for reports and tests.
struct image_facts {
    uint32_t setup_sectors;        // after the boot sector
    uint32_t pm_offset;            // file offset of _head
    uint32_t pm_file_size;         // .text and the file part of .data
    uint32_t text_size;            // _head to the start of the initialised data
    uint32_t data_file_size;       // the initialised data's bytes in the file
    uint32_t image_copy_size;      // _head to the zero-initialised data
    uint32_t zero_data_end;
    uint32_t table_area;
    uint32_t image_mem_size;       // _head to the end of the table area
    uint32_t payload_offset;       // from _head
    uint32_t payload_length;       // with the 4-byte trailer
    uint32_t frame_length;         // the zstd frame alone
    uint32_t expanded_size;
    uint64_t kernel_min_span;
    uint64_t zstd_margin;          // zstd's in-place decompression margin for this frame
    uint32_t work_area_size;
    uint32_t extended_header_offset;
    uint32_t efi_entry;            // PE address of the UEFI entry
    uint32_t version_text_offset;  // from 0x200
};

// The bytes at file offset 0x200 onwards that the 16-bit setup program
// contributes: its ELF is linked at 0x200, so its addresses are file
// offsets. Symbols: setup_version_text, setup_data_end (the end of its
// zero-initialised data, which is not in the file).
struct setup_part {
    std::vector<uint8_t> bytes;  // from file offset 0x200
    uint32_t version_text;       // file offset
    uint32_t data_end;           // segment offset where the setup heap begins
};

setup_part read_setup(const elf_file& setup);

// Builds the whole file. Throws std::runtime_error when the parts do not fit
// the layout rules.
std::vector<uint8_t> write_image(const elf_file& pm, const setup_part& setup, image_facts* facts);

// The work area the image needs from its aligned load address on: the copy
// at its end, the kernel's run span before the copy, and in-place expansion
// of the payload with zstd's margin so that output never overtakes input
// still to be read.
uint32_t compute_work_area_size(const image_facts& f);

// The largest image file: the PE header gives each of its bytes a 32-bit
// address. The checker reads no larger file, nor the writer a larger part.
constexpr uint64_t max_image_file = UINT32_MAX;

// Checks a finished image file against the layout rules; returns the
// problems found (empty when the file is sound).
std::vector<std::string> check_image(const std::vector<uint8_t>& file);

}  // namespace varnu::tools
