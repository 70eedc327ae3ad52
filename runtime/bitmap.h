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

// The same operations over a bitmap of a length in bytes that need not be a
// whole number of words, as a table from firmware may be: the word
// operations serve its whole words and the bytes after them are walked one
// bit at a time, so nothing past its last byte is read or written. Bit i is
// bit i % 8 of byte i / 8, which on this little-endian machine is the same
// bit as in the words. The bytes start on a word boundary; callers keep every
// index below length * 8. Runs of any length are taken, in pieces that the
// word operations' 32-bit counts hold.
struct byte_bitmap {
    uint8_t* bytes;
    uint64_t length;  // in bytes

    // Set or clear bits first .. end - 1.
    void fill(uint64_t first, uint64_t end) const;
    void unmark(uint64_t first, uint64_t end) const;
    // Index of the first set (clear) bit at or after start, or size when
    // there is none below size.
    uint64_t next_one(uint64_t size, uint64_t start) const;
    uint64_t next_zero(uint64_t size, uint64_t start) const;
};

}  // namespace varnu
