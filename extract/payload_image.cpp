// The image's payload: `compressed_image` is placed by the assembly file that
// the payload packer writes (tools/pack_payload), beside the build words.
#include "extract/payload_words.h"

extern "C" const uint8_t compressed_image[];

namespace varnu {

const uint8_t* compressed_image_bytes() { return compressed_image; }

}  // namespace varnu
