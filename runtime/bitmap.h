// Runs of bits in a bitmap of 64-bit words: bit i is bit i % 64 of word
// i / 64. The operations do not know the bitmap's length; callers keep every
// index inside it (the finders only look below size).
#pragma once
#include "runtime/types.h"

namespace varnu {

// Set or clear bits first .. first + count - 1; a count of 0 or less changes
// nothing.
void bitmap_fill_run(uint64_t* map, uint32_t first, int32_t count);
void bitmap_unmark_run(uint64_t* map, uint32_t first, int32_t count);

// Index of the first set (clear) bit at or after start, or size when there
// is none below size.
uint64_t bitmap_next_one(const uint64_t* map, uint64_t size, uint64_t start);
uint64_t bitmap_next_zero(const uint64_t* map, uint64_t size, uint64_t start);

}  // namespace varnu
