// The decoder runs on bytes copied from a faulting instruction pointer, so it
// must never read past the length it is given. Here every buffer ends at the
// end of a page followed by an inaccessible page: a read one byte too far
// faults the test.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "confidential/decoder/attr_tables.h"
#include "confidential/decoder/insn_decoder.h"

using namespace varnu;
using bytes_t = std::vector<uint8_t>;

namespace {

class GuardedPage {
  public:
    GuardedPage() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) abort();
        base_ = static_cast<uint8_t*>(p);
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0) abort();
    }
    ~GuardedPage() { munmap(base_, 2 * page_); }
    // The first n bytes of src, placed so that they end at the guard page.
    const uint8_t* place(const uint8_t* src, size_t n) {
        uint8_t* dst = base_ + page_ - n;
        if (n) memcpy(dst, src, n);
        return dst;
    }

  private:
    size_t page_ = 0;
    uint8_t* base_ = nullptr;
};

std::string hex(const uint8_t* b, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof buf, "%02x ", b[i]);
        s += buf;
    }
    return s;
}

// Invariants that hold for every decode, whatever the bytes.
void check_invariants(const decoded_insn& d, int r, const uint8_t* start, int length) {
    ASSERT_TRUE(r == 0 || r == -61 || r == -22) << r;
    int limit = length < 0 ? 0 : length > 15 ? 15 : length;
    ASSERT_EQ(d.buf_start, start);
    ASSERT_EQ(d.buf_end, start + limit);
    ASSERT_GE(d.cursor, d.buf_start);
    ASSERT_LE(d.cursor, d.buf_end);
    ASSERT_LE(d.total_len, 15);
    ASSERT_LE(d.op_bytes.count, 3);
    if (r == 0) {
        ASSERT_EQ(d.total_len, d.cursor - d.buf_start);
        ASSERT_GE(d.total_len, 1);
        ASSERT_GE(d.op_bytes.count, 1);
        ASSERT_TRUE(d.op_bytes.have && d.modrm_byte.have && d.sib_byte.have && d.disp.have && d.imm_a.have);
        ASSERT_TRUE(d.operand_size == 2 || d.operand_size == 4 || d.operand_size == 8);
        ASSERT_TRUE(d.address_size == 2 || d.address_size == 4 || d.address_size == 8);
        unsigned parts = d.emulate_pfx_len + d.legacy_pfx.count + d.rex_pfx.count + d.vex_pfx.count +
                         d.op_bytes.count + d.modrm_byte.count + d.sib_byte.count + d.disp.count + d.imm_a.count +
                         d.imm_b.count;
        ASSERT_EQ(parts, d.total_len);
    }
    if (r == -22) { ASSERT_EQ(d.attr_word, 0u); }
}

struct sample {
    bytes_t bytes;
    int mode;
};

const sample samples[] = {
    {{0x90}, 1},
    {{0xc7, 0x84, 0x88, 1, 2, 3, 4, 5, 6, 7, 8}, 1},              // SIB, disp32, imm32
    {{0x66, 0xc7, 0x44, 0x24, 0x08, 0x34, 0x12}, 1},              // disp8, imm16
    {{0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 1},                    // imm64
    {{0xd5, 0x08, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 1},              // REX2
    {{0xd5, 0x80, 0xaf, 0xc0}, 1},                                // REX2 into the 0F map
    {{0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, 1},                          // moffset64
    {{0x67, 0xa1, 1, 2, 3, 4}, 1},
    {{0xc8, 0x34, 0x12, 0x05}, 1},                                // ENTER
    {{0xc4, 0xe3, 0x79, 0x0f, 0x84, 0x24, 1, 2, 3, 4, 5}, 1},     // VEX3, SIB, disp32, imm8
    {{0xc5, 0xf8, 0x77}, 1},
    {{0x62, 0xf1, 0x7d, 0x48, 0x6f, 0x80, 1, 2, 3, 4}, 1},        // EVEX, disp32
    {{0x62, 0xf4, 0x7d, 0x08, 0x81, 0xc0, 0x34, 0x12}, 1},        // EVEX map 4 group
    {{0x8f, 0xe8, 0x78, 0xc2, 0xc0, 0x01}, 1},                    // XOP
    {{0x8f, 0xea, 0x78, 0x12, 0xc0, 1, 2, 3, 4}, 1},              // XOP map 10 group with imm32
    {{0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08}, 1},
    {{0xf2, 0x0f, 0x38, 0xf1, 0x04, 0x25, 1, 2, 3, 4}, 1},
    {{0x0f, 0x01, 0xf9}, 1},
    {{0xf3, 0x48, 0xab}, 1},
    {{0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0, 0, 0, 0}, 1},
    {{0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2}, 1},                 // forced emulation
    {{0x0f, 0x0b, 'w', 'y', 'b', 0xe4, 0x80}, 1},
    {{0x9a, 1, 2, 3, 4, 5, 6}, 0},                                // far pointer, 32-bit
    {{0x67, 0x8b, 0x86, 0x34, 0x12}, 0},                          // disp16
    {{0xc5, 0x05, 1, 2, 3, 4}, 0},                                // LDS
    {{0x62, 0x44, 0x24, 0x10}, 0},                                // BOUND
    {{0xc4, 0xe1, 0xf9, 0x7e, 0xc0}, 0},
};

TEST(DecoderBounds, EveryTruncationAtTheGuardPage) {
    decode_tables_bind();
    GuardedPage page;
    for (const auto& s : samples) {
        const size_t n = s.bytes.size();
        SCOPED_TRACE(hex(s.bytes.data(), n));
        bool emulated = n >= 2 && s.bytes[0] == 0x0f && s.bytes[1] == 0x0b;
        for (size_t k = 0; k <= n; k++) {
            SCOPED_TRACE(k);
            const uint8_t* p = page.place(s.bytes.data(), k);
            decoded_insn d;
            int r = decode_whole_insn(&d, p, static_cast<int>(k), s.mode);
            check_invariants(d, r, p, static_cast<int>(k));
            if (k == n) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(d.total_len, n);
            } else if (emulated && r == 0) {
                // A cut signature is not skipped; 0F 0B alone is UD2.
                EXPECT_EQ(d.total_len, 2);
                EXPECT_LT(k, 5u);
            } else {
                EXPECT_EQ(r, -61);
            }
            // The queries that run single stages stay inside too.
            decode_setup(&d, p, static_cast<int>(k), s.mode);
            decode_has_rep(&d);
            decode_setup(&d, p, static_cast<int>(k), s.mode);
            decode_is_rip_relative(&d);
            ASSERT_LE(d.cursor, d.buf_end);
        }
    }
}

// Small deterministic generator; std::mt19937 would do as well, this one is
// the same on every library.
struct xorshift {
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

// Bytes that steer the decoder into its rarer paths.
const uint8_t interesting[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36, 0x40, 0x48,
                               0x4f, 0xc4, 0xc5, 0x62, 0x8f, 0xd5, 0x0f, 0x38, 0x3a, 0x0b, 'x',  'e',  'n',
                               'w',  'y',  'b',  0x04, 0x05, 0x44, 0x84, 0x24, 0x25, 0xc0, 0xe8, 0xa1, 0xc8,
                               0x9a, 0xb8, 0x81, 0xf7, 0xff, 0x78, 0xe2, 0xe1, 0xf1, 0xf4, 0x7d, 0xfd, 0x80};

using stage_fn = int (*)(decoded_insn*);
const stage_fn stages[] = {decode_prefixes, decode_opcode,     decode_modrm, decode_sib,
                           decode_displacement, decode_immediates, decode_length};

TEST(DecoderBounds, RandomWindowsStayInside) {
    decode_tables_bind();
    GuardedPage page;
    xorshift rng{0x9e3779b97f4a7c15ull};
    uint8_t window[15];
    unsigned ok = 0, no_data = 0, invalid = 0;
    for (int iter = 0; iter < 150000; iter++) {
        bool biased = iter & 1;
        for (auto& b : window)
            b = biased && rng.below(3) ? interesting[rng.below(sizeof interesting)] : uint8_t(rng.next());
        if (biased && rng.below(8) == 0) memcpy(window, rng.below(2) ? "\x0f\x0bxen" : "\x0f\x0bwyb", 5);
        int mode = rng.below(2);

        // The whole window first, then every shorter length.
        const uint8_t* p = page.place(window, 15);
        decoded_insn full;
        int full_r = decode_whole_insn(&full, p, 15, mode);
        check_invariants(full, full_r, p, 15);
        if (HasFatalFailure()) {
            ADD_FAILURE() << hex(window, 15) << " mode " << mode;
            return;
        }
        ok += full_r == 0;
        no_data += full_r == -61;
        invalid += full_r == -22;

        for (int k = 0; k < 15; k++) {
            p = page.place(window, k);
            decoded_insn d;
            int r = decode_whole_insn(&d, p, k, mode);
            check_invariants(d, r, p, k);
            // Bytes beyond the instruction never change its decoding; fewer
            // bytes than it needs never decode it (only a cut signature can
            // leave a shorter UD2).
            if (full_r == 0 && k >= full.total_len) {
                ASSERT_EQ(r, 0) << hex(window, 15) << " k " << k;
                ASSERT_EQ(d.total_len, full.total_len) << hex(window, 15);
            }
            if (full_r == 0 && k < full.total_len && r == 0) {
                ASSERT_TRUE(window[0] == 0x0f && window[1] == 0x0b && d.total_len == 2) << hex(window, 15);
            }
            ok += r == 0;
            no_data += r == -61;
            invalid += r == -22;
            if (HasFatalFailure()) return;
        }

        // Stages asked for in any order, each perhaps twice, end where the
        // whole decode ends.
        p = page.place(window, 15);
        decoded_insn d;
        decode_setup(&d, p, 15, mode);
        bool failed = false;
        for (int i = 0; i < 5; i++) failed = stages[rng.below(7)](&d) != 0 || failed;
        if (!failed) {
            int r = decode_length(&d);
            ASSERT_EQ(r, full_r) << hex(window, 15) << " mode " << mode;
            if (r == 0) { ASSERT_EQ(d.total_len, full.total_len); }
        } else {
            ASSERT_NE(full_r, 0) << hex(window, 15) << " mode " << mode;
        }
        ASSERT_LE(d.cursor, d.buf_end);
    }
    // The sweep must reach all three outcomes to mean anything.
    EXPECT_GT(ok, 100000u);
    EXPECT_GT(no_data, 100000u);
    EXPECT_GT(invalid, 10000u);
}

}  // namespace
