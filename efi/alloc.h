// Whole-page allocations from the firmware: loader data below a ceiling, and
// the randomised placement of a range at an aligned position of free memory.
#pragma once
#include "efi/efi_types.h"

namespace varnu {

// AllocateMaxAddress of EfiLoaderData pages for size bytes, ending at or
// below highest. *out is written only on success.
efi_status efi_pages_under_limit(uint64_t size, uint64_t* out, uint64_t highest);

// FreePages for size bytes at address; nothing for size 0.
void efi_release_pages(uint64_t size, uint64_t address);

// Counts every aligned position in conventional memory (more-reliable memory
// only, when the map has any with room) at which size bytes fit between
// lowest and highest, takes the one that random (its low 32 bits) selects
// and allocates exactly there.
efi_status efi_place_at_random_address(uint64_t size, uint64_t alignment, uint64_t* out, uint64_t random,
                                       uint32_t memory_type, uint64_t lowest, uint64_t highest);

}  // namespace varnu
