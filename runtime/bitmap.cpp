#include "runtime/bitmap.h"

namespace varnu {

namespace {

enum class run_op { fill, unmark };

template <run_op op>
void apply_run(uint64_t* map, uint32_t first, int32_t count) {
    uint64_t* word = map + first / 64;
    const uint32_t end_bit = (first + (uint32_t)count) % 64;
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
        mask &= end_bit ? (1ull << end_bit) - 1 : ~0ull;
        apply(mask);
    }
}

// invert: look for clear bits by searching the complement of each word.
uint64_t next_bit(const uint64_t* map, uint64_t size, uint64_t start, uint64_t invert) {
    if (start >= size) return size;
    uint64_t index = start / 64;
    uint64_t word = (map[index] ^ invert) & (~0ull << (start % 64));
    while (!word) {
        index++;
        if (index * 64 >= size) return size;
        word = map[index] ^ invert;
    }
    uint64_t bit = index * 64 + (uint64_t)__builtin_ctzll(word);
    return bit < size ? bit : size;
}

}  // namespace

void bitmap_fill_run(uint64_t* map, uint32_t first, int32_t count) { apply_run<run_op::fill>(map, first, count); }

void bitmap_unmark_run(uint64_t* map, uint32_t first, int32_t count) { apply_run<run_op::unmark>(map, first, count); }

uint64_t bitmap_next_one(const uint64_t* map, uint64_t size, uint64_t start) { return next_bit(map, size, start, 0); }

uint64_t bitmap_next_zero(const uint64_t* map, uint64_t size, uint64_t start) {
    return next_bit(map, size, start, ~0ull);
}

}  // namespace varnu
