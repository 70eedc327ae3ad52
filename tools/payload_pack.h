// The payload packer: turns a kernel ELF into the image's payload.
//
// The payload is the kernel's ELF file, as far as the image needs it,
// followed by its relocation list, as one zstd frame, followed by the 4-byte
// little-endian size of the uncompressed data. The ELF file keeps its header,
// its program headers and the file bytes they describe at their offsets;
// everything else (section headers, symbols, debug information) is left out
// and the gaps are zeros. The relocation list is, in storage order: a zero word,
// the 64-bit fields, a zero word, the 32-bit fields; each word is the low 32
// bits of the field's link-time virtual address, and each list ascends. The
// image reads the list backwards from the end of the uncompressed data.
//
// The packer also measures the kernel for the image's build words.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "extract/kernel_link.h"
#include "runtime/heap.h"

namespace varnu::pack {

// The kernel's link constants, the image's own.
using varnu::kernel_link_phys;
using varnu::kernel_link_virt;
using varnu::kernel_mapping_area;
using varnu::kernel_segment_align;

// The most the kernel may span from its first byte: it runs from 16 MiB
// into the kernel mapping area at the least, and must end inside it. The
// image's buffer for the uncompressed data is measured the same way.
constexpr uint64_t max_kernel_span = kernel_mapping_area - kernel_link_phys;

// The largest kernel file the packer reads (it holds the file whole): four
// times the kernel mapping area. The bytes the payload keeps of it lie in
// its first max_kernel_span bytes; the rest leaves room for the section
// headers, symbols, relocation records and debug information of a kernel
// linked with --emit-relocs.
constexpr uint64_t max_kernel_file = 4 * kernel_mapping_area;

// The most program headers the image takes: it copies the table (56 bytes
// a header) into its bump heap, whose blocks must end below the heap's end.
constexpr unsigned program_header_size = 56;
constexpr unsigned max_program_headers = (unsigned)((varnu::heap_area_size - 1) / program_header_size);

// zstd frame parameters of the payload.
constexpr int default_level = 19;
constexpr int frame_window_log = 27;                // 128 MiB
constexpr uint8_t frame_header_descriptor = 0x04;   // checksum, no size, no dictionary
constexpr uint8_t frame_window_descriptor = 0x88;   // 2^27 bytes

// Bad input: the message says what is wrong with the kernel.
struct pack_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the image needs to know about the kernel, read from its ELF headers,
// section headers and relocation records.
struct kernel_layout {
    uint64_t entry_offset = 0;     // ELF entry point - 16 MiB
    uint32_t min_span = 0;         // first byte to end of the last segment's memory
    // Offset where the zero-initialised data begins: the end of the last
    // file-backed byte of any segment.
    uint32_t reloc_limit = 0;
    // The kernel's code ranges, which the UEFI front end makes read-only and
    // executable before the kernel runs on the firmware's page tables; both
    // page-rounded, a range of 0 bytes being none. The head runs from the
    // kernel's first byte to the end of its first run of code (when that run
    // begins in the first page); the tail covers one further run: the one
    // that holds the entry point when the head does not, else the largest.
    uint32_t rx_head_bytes = 0;
    uint32_t rx_tail_offset = 0;
    uint32_t rx_tail_bytes = 0;
    // Where the relocation list begins in the uncompressed data: on the first
    // 4-byte boundary after the ELF bytes the payload keeps, or, when a
    // segment's move would land on it there, on the first one past the
    // destinations in its way.
    uint64_t list_offset = 0;
    std::vector<uint32_t> fields64;  // low 32 bits of each field's address, ascending
    std::vector<uint32_t> fields32;
    // What the kernel may meet on firmware that enforces the code ranges
    // (code left out of them, writable bytes in their pages); the kernel
    // packs all the same.
    std::vector<std::string> warnings;
};

// The build words of the image's read-only data, of the widths the image
// reads: 32 bits for the payload's two sizes and the relocation limit, 64
// bits for the kernel's span and code ranges.
struct payload_words {
    uint32_t compressed_len = 0;   // payload length, trailer included
    uint32_t expanded_size = 0;    // ELF bytes + relocation list
    uint64_t kernel_min_span = 0;
    uint32_t reloc_limit = 0;
    uint64_t rx_head_bytes = 0;
    uint64_t rx_tail_offset = 0;
    uint64_t rx_tail_bytes = 0;
};

struct packed_payload {
    std::vector<uint8_t> payload;   // the frame and the trailer
    std::vector<uint8_t> expanded;  // what the frame holds
    kernel_layout layout;
    payload_words words;
};

// Checks the kernel and derives its layout and relocation list. Throws
// pack_error for anything the image could not load or relocate.
kernel_layout analyse_kernel(const std::vector<uint8_t>& elf);

// The uncompressed data: the ELF bytes the image needs (see above), zeros up
// to layout.list_offset, then the relocation list.
std::vector<uint8_t> expanded_data(const std::vector<uint8_t>& elf, const kernel_layout& layout);

// One zstd frame with the payload's parameters (content checksum, no content
// size, no dictionary id, 128 MiB window).
std::vector<uint8_t> compress_frame(const std::vector<uint8_t>& data, int level = default_level);

// All of the above, with the trailer appended and the words measured.
packed_payload pack_kernel(const std::vector<uint8_t>& elf, int level = default_level);

// Assembly that places the payload (by .incbin of payload_path) as
// `compressed_image` in .rodata.compressed_image and defines the build words
// in read-only data.
std::string payload_assembly(const payload_words& words, const std::string& payload_path,
                             const std::string& kernel_name);

// A C header with the words as macros, for C, C++, assembly and linker
// scripts that the image build preprocesses.
std::string words_header(const payload_words& words);

}  // namespace varnu::pack
