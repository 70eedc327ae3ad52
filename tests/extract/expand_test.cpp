/*
 * Drives expand_payload_image end to end. Each test builds a kernel_image, compresses it, and
 * points the payload globals at the frame through use(). It then expands the frame into a 6 MiB
 * host buffer that is lent to the code as memory. Results are read back from that buffer with
 * at<T>. Halts surface as fake::halted, with their text on the fake screen, while decompression
 * errors arrive through record_error into reported. SetUp zeroes the bump heap globals before each
 * test, and several tests check that no heap allocation is left live afterwards.
 */
#include "extract/expand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/kernel_fixture.h"
#include "extract/payload_words.h"
#include "fakes/screen.h"
#include "runtime/heap.h"
#include "runtime/phys.h"

using namespace varnu;
using fixture::kernel_image;
using fixture::raw_zstd_payload;

namespace {

// Collects every message handed to the error callback; tests clear it and compare it to the exact
// list they expect, so an extra or missing report fails.
std::vector<std::string> reported;
void record_error(const char* message) { reported.push_back(message); }

// Link-time virtual base of the test kernels. link_word keeps only the low 32 bits of base plus
// offset, e.g. offset 0x40 gives 0x81000040, which is how the relocation lists name a field.
constexpr uint64_t link_virt = 0xffffffff81000000ull;
uint32_t link_word(uint64_t offset) { return (uint32_t)(link_virt + offset); }

struct ExpandTest : ::testing::Test {
    fake::text_screen screen{80, 25};
    std::vector<uint8_t> payload;
    // Bytes the expansion does not write keep this 0xcc fill.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(6 << 20, 0xcc);
    fake::host_mapping lent{buffer.data(), buffer.size()};

    // With the heap bounds at zero the expansion sets up its own heap, which
    // MovesSegmentsAndRelocatesForEveryBase checks lands on bump_heap_area.
    void SetUp() override {
        reported.clear();
        bump_heap_start = bump_heap_end = heap_cursor = 0;
        heap_live_count = 0;
        // Relocation bound: field offsets up to and including 0x300000 pass and 0x300001 halts, as
        // FieldBoundsAreInclusiveAtTheLimit shows.
        reloc_limit_word = 0x300000;
    }
    uint64_t output() { return lent.address(); }

    // Copies the frame into payload first, so the pointer given to set_compressed_image_for_test
    // stays valid for the whole test; expanded is the size the expansion is told to expect, which
    // one failure case sets a byte short.
    void use(const std::vector<uint8_t>& frame, uint32_t expanded) {
        payload = frame;
        set_compressed_image_for_test(payload.data());
        compressed_len_word = (uint32_t)payload.size();
        expanded_size_word = expanded;
    }
    // Compresses the kernel's file bytes and claims exactly their length as the expanded size.
    void use(kernel_image& k) {
        auto data = k.data();
        use(raw_zstd_payload(data), (uint32_t)data.size());
    }
    template <typename T>
    T at(uint64_t offset) {
        T v;
        // memcpy reads a value at any byte offset with no alignment needs.
        memcpy(&v, buffer.data() + offset, sizeof v);
        return v;
    }
    // Halt messages show on row 2 of the fake screen.
    std::string halt_message() { return screen.row(2); }
};

// A kernel of two loadable segments, the second 2 MiB above the first, with
// 32-bit and 64-bit fields that name its own addresses.
kernel_image two_segment_kernel() {
    kernel_image k;
    // The expansion returns this entry as 0x40, its distance from 0x1000000.
    k.entry = 0x1000000 + 0x40;
    // Two type-1 segments from file offsets 0x1000 and 0x2000 go to 0x1000000 and 0x1200000, so
    // their bytes land at output offsets 0 and 0x200000; their alignments are 2 MiB multiples and
    // pass the check.
    k.segments = {{1, 0x1000, 0x1000000, 0x100, 0x200000}, {1, 0x2000, 0x1200000, 0x100, 0x400000}};
    k.put<uint32_t>(0x1000 + 0x10, link_word(0x40));          // 32-bit field at +0x10
    k.put<uint64_t>(0x1000 + 0x20, link_virt + 0x200010);     // 64-bit field at +0x20
    k.put<uint64_t>(0x2000 + 0x08, link_virt + 0x10);         // 64-bit field at +0x200008
    k.put<uint32_t>(0x2000 + 0x30, link_word(0x200000));      // 32-bit field at +0x200030
    // Each list names its fields by truncated link address, and each field's value points back
    // into the kernel, so every one must gain the same delta.
    k.relocs64 = {link_word(0x20), link_word(0x200008)};
    k.relocs32 = {link_word(0x10), link_word(0x200030)};
    return k;
}

}  // namespace

TEST_F(ExpandTest, MovesSegmentsAndRelocatesForEveryBase) {
    // The delta is base - 0x1000000, and 0x800000 makes it negative. At 0x3e400000 the 32-bit
    // field at 0x10 goes from 0x81000040 to 0xbe400040, while 64-bit fields take the full 64-bit
    // sum.
    for (uint64_t base : {0x1000000ull, 0x1200000ull, 0x3e400000ull, 0x800000ull}) {
        SCOPED_TRACE(base);
        // The buffer is shared by all bases, so it is refilled each round to keep one round's
        // output from satisfying the next.
        std::fill(buffer.begin(), buffer.end(), 0xcc);
        auto k = two_segment_kernel();
        use(k);
        EXPECT_EQ(expand_payload_image(output(), base, record_error), 0x40);
        uint64_t delta = base - 0x1000000;
        EXPECT_EQ(at<uint32_t>(0x10), (uint32_t)(link_word(0x40) + delta));
        EXPECT_EQ(at<uint64_t>(0x20), link_virt + 0x200010 + delta);
        EXPECT_EQ(at<uint64_t>(0x200008), link_virt + 0x10 + delta);
        EXPECT_EQ(at<uint32_t>(0x200030), (uint32_t)(link_word(0x200000) + delta));
        EXPECT_TRUE(reported.empty());
        EXPECT_EQ(heap_live_count, 0u);
        // The cursor back at the start shows all workspace was released; the start itself is where
        // the expansion placed the heap.
        EXPECT_EQ(heap_cursor, bump_heap_start);
        EXPECT_EQ(bump_heap_start, virt_to_phys(bump_heap_area));
    }
}

// At the link base the delta is zero. The 32-bit list is swapped for words outside the kernel, so
// a pass shows that no relocation word is read at all in that case.
TEST_F(ExpandTest, LinkBaseReadsNoRelocationWord) {
    auto k = two_segment_kernel();
    k.relocs32 = {0x12345678, 0x9abcdef0};  // would halt if read
    use(k);
    EXPECT_EQ(expand_payload_image(output(), 0x1000000, record_error), 0x40);
    EXPECT_EQ(at<uint64_t>(0x20), link_virt + 0x200010);
}

// One segment at the link address is expanded at 0x1400000, so an in-bounds zeroed field ends up
// holding just the delta 0x400000. Offset -4 truncates to 0x80fffffc, below the kernel, as does
// -8, so each width halts with its own message.
TEST_F(ExpandTest, FieldBoundsAreInclusiveAtTheLimit) {
    struct {
        uint64_t field;
        bool is64;
        const char* halt;
    } cases[] = {
        {0x300000, false, nullptr},
        {0x300000, true, nullptr},
        {0x300001, false, "32-bit relocation outside of kernel!"},
        {0x300001, true, "64-bit relocation outside of kernel!"},
        {0, false, nullptr},
        {(uint64_t)-4, false, "32-bit relocation outside of kernel!"},
        {(uint64_t)-8, true, "64-bit relocation outside of kernel!"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.field);
        std::fill(buffer.begin(), buffer.end(), 0);
        // A new screen for each case; the halt text is read from it.
        fake::text_screen fresh(80, 25);
        kernel_image k;
        k.segments = {{1, 0x1000, 0x1000000, 0x10, 0}};
        (c.is64 ? k.relocs64 : k.relocs32) = {link_word(c.field)};
        use(k);
        if (c.halt) {
            EXPECT_THROW(expand_payload_image(output(), 0x1400000, record_error), fake::halted);
            EXPECT_EQ(fresh.row(2), c.halt);
        } else {
            expand_payload_image(output(), 0x1400000, record_error);
            EXPECT_EQ(c.is64 ? at<uint64_t>(c.field) : at<uint32_t>(c.field), 0x400000u);
        }
    }
}

TEST_F(ExpandTest, AWordBelowTheKernelHalts) {
    // 0x80000000 sign-extends to 0xffffffff80000000, 16 MiB below the kernel.
    kernel_image k;
    k.relocs32 = {0x80000000};
    use(k);
    // Base 0x1200000 is a valid move, so the halt comes from the field address alone.
    EXPECT_THROW(expand_payload_image(output(), 0x1200000, record_error), fake::halted);
    EXPECT_EQ(halt_message(), "32-bit relocation outside of kernel!");
    EXPECT_EQ(screen.row(5), " -- System halted");  // the message ends in its own newline
}

// The 32-bit field at 0x100 already holds 7 + 0x200000 when the bad 64-bit entry halts, so the
// whole 32-bit list is applied before any 64-bit entry is checked.
TEST_F(ExpandTest, AllThirtyTwoBitFieldsArePatchedBeforeAnySixtyFourBitField) {
    kernel_image k;
    k.relocs32 = {link_word(0x100)};
    k.relocs64 = {link_word(0x300001)};  // out of bounds: halts after the 32-bit list
    k.put<uint32_t>(0x100, 7);
    use(k);
    EXPECT_THROW(expand_payload_image(output(), 0x1200000, record_error), fake::halted);
    EXPECT_EQ(at<uint32_t>(0x100), 7u + 0x200000);
    EXPECT_EQ(halt_message(), "64-bit relocation outside of kernel!");
}

TEST_F(ExpandTest, EmptyLists) {
    kernel_image only64;  // last word 0: the 64-bit list starts right below it
    only64.relocs64 = {link_word(0x8)};
    only64.put<uint64_t>(0x8, 1);
    use(only64);
    // Only a 64-bit list is present, yet the field at 0x8 still moves by the delta 0x200000.
    expand_payload_image(output(), 0x1200000, record_error);
    EXPECT_EQ(at<uint64_t>(0x8), 1u + 0x200000);

    kernel_image none;
    none.put<uint64_t>(0x8, 1);
    use(none);
    // Cleared after use() and before the call, so the 1 read back at 0x8 can only have come from
    // this expansion, unrelocated since there are no lists.
    std::fill(buffer.begin(), buffer.end(), 0);
    EXPECT_EQ(expand_payload_image(output(), 0x1200000, record_error), 0);
    EXPECT_EQ(at<uint64_t>(0x8), 1u);
}

// Only type-1 segments are checked, and their alignment must be zero or a multiple of 0x200000. So
// 0x600000 passes while 0x1000 and 0x200001 halt, and other types pass with any alignment.
TEST_F(ExpandTest, SegmentAlignmentRules) {
    struct {
        uint32_t type;
        uint64_t align;
        bool halts;
    } cases[] = {{1, 0, false}, {1, 0x200000, false}, {1, 0x600000, false}, {1, 0x1000, true},
                 {1, 0x200001, true}, {4, 0x1000, false}, {0x6474e551, 0x10, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.align);
        fake::text_screen fresh(80, 25);
        kernel_image k;
        k.segments = {{c.type, 0x1000, 0x1000000, 0x10, c.align}};
        use(k);
        if (c.halts) {
            EXPECT_THROW(expand_payload_image(output(), 0x1000000, record_error), fake::halted);
            EXPECT_EQ(fresh.row(2), "Alignment of LOAD segment isn't multiple of 2MB");
        } else {
            EXPECT_NO_THROW(expand_payload_image(output(), 0x1000000, record_error));
        }
    }
}

// Without segments the result is the entry less 0x1000000 (0x1234567 gives 0x234567), and the
// decompressed file is left as it is in the output.
TEST_F(ExpandTest, NoProgramHeaders) {
    kernel_image k;
    k.entry = 0x1234567;
    k.put<uint32_t>(0x800, 0xabcdef);
    use(k);
    EXPECT_EQ(expand_payload_image(output(), 0x1000000, record_error), 0x234567);
    EXPECT_EQ(at<uint32_t>(0x800), 0xabcdefu);  // nothing moved: the file stays as it came
    EXPECT_EQ(heap_live_count, 0u);
    EXPECT_EQ(heap_cursor, bump_heap_start);
}

// The subtraction is unsigned, so entry 0x10 yields 0x10 - 0x1000000 wrapped, which reads back as
// -0xfffff0.
TEST_F(ExpandTest, EntryBelowSixteenMiBWraps) {
    kernel_image k;
    k.entry = 0x10;
    use(k);
    EXPECT_EQ(expand_payload_image(output(), 0x1000000, record_error), (int64_t)(0x10 - 0x1000000ull));
}

// A bad magic halts with a message on the screen instead of returning -1.
TEST_F(ExpandTest, NotAnElfFile) {
    kernel_image k;
    k.magic = 0x464c457e;
    use(k);
    EXPECT_THROW(expand_payload_image(output(), 0x1000000, record_error), fake::halted);
    EXPECT_EQ(halt_message(), "Kernel is not a valid ELF file");
    EXPECT_TRUE(reported.empty());  // a kernel fault is never the callback's
}

// Each failure returns -1, reports exactly one message through the callback and leaves no live
// allocation. The cases are a wrong magic argument, a frame built corrupt, an expected size one
// byte short, and a five-byte frame.
TEST_F(ExpandTest, DecompressionFailuresGoToTheCallback) {
    kernel_image k;
    auto data = k.data();
    struct {
        std::vector<uint8_t> frame;
        uint32_t expanded;
        const char* message;
    } cases[] = {
        {raw_zstd_payload(data, false, 0xfd2fb529), (uint32_t)data.size(),
         "Input is not in the ZSTD format (wrong magic bytes)"},
        {raw_zstd_payload(data, true), (uint32_t)data.size(), "ZSTD-compressed data is corrupt"},
        {raw_zstd_payload(data), (uint32_t)data.size() - 1, "ZSTD-compressed data is corrupt"},
        {std::vector<uint8_t>{0x28, 0xb5, 0x2f, 0xfd, 0x04}, 8, "ZSTD-compressed data is probably corrupt"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        reported.clear();
        // Reset per case, since SetUp runs only once for the whole loop.
        bump_heap_start = bump_heap_end = heap_cursor = 0;
        use(c.frame, c.expanded);
        EXPECT_EQ(expand_payload_image(output(), 0x1000000, record_error), -1);
        EXPECT_EQ(reported, std::vector<std::string>{c.message});
        EXPECT_EQ(heap_live_count, 0u);
        EXPECT_EQ(heap_cursor, bump_heap_start);
    }
}

// A preset 4096-byte heap is too small for the decompression workspace. The call returns -1 with
// the out-of-memory message and does not move the heap to bump_heap_area.
TEST_F(ExpandTest, HeapTooSmallForTheWorkspace) {
    kernel_image k;
    use(k);
    alignas(8) static uint8_t small[4096];
    bump_heap_start = virt_to_phys(small);
    bump_heap_end = bump_heap_start + sizeof small;
    EXPECT_EQ(expand_payload_image(output(), 0x1000000, record_error), -1);
    EXPECT_EQ(reported, std::vector<std::string>{"Out of memory while allocating zstd_dctx"});
    EXPECT_EQ(bump_heap_start, virt_to_phys(small));  // a heap already set up is kept
}

// 3000 headers at 56 bytes need 168000 bytes, more than the 0x20000 (131072) heap. Type 4 segments
// skip the alignment check, and the file is grown to the 64-byte header plus the table.
TEST_F(ExpandTest, ProgramHeaderCopyThatDoesNotFitHalts) {
    kernel_image k;
    k.segments.resize(3000, {4, 0, 0x1000000, 0, 0});
    k.file.resize(64 + 56 * 3000);
    use(k);
    // Room for the workspace but not for 3000 program headers.
    bump_heap_start = virt_to_phys(bump_heap_area);
    bump_heap_end = bump_heap_start + 0x20000;
    EXPECT_THROW(expand_payload_image(output(), 0x1000000, record_error), fake::halted);
    EXPECT_EQ(halt_message(), "Failed to allocate space for phdrs");
}

// The status is passed negated and -1 always comes back. Codes 64, 10, 20, 22 and 70 get specific
// messages; 1 and 72 get the probably-corrupt one, each reported once.
TEST(ZstdStatus, Messages) {
    struct {
        int code;
        const char* message;
    } cases[] = {{64, "ZSTD decompressor ran out of memory"},
                 {10, "Input is not in the ZSTD format (wrong magic bytes)"},
                 {20, "ZSTD-compressed data is corrupt"},
                 {22, "ZSTD-compressed data is corrupt"},
                 {70, "ZSTD-compressed data is corrupt"},
                 {1, "ZSTD-compressed data is probably corrupt"},
                 {72, "ZSTD-compressed data is probably corrupt"}};
    for (auto& c : cases) {
        reported.clear();
        EXPECT_EQ(zstd_status_to_message(-c.code, record_error), -1);
        EXPECT_EQ(reported, std::vector<std::string>{c.message});
    }
}
