// The payload and the build words that describe it. In the image they are
// fixed when the image is built: the payload packer (tools/pack_payload)
// measures the kernel and writes an assembly file that places the payload as
// `compressed_image` and defines the words in read-only data. Host tests
// define them in extract/payload_words_host.cpp and may set them.
#pragma once
#include "extract/kernel_link.h"
#include "runtime/types.h"

namespace varnu {

extern "C" {
// Payload length including its 4-byte size trailer.
extern VARNU_BUILD_WORD uint32_t compressed_len_word;
// Size of the uncompressed data: the ELF file and the relocation list.
extern VARNU_BUILD_WORD uint32_t expanded_size_word;
// The kernel's in-memory span from its first byte (at 16 MiB) to the end of
// its last segment, zero-initialised data included.
extern VARNU_BUILD_WORD uint64_t kernel_min_span;
// Offset from the kernel's first byte where its zero-initialised data
// begins: no relocated field may start beyond it.
extern VARNU_BUILD_WORD uint32_t reloc_limit_word;
// The kernel's code, which the UEFI front end makes read-only and
// executable: bytes from its first byte, then a later range (offset from the
// first byte, length; 0 when there is none).
extern VARNU_BUILD_WORD uint64_t kernel_rx_head_bytes;
extern VARNU_BUILD_WORD uint64_t kernel_rx_tail_offset;
extern VARNU_BUILD_WORD uint64_t kernel_rx_tail_bytes;
}

// The compressed payload: one zstd frame followed by the trailer.
const uint8_t* compressed_image_bytes();

#if !defined(VARNU_IMAGE)
// Host tests point the expansion at a payload of their own.
void set_compressed_image_for_test(const uint8_t* bytes);
#endif

}  // namespace varnu
