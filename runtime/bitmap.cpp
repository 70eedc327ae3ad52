/*
 * Sets, clears and searches runs of bits in two kinds of bitmap. apply_run writes a run one 64-bit
 * word at a time, with partial masks at its two ends. next_bit scans words for the first set bit,
 * and finds clear bits by inverting each word first. The byte_bitmap members hand the whole words
 * at the front of a byte bitmap to these two, splitting long runs into 2^30-bit pieces, and walk
 * any trailing bytes one bit at a time.
 */
#include "runtime/bitmap.h"

namespace varnu {

namespace {

enum class run_op { fill, unmark };

template <run_op op>
void apply_run(uint64_t* map, uint32_t first, int32_t count) {
    uint64_t* word = map + first / 64;
    const uint32_t end_bit = (first + (uint32_t)count) % 64;
    // run is how many bits are left in the current word from first onward, and mask covers them.
    // Example: first 60 and count 8 give run 4 and mask bits 60-63. The loop sets those bits and
    // moves to the next word with count 4, where the tail mask (1 << 4) - 1 covers bits 0-3, since
    // end_bit is 68 % 64 = 4.
    int32_t run = 64 - (int32_t)(first % 64);
    uint64_t mask = ~0ull << (first % 64);
    auto apply = [&](uint64_t m) {
        if (op == run_op::fill)
            *word |= m;
        else
            *word &= ~m;
    };
    while (count >= run) {
        apply(mask);
        count -= run;
        run = 64;
        mask = ~0ull;
        word++;
    }
    if (count > 0) {
        // Only a run that stops inside a word reaches here; its mask keeps just the bits below
        // end_bit.
        mask &= end_bit ? (1ull << end_bit) - 1 : ~0ull;
        apply(mask);
    }
}

// invert: look for clear bits by searching the complement of each word.
uint64_t next_bit(const uint64_t* map, uint64_t size, uint64_t start, uint64_t invert) {
    if (start >= size) return size;
    uint64_t index = start / 64;
    // Bits below start in its word are masked off so they cannot be found.
    uint64_t word = (map[index] ^ invert) & (~0ull << (start % 64));
    while (!word) {
        index++;
        if (index * 64 >= size) return size;
        word = map[index] ^ invert;
    }
    uint64_t bit = index * 64 + (uint64_t)__builtin_ctzll(word);
    // The last word may hold set bits at or past size, so the result is held to size.
    return bit < size ? bit : size;
}

// Bits held in the whole words of a bitmap of length bytes.
uint64_t whole_word_bits(uint64_t length) {
    uint64_t words = length / 8;
    // Clamped so that words * 64 cannot overflow: above 2^58 - 1 words, the largest multiple of 64
    // is returned. Example: 13 bytes hold one word, or 64 bits, and the other 5 bytes are left to
    // the bit-by-bit loops.
    return words > (~0ull >> 6) ? ~0ull << 6 : words * 64;
}

template <run_op op>
void byte_run(uint8_t* bytes, uint64_t length, uint64_t first, uint64_t end) {
    // Each piece starts from its own word, so its first bit and count fit
    // the word operations' 32 bits wherever it lies.
    constexpr uint64_t piece = 0x40000000;
    const uint64_t word_bits = whole_word_bits(length);
    auto* words = reinterpret_cast<uint64_t*>(bytes);
    while (first < end && first < word_bits) {
        uint64_t stop = end < word_bits ? end : word_bits;
        uint64_t n = stop - first < piece ? stop - first : piece;
        apply_run<op>(words + first / 64, (uint32_t)(first % 64), (int32_t)n);
        first += n;
    }
    // Bits at or past word_bits lie in trailing bytes that do not make a whole word, so they are
    // changed one at a time.
    for (; first < end; first++) {
        auto bit = (uint8_t)(1u << (first % 8));
        if (op == run_op::fill)
            bytes[first / 8] |= bit;
        else
            bytes[first / 8] &= (uint8_t)~bit;
    }
}

uint64_t byte_next(const uint8_t* bytes, uint64_t length, uint64_t size, uint64_t start, bool want) {
    const uint64_t word_bits = whole_word_bits(length);
    const uint64_t in_words = size < word_bits ? size : word_bits;
    if (start < in_words) {
        // An inversion of 0 searches for set bits and all ones for clear bits.
        uint64_t i = next_bit(reinterpret_cast<const uint64_t*>(bytes), in_words, start, want ? 0 : ~0ull);
        if (i < in_words) return i;
        start = in_words;
    }
    // The byte walk covers what the word search cannot: bits from in_words, or from a later start,
    // up to size.
    for (uint64_t i = start; i < size; i++)
        if ((bytes[i / 8] >> (i % 8) & 1) == want) return i;
    return size;
}

}  // namespace

void bitmap_fill_run(uint64_t* map, uint32_t first, int32_t count) { apply_run<run_op::fill>(map, first, count); }

void bitmap_unmark_run(uint64_t* map, uint32_t first, int32_t count) { apply_run<run_op::unmark>(map, first, count); }

uint64_t bitmap_next_one(const uint64_t* map, uint64_t size, uint64_t start) { return next_bit(map, size, start, 0); }

uint64_t bitmap_next_zero(const uint64_t* map, uint64_t size, uint64_t start) {
    return next_bit(map, size, start, ~0ull);
}

void byte_bitmap::fill(uint64_t first, uint64_t end) const { byte_run<run_op::fill>(bytes, length, first, end); }

void byte_bitmap::unmark(uint64_t first, uint64_t end) const { byte_run<run_op::unmark>(bytes, length, first, end); }

uint64_t byte_bitmap::next_one(uint64_t size, uint64_t start) const { return byte_next(bytes, length, size, start, true); }

uint64_t byte_bitmap::next_zero(uint64_t size, uint64_t start) const {
    return byte_next(bytes, length, size, start, false);
}

}  // namespace varnu
