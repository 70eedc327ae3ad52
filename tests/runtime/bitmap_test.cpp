#include "runtime/bitmap.h"

#include <gtest/gtest.h>

#include <vector>

using namespace varnu;

namespace {

// Three words in use and a guard word after them that nothing may touch.
constexpr unsigned words = 3, bits = words * 64;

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
            for (int32_t count = -1; count <= (int32_t)(bits - first); count++) {
                for (bool fill : {true, false}) {
                    std::vector<uint64_t> map = patterns[p], want = patterns[p];
                    for (int32_t i = 0; i < count; i++) {
                        uint64_t b = 1ull << ((first + i) % 64);
                        want[(first + i) / 64] = fill ? want[(first + i) / 64] | b : want[(first + i) / 64] & ~b;
                    }
                    if (fill)
                        bitmap_fill_run(map.data(), first, count);
                    else
                        bitmap_unmark_run(map.data(), first, count);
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
    bitmap_fill_run(map, 63, 2);
    EXPECT_EQ(map[1], 1u);

    uint64_t full[3] = {};
    bitmap_fill_run(full, 64, 64);
    EXPECT_EQ(full[0], 0u);
    EXPECT_EQ(full[1], ~0ull);
    EXPECT_EQ(full[2], 0u);

    uint64_t inner[1] = {~0ull};
    bitmap_unmark_run(inner, 4, 8);
    EXPECT_EQ(inner[0], ~0xff0ull);

    // start equal to size answers size without reading the bitmap.
    EXPECT_EQ(bitmap_next_one(nullptr, 128, 128), 128u);
    EXPECT_EQ(bitmap_next_zero(nullptr, 128, 200), 128u);
    // A set bit beyond size in the last word is not reported.
    uint64_t tail[2] = {0, 1ull << 40};
    EXPECT_EQ(bitmap_next_one(tail, 100, 0), 100u);
    uint64_t first70[2] = {~0ull, 0x3f};
    EXPECT_EQ(bitmap_next_zero(first70, 128, 0), 70u);
}
