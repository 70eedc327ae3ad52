/*
 * Checks the word bitmap's run and finder operations, and the byte-length bitmap, against answers
 * worked out one bit at a time. Each word pattern has four words, and only the first three are in
 * use. Run tests compare the whole vector, so any change to the fourth word fails. Finder tests
 * expand the words into a bool model and scan it in a straight line.
 */
#include "runtime/bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace varnu;

namespace {

// Three words in use and a guard word after them that nothing may touch.
constexpr unsigned words = 3, bits = words * 64;

// Holds all 256 bits, guard word included. next scans [start, size) and answers size when nothing
// matches, and also when start is at or past size.
struct model {
    std::vector<bool> b = std::vector<bool>((words + 1) * 64);
    explicit model(const uint64_t* map) {
        for (unsigned i = 0; i < b.size(); i++) b[i] = (map[i / 64] >> (i % 64)) & 1;
    }
    uint64_t next(uint64_t size, uint64_t start, bool value) const {
        for (uint64_t i = start; i < size; i++)
            if (b[i] == value) return i;
        return size;
    }
};

// Each pattern is four words long, so the guard word is always present behind the 192 bits under
// test.
const std::vector<std::vector<uint64_t>> patterns = {
    {0, 0, 0, 0},
    {~0ull, ~0ull, ~0ull, ~0ull},
    {0x8000000000000001ull, 0, 0x10, 0},
    {0xf0f0f0f00f0f0f0full, 0x123456789abcdef0ull, 0xfedcba9876543210ull, 0x5555555555555555ull},
    {~0ull, 0x3f, 0, ~0ull},  // the first 70 bits set
    {0, 0, 0x8000000000000000ull, 0},
};

}  // namespace

TEST(Bitmap, RunsMatchTheBitModel) {
    for (size_t p : {0, 1, 3}) {  // clear, set and mixed surroundings
        for (uint32_t first = 0; first < bits; first++) {
            // Counts of -1 and 0 leave want unchanged, so the run must then touch nothing. The
            // largest count ends on bit 191, right before the guard word.
            for (int32_t count = -1; count <= (int32_t)(bits - first); count++) {
                for (bool fill : {true, false}) {
                    std::vector<uint64_t> map = patterns[p], want = patterns[p];
                    for (int32_t i = 0; i < count; i++) {
                        // first=63, count=2 gives bit 63 of word 0 and bit 0 of word 1, the
                        // boundary case.
                        uint64_t b = 1ull << ((first + i) % 64);
                        want[(first + i) / 64] = fill ? want[(first + i) / 64] | b : want[(first + i) / 64] & ~b;
                    }
                    if (fill)
                        bitmap_fill_run(map.data(), first, count);
                    else
                        bitmap_unmark_run(map.data(), first, count);
                    // The compare covers the guard word too, so a run that spills past its end
                    // fails here.
                    ASSERT_EQ(map, want) << (fill ? "fill " : "unmark ") << first << "+" << count;
                }
            }
        }
    }
}

TEST(Bitmap, FindersMatchTheBitModel) {
    for (const auto& map : patterns) {
        model m(map.data());
        for (uint64_t size = 0; size <= bits; size++) {
            // Starts up to two past size check that the finders clamp to size and do not scan on.
            for (uint64_t start = 0; start <= size + 2; start++) {
                ASSERT_EQ(bitmap_next_one(map.data(), size, start), m.next(size, start, true)) << size << " " << start;
                ASSERT_EQ(bitmap_next_zero(map.data(), size, start), m.next(size, start, false)) << size << " " << start;
            }
        }
    }
}

TEST(Bitmap, EdgeCases) {
    uint64_t map[3] = {};
    bitmap_fill_run(map, 63, 1);
    EXPECT_EQ(map[0], 1ull << 63);
    EXPECT_EQ(map[1], 0u);
    // Two bits from 63 cross into word 1, setting only its bit 0.
    bitmap_fill_run(map, 63, 2);
    EXPECT_EQ(map[1], 1u);

    uint64_t full[3] = {};
    // An aligned run of a whole word sets word 1 and nothing on either side.
    bitmap_fill_run(full, 64, 64);
    EXPECT_EQ(full[0], 0u);
    EXPECT_EQ(full[1], ~0ull);
    EXPECT_EQ(full[2], 0u);

    uint64_t inner[1] = {~0ull};
    // Bits 4 to 11 are cleared, which is mask 0xff0.
    bitmap_unmark_run(inner, 4, 8);
    EXPECT_EQ(inner[0], ~0xff0ull);

    // start equal to size answers size without reading the bitmap.
    EXPECT_EQ(bitmap_next_one(nullptr, 128, 128), 128u);
    EXPECT_EQ(bitmap_next_zero(nullptr, 128, 200), 128u);
    // A set bit beyond size in the last word is not reported.
    uint64_t tail[2] = {0, 1ull << 40};
    // Bit 40 of word 1 is bit 104, which is past size 100.
    EXPECT_EQ(bitmap_next_one(tail, 100, 0), 100u);
    uint64_t first70[2] = {~0ull, 0x3f};
    // Word 0 is all ones and word 1 holds bits 64 to 69, so the first zero is bit 70.
    EXPECT_EQ(bitmap_next_zero(first70, 128, 0), 70u);
}

// Bitmaps of a length in bytes, most not a whole number of words. Each is a
// heap block of exactly its length, so AddressSanitizer stops any access
// past its last byte.
TEST(ByteBitmap, MatchesTheBitModel) {
    for (uint64_t length : {0, 1, 7, 8, 9, 16, 20, 25}) {
        const uint64_t nbits = length * 8;
        std::vector<uint8_t> start_bytes(length);
        // The start bytes vary with the index, so neighbouring bits differ.
        for (uint64_t i = 0; i < length; i++) start_bytes[i] = (uint8_t)(0x9d * i + 0x35);
        auto bit = [](const std::vector<uint8_t>& b, uint64_t i) { return (b[i / 8] >> (i % 8) & 1) != 0; };

        for (uint64_t first = 0; first <= nbits; first++) {
            // The range is half-open [first, end), and end == first is an empty run.
            for (uint64_t end = first; end <= nbits; end++) {
                for (bool fill : {true, false}) {
                    std::vector<uint8_t> map = start_bytes, want = start_bytes;
                    for (uint64_t i = first; i < end; i++)
                        want[i / 8] = (uint8_t)(fill ? want[i / 8] | 1 << (i % 8) : want[i / 8] & ~(1 << (i % 8)));
                    const byte_bitmap b{map.data(), length};
                    if (fill)
                        b.fill(first, end);
                    else
                        b.unmark(first, end);
                    ASSERT_EQ(map, want) << length << (fill ? " fill " : " unmark ") << first << ".." << end;
                }
            }
        }

        std::vector<uint8_t> map = start_bytes;
        const byte_bitmap b{map.data(), length};
        for (uint64_t size = 0; size <= nbits; size++) {
            for (uint64_t start = 0; start <= size + 1; start++) {
                uint64_t one = size, zero = size;
                // This walks down from size-1 to start. The last store is the lowest match, and
                // the result stays size when nothing matches.
                for (uint64_t i = size; i-- > start;) (bit(map, i) ? one : zero) = i;
                ASSERT_EQ(b.next_one(size, start), one) << length << " " << size << " " << start;
                ASSERT_EQ(b.next_zero(size, start), zero) << length << " " << size << " " << start;
            }
        }
    }
}

// A run longer than the word operations' 32-bit counts, ending in the bytes
// after the last whole word: every bit of it, and none beside it.
TEST(ByteBitmap, RunsBeyondThirtyTwoBitCounts) {
    // 2^28 bytes are 2^31 bits. The 11 extra bytes leave 3 bytes after the last whole 8-byte word.
    const uint64_t length = (1ull << 28) + 8 + 3;  // 2^31 bits and more
    std::vector<uint8_t> map(length);
    const byte_bitmap b{map.data(), length};
    // Bit 5 starts the run, so byte 0 gets bits 5 to 7 (0xe0). The end of length*8-2 leaves the
    // last byte with bits 0 to 5 (0x3f).
    const uint64_t first = 5, end = length * 8 - 2;
    b.fill(first, end);
    EXPECT_EQ(map[0], 0xe0);
    EXPECT_EQ(map[length - 1], 0x3f);
    uint64_t set = 0;
    for (uint64_t i = 0; i + 8 <= length; i += 8) {
        uint64_t w;
        std::memcpy(&w, &map[i], 8);
        set += (uint64_t)__builtin_popcountll(w);
    }
    // The tail bytes after the last whole word are counted one byte at a time.
    for (uint64_t i = length / 8 * 8; i < length; i++) set += (uint64_t)__builtin_popcount(map[i]);
    EXPECT_EQ(set, end - first);
    EXPECT_EQ(b.next_zero(length * 8, first), end);
    // Clearing [first+1, end-1) keeps bit 5 and bit end-1, and end-1 is bit 5 of the last byte.
    // That is why both end bytes read 0x20.
    b.unmark(first + 1, end - 1);
    EXPECT_EQ(b.next_one(length * 8, first + 1), end - 1);
    EXPECT_EQ(map[0], 0x20);
    EXPECT_EQ(map[length - 1], 0x20);
}
