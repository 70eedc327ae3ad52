// Force-included into every 64-bit image object. The image is one static
// position-independent executable that relocates nothing of itself, so every
// symbol, declared or defined, is hidden: references become RIP-relative and
// no GOT entry or dynamic relocation can appear.
#pragma GCC visibility push(hidden)
