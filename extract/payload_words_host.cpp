// Host stand-ins for the build words, set by the expansion tests.
#include "extract/payload_words.h"

namespace varnu {

extern "C" {
uint32_t compressed_len_word;
uint32_t expanded_size_word;
uint64_t kernel_min_span;
uint32_t reloc_limit_word;
uint64_t kernel_rx_head_bytes;
uint64_t kernel_rx_tail_offset;
uint64_t kernel_rx_tail_bytes;
}

static const uint8_t* test_payload;
const uint8_t* compressed_image_bytes() { return test_payload; }
void set_compressed_image_for_test(const uint8_t* bytes) { test_payload = bytes; }

}  // namespace varnu
