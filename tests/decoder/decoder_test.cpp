/*
 * Checks the instruction decoder against hand-picked byte sequences. A table of edge cases runs
 * through decode_whole_insn; further tests cover decode_setup's clamping and mode handling, the
 * stages called one at a time, the two queries that run only the stages they need, and the table
 * lookup helpers. Each fixture test starts and ends with bound tables. The last test clears the
 * index tables to see the decoder before binding, then binds them again itself. Results are 0 for
 * a decoded instruction, -61 when the bytes run out and -22 for an encoding the decoder rejects.
 */
#include "confidential/decoder/insn_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "confidential/decoder/attr_tables.h"
#include "decoder/decoder_test_util.h"

using namespace varnu;
using bytes_t = std::vector<uint8_t>;

namespace {

// Mode arguments for decode_setup and decode_whole_insn. ModesOfWholeDecode shows that only 1 and
// 2 select long mode, so 3, -1 or 64 decode as 32-bit code.
constexpr int m64 = 1, m32 = 0;

// One row of EdgeCases: the bytes, the mode and the expected result, plus optional field checks.
// An optional is tested for presence, not value, so a row that sets a field to 0 still checks it
// and a row that leaves it unset skips it.
struct edge_case {
    const char* what;
    bytes_t bytes;
    int mode = m64;
    int result = 0;
    // Rows that expect -61 or -22 leave this at -1; it is not compared for them.
    int len = -1;  // total_len when result is 0
    std::optional<unsigned> osize, asize;
    std::optional<uint32_t> attr;
    std::optional<uint32_t> legacy;  // legacy_pfx.value
    std::optional<unsigned> legacy_count;
    std::optional<uint32_t> rex;
    std::optional<unsigned> vex_count;
    std::optional<uint32_t> op;  // op_bytes.value
    std::optional<unsigned> op_count;
    std::optional<unsigned> modrm_count, sib_count, disp_count;
    std::optional<uint32_t> imm_a, imm_b;
    std::optional<unsigned> imm_a_count, imm_b_count;
    std::optional<unsigned> emulate;
    // Lets a row pass a length other than the byte count, such as -5, to exercise the clamping in
    // decode_setup.
    int length_arg = -1;  // -1: the size of bytes
};

// Joins byte runs in order. For example, cat({rep(0x66, 14), {0x90}}) gives 14 prefixes and a NOP,
// 15 bytes.
bytes_t cat(std::initializer_list<bytes_t> parts) {
    bytes_t out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
bytes_t rep(uint8_t b, size_t n) { return bytes_t(n, b); }

// Formats bytes as two-digit lowercase hex, each followed by a space, for trace messages; buf of 4
// holds the two digits, the space and the terminator.
std::string hex(const bytes_t& b) {
    std::string s;
    char buf[4];
    for (uint8_t x : b) {
        snprintf(buf, sizeof buf, "%02x ", x);
        s += buf;
    }
    return s;
}

// Binds the tables before and after each test, so a test that changes them cannot carry that into
// the next one.
class Decoder : public ::testing::Test {
  protected:
    void SetUp() override { decode_tables_bind(); }
    void TearDown() override { decode_tables_bind(); }
};

// The worked examples and edge cases of the decoder, one row each.
TEST_F(Decoder, EdgeCases) {
    // Two five-byte forced-emulation signatures, 0F 0B and three letters. A full signature shows
    // up as emulate_pfx_len 5 ahead of the real opcode; cut short, the bytes decode as UD2 alone.
    const bytes_t sig_xen = {0x0f, 0x0b, 'x', 'e', 'n'}, sig_wyb = {0x0f, 0x0b, 'w', 'y', 'b'};
    // The rows show how legacy_pfx.value is packed. The first prefix is in the low byte, and the
    // last prefix seen is also copied into the top byte. One 66 gives 0x66000066, and 66 F3 2E 3E
    // F3 gives 0xf32e3e66. The top byte is the prefix that picks the opcode variant. So 66 F3 0F
    // B8 is POPCNT with a ModRM, while F3 66 0F B8 finds no 66 form and stops at 4 bytes. Once
    // four distinct prefixes are held, a fifth is taken as the opcode.
    const edge_case cases[] = {
        {.what = "empty buffer", .bytes = {}, .result = -61},
        {.what = "14 prefixes and NOP fill 15 bytes", .bytes = cat({rep(0x66, 14), {0x90}}), .len = 15,
         .osize = 2, .legacy_count = 14},
        {.what = "16 bytes are cut to 15", .bytes = cat({rep(0x66, 15), {0x90}}), .result = -61},
        {.what = "repeated 66", .bytes = {0x66, 0x66, 0x90}, .len = 3, .osize = 2, .legacy = 0x66000066,
         .legacy_count = 2},
        {.what = "fifth distinct prefix is the opcode", .bytes = {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x90}, .len = 5,
         .attr = 8, .legacy = 0x3e362e26, .legacy_count = 4, .op = 0x64, .modrm_count = 0},
        {.what = "repeated last prefix swapped into byte 3", .bytes = {0x66, 0xf3, 0x2e, 0x3e, 0xf3, 0x90},
         .len = 6, .legacy = 0xf32e3e66, .legacy_count = 5},
        {.what = "F3 last: POPCNT with ModRM", .bytes = {0x66, 0xf3, 0x0f, 0xb8, 0xc0}, .len = 5,
         .modrm_count = 1},
        {.what = "66 last: no 66 form of 0F B8", .bytes = {0xf3, 0x66, 0x0f, 0xb8, 0xc0}, .len = 4, .attr = 0,
         .modrm_count = 0},
        {.what = "REX ends the prefixes", .bytes = {0x48, 0x66, 0x90}, .len = 2, .osize = 8, .rex = 0x48,
         .op = 0x66},
        {.what = "legacy prefix before VEX2", .bytes = {0x66, 0xc5, 0xf8, 0x77}, .len = 4, .legacy = 0x66000066,
         .vex_count = 2},
        {.what = "VEX2 in 32-bit code", .bytes = {0xc5, 0xf8, 0x77}, .mode = m32, .len = 3, .vex_count = 2},
        {.what = "LDS in 32-bit code", .bytes = {0xc5, 0x05, 1, 2, 3, 4}, .mode = m32, .len = 6, .vex_count = 0,
         .op = 0xc5, .disp_count = 4},
        {.what = "C5 05 is VEX2 in 64-bit code", .bytes = {0xc5, 0x05, 0x58, 0xc0}, .len = 4, .vex_count = 2},
        {.what = "8F with reg 0 is POP", .bytes = {0x8f, 0xc0}, .len = 2, .osize = 8, .vex_count = 0},
        {.what = "XOP map 8 with imm8", .bytes = {0x8f, 0xe8, 0x78, 0xc2, 0xc0, 0x01}, .len = 6, .vex_count = 3,
         .imm_a = 1},
        {.what = "06 in 64-bit code", .bytes = {0x06}, .len = 1, .attr = 0x4000000},
        {.what = "06 in 32-bit code", .bytes = {0x06}, .mode = m32, .len = 1, .attr = 0x4000000},
        {.what = "moffset of 8 bytes", .bytes = {0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, .len = 9, .imm_a = 0x04030201,
         .imm_b = 0x08070605, .imm_a_count = 4, .imm_b_count = 4},
        {.what = "67 moffset of 4 bytes", .bytes = {0x67, 0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, .len = 6, .asize = 4,
         .imm_a = 0x04030201, .imm_a_count = 4},
        {.what = "ENTER", .bytes = {0xc8, 0x34, 0x12, 0x05}, .len = 4, .imm_a = 0x1234, .imm_b = 5,
         .imm_a_count = 2, .imm_b_count = 1},
        {.what = "66 CALL still takes 4 bytes", .bytes = {0x66, 0xe8, 0x34, 0x12}, .result = -61},
        {.what = "66 PUSH imm16", .bytes = {0x66, 0x68, 0x34, 0x12}, .len = 4, .osize = 2, .imm_a = 0x1234,
         .imm_a_count = 2},
        {.what = "REX2.W MOV imm64", .bytes = {0xd5, 0x08, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, .len = 11, .osize = 8,
         .rex = 0x08d5, .imm_a = 0x04030201, .imm_b = 0x08070605},
        {.what = "REX2 M0 takes 0F B8", .bytes = {0xd5, 0x80, 0xb8, 0xc0}, .len = 3, .attr = 0x80000,
         .modrm_count = 0},
        {.what = "EVEX.W set", .bytes = {0x62, 0xf1, 0xfd, 0x08, 0x10, 0xc1}, .len = 6, .osize = 8,
         .vex_count = 4},
        {.what = "EVEX.W clear", .bytes = {0x62, 0xf1, 0x7d, 0x88, 0x10, 0xc1}, .len = 6, .osize = 4},
        {.what = "EVEX map 4 pp 66", .bytes = {0x62, 0xf4, 0x7d, 0x08, 0x01, 0xc0}, .len = 6, .osize = 2},
        {.what = "EVEX map 4 group with imm16", .bytes = {0x62, 0xf4, 0x7d, 0x08, 0x81, 0xc0, 0x34, 0x12},
         .len = 8, .osize = 2, .imm_a = 0x1234, .imm_a_count = 2},
        {.what = "xen signature", .bytes = cat({sig_xen, {0x0f, 0xa2}}), .len = 7, .op = 0xa20f, .op_count = 2,
         .emulate = 5},
        {.what = "wyb signature", .bytes = cat({sig_wyb, {0x0f, 0xa2}}), .len = 7, .op = 0xa20f, .op_count = 2,
         .emulate = 5},
        {.what = "cut signature is UD2", .bytes = {0x0f, 0x0b, 'x', 'e'}, .len = 2, .op = 0x0b0f, .emulate = 0},
        {.what = "RDTSCP through group 11", .bytes = {0x0f, 0x01, 0xf9}, .len = 3, .modrm_count = 1},
        {.what = "RDTSC", .bytes = {0x0f, 0x31}, .len = 2, .modrm_count = 0},
        {.what = "CPUID", .bytes = {0x0f, 0xa2}, .len = 2, .modrm_count = 0},
        {.what = "IN with 8-bit port", .bytes = {0xe4, 0x80}, .len = 2, .imm_a = 0xffffff80, .imm_a_count = 1},
        {.what = "66 0F 78 is EVEX only", .bytes = {0x66, 0x0f, 0x78, 0xc0}, .result = -22, .attr = 0},
        {.what = "F2 0F F0 (LDDQU)", .bytes = {0xf2, 0x0f, 0xf0, 0x00}, .len = 4},
        // Further layout rules.
        {.what = "negative length is 0", .bytes = {0x90}, .result = -61, .length_arg = -5},
        {.what = "SIB with base 5 and mod 0", .bytes = {0x8b, 0x04, 0x25, 1, 2, 3, 4}, .len = 7, .sib_count = 1,
         .disp_count = 4},
        {.what = "16-bit addressing: no SIB, disp16 for rm 6", .bytes = {0x67, 0x8b, 0x06, 0x34, 0x12},
         .mode = m32, .len = 5, .asize = 2, .sib_count = 0, .disp_count = 2},
        {.what = "16-bit addressing: rm 4 has no SIB", .bytes = {0x67, 0x8b, 0x04}, .mode = m32, .len = 3,
         .sib_count = 0},
        {.what = "disp8 sign-extended", .bytes = {0x8b, 0x40, 0x80}, .len = 3, .disp_count = 1},
        {.what = "force64 from the group: 66 CALL r/m", .bytes = {0x66, 0xff, 0xd0}, .len = 3, .osize = 8},
        {.what = "no force64 for INC r/m", .bytes = {0x66, 0xff, 0xc0}, .len = 3, .osize = 2},
        {.what = "far CALL in 32-bit code", .bytes = {0x9a, 1, 2, 3, 4, 0xff, 0xff}, .mode = m32, .len = 7,
         .imm_a = 0x04030201, .imm_b = 0xffff, .imm_b_count = 2},
        {.what = "66 far CALL in 32-bit code", .bytes = {0x66, 0x9a, 0xfe, 0xff, 0x34, 0x12}, .mode = m32,
         .len = 6, .imm_a = 0xfffffffe, .imm_b = 0x1234},
        {.what = "far pointer at operand size 8", .bytes = {0xd5, 0x08, 0x9a, 1, 2, 3, 4, 5, 6}, .result = -61},
        {.what = "REX at the end", .bytes = {0x48}, .result = -61},
        {.what = "prefix at the end", .bytes = {0xf3}, .result = -61},
        {.what = "truncated REX2", .bytes = {0xd5}, .result = -61},
        {.what = "truncated EVEX", .bytes = {0x62, 0xf1, 0xfd}, .result = -61},
        {.what = "VEX map 7 with F3", .bytes = {0xc4, 0xe7, 0x7a, 0xf8, 0xc0, 1, 2, 3, 4}, .len = 9},
        {.what = "VEX map 7 without prefix", .bytes = {0xc4, 0xe7, 0x78, 0xf8, 0xc0, 1, 2, 3, 4}, .result = -22,
         .attr = 0},
        {.what = "XOP map outside 8-31", .bytes = {0x8f, 0xe0, 0x78, 0x01, 0xc0}, .result = -22, .attr = 0},
        {.what = "EVEX-only opcode under VEX3", .bytes = {0xc4, 0xe2, 0x79, 0x11, 0xc0}, .result = -22},
        {.what = "VEX group member without X", .bytes = {0xc5, 0xf9, 0x71, 0xc0, 0x00}, .result = -22,
         .attr = 0},
        {.what = "VEX group member with X", .bytes = {0xc5, 0xf9, 0x71, 0xd0, 0x05}, .len = 5},
        {.what = "66 group 16 /2", .bytes = {0x66, 0x0f, 0x71, 0xd0, 0x05}, .len = 5, .imm_a = 5},
        {.what = "0F 38 escape chain", .bytes = {0x66, 0x0f, 0x38, 0x00, 0xc0}, .len = 5, .op = 0x00380f,
         .op_count = 3},
        {.what = "0F 3A with imm8", .bytes = {0x0f, 0x3a, 0x0f, 0xc0, 0x05}, .len = 5, .op_count = 3},
        {.what = "32-bit 8F with memory ModRM is POP", .bytes = {0x8f, 0x48, 0x10}, .mode = m32, .len = 3,
         .vex_count = 0},
        {.what = "32-bit BOUND", .bytes = {0x62, 0x00}, .mode = m32, .len = 2, .vex_count = 0},
        {.what = "32-bit INC is not REX", .bytes = {0x48, 0x90}, .mode = m32, .len = 1, .osize = 4},
        {.what = "32-bit AAD imm8", .bytes = {0xd5, 0x0a}, .mode = m32, .len = 2},
        {.what = "VEX3.W ignored in 32-bit code", .bytes = {0xc4, 0xe1, 0xf9, 0x7e, 0xc0}, .mode = m32, .len = 5,
         .osize = 4},
        {.what = "MOV imm64 under REX.W", .bytes = {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, .len = 10, .osize = 8},
        {.what = "unknown opcode is one byte", .bytes = {0x0f, 0x04}, .len = 2, .attr = 0},
    };
    // Each row runs one whole decode. The cursor must stay inside the buffer whatever the result,
    // and each optional field is compared only when the row sets it.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + hex(c.bytes));
        decoded_insn d;
        // -1 stands for the size of bytes; any other value, negative ones included, is passed as
        // given.
        int length = c.length_arg == -1 ? static_cast<int>(c.bytes.size()) : c.length_arg;
        int r = decode_whole_insn(&d, c.bytes.data(), length, c.mode);
        EXPECT_EQ(r, c.result);
        EXPECT_LE(d.cursor, d.buf_end);
        EXPECT_LE(d.buf_start, d.cursor);
        if (c.result == 0) { EXPECT_EQ(d.total_len, c.len); }
        if (c.osize) { EXPECT_EQ(d.operand_size, *c.osize); }
        if (c.asize) { EXPECT_EQ(d.address_size, *c.asize); }
        // Set means checked, so .attr = 0 asserts an empty attribute word rather than skipping the
        // check.
        if (c.attr) { EXPECT_EQ(d.attr_word, *c.attr); }
        if (c.legacy) { EXPECT_EQ(d.legacy_pfx.value, *c.legacy); }
        if (c.legacy_count) { EXPECT_EQ(d.legacy_pfx.count, *c.legacy_count); }
        if (c.rex) { EXPECT_EQ(d.rex_pfx.value, *c.rex); }
        if (c.vex_count) { EXPECT_EQ(d.vex_pfx.count, *c.vex_count); }
        if (c.op) { EXPECT_EQ(d.op_bytes.value, *c.op); }
        if (c.op_count) { EXPECT_EQ(d.op_bytes.count, *c.op_count); }
        if (c.modrm_count) { EXPECT_EQ(d.modrm_byte.count, *c.modrm_count); }
        if (c.sib_count) { EXPECT_EQ(d.sib_byte.count, *c.sib_count); }
        if (c.disp_count) { EXPECT_EQ(d.disp.count, *c.disp_count); }
        if (c.imm_a) { EXPECT_EQ(d.imm_a.value, *c.imm_a); }
        if (c.imm_b) { EXPECT_EQ(d.imm_b.value, *c.imm_b); }
        if (c.imm_a_count) { EXPECT_EQ(d.imm_a.count, *c.imm_a_count); }
        if (c.imm_b_count) { EXPECT_EQ(d.imm_b.count, *c.imm_b_count); }
        if (c.emulate) { EXPECT_EQ(d.emulate_pfx_len, *c.emulate); }
    }
}

// Filling d with 0xa5 first shows up any field that decode_setup leaves stale. A length of 100 is
// clamped to 15 bytes, and mode 1 gives 8-byte addressing with a default operand size of 4.
TEST_F(Decoder, SetUpBoundsTheBuffer) {
    uint8_t buf[32] = {0x90};
    decoded_insn d;
    memset(&d, 0xa5, sizeof d);
    decode_setup(&d, buf, 100, 1);
    EXPECT_EQ(d.buf_start, buf);
    EXPECT_EQ(d.cursor, buf);
    EXPECT_EQ(d.buf_end, buf + 15);
    EXPECT_EQ(d.operand_size, 4);
    EXPECT_EQ(d.address_size, 8);
    EXPECT_EQ(d.long_mode, 1);
    EXPECT_EQ(d.total_len, 0);
    EXPECT_EQ(d.legacy_pfx.have, 0);
    EXPECT_EQ(d.attr_word, 0u);

    // Mode 0 gives 4-byte addressing; a length below 15 is kept as it is.
    decode_setup(&d, buf, 3, 0);
    EXPECT_EQ(d.buf_end, buf + 3);
    EXPECT_EQ(d.address_size, 4);
    EXPECT_EQ(d.long_mode, 0);

    // A negative length would put the end before the start: taken as 0.
    decode_setup(&d, buf, INT32_MIN, 1);
    EXPECT_EQ(d.buf_end, buf);
    // With the end equal to the start, the prefix stage has no byte to read: it reports -61 and
    // leaves the cursor where it was.
    EXPECT_EQ(decode_prefixes(&d), -61);
    EXPECT_EQ(d.cursor, buf);
}

// Uses LDS because C5 05 is decoded by long_mode alone. vex_pfx.count is 2 when it is read as VEX2
// and 0 when it is LDS.
TEST_F(Decoder, ModesOfWholeDecode) {
    // C5 05 is LDS in 32-bit code and a VEX2 prefix in 64-bit code.
    const uint8_t lds[] = {0xc5, 0x05, 1, 2, 3, 4};
    struct {
        int mode;
        unsigned long_mode;
    } modes[] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}, {-1, 0}, {64, 0}};
    for (auto& m : modes) {
        SCOPED_TRACE(m.mode);
        decoded_insn d;
        decode_whole_insn(&d, lds, sizeof lds, m.mode);
        EXPECT_EQ(d.long_mode, m.long_mode);
        EXPECT_EQ(d.address_size, m.long_mode ? 8 : 4);
        EXPECT_EQ(d.vex_pfx.count, m.long_mode ? 2 : 0);
    }
}

// Stages run at most once; asking for a later stage reuses earlier ones, and
// a caller may stop after any stage.
TEST_F(Decoder, StagesRunOnceAndCanStopEarly) {
    // One prefix, one opcode, ModRM 84, SIB 88, four displacement bytes and, under 66, a two-byte
    // immediate make up the total_len of 10 checked below.
    const uint8_t insn[] = {0x66, 0x81, 0x84, 0x88, 1, 2, 3, 4, 0x34, 0x12};  // add [rax+rcx*4+disp32], imm16
    decoded_insn d;
    decode_setup(&d, insn, sizeof insn, 1);
    // After the ModRM stage the cursor is past 66 81 84. No later stage has run, so there is no
    // SIB, no immediate and no length yet.
    ASSERT_EQ(decode_modrm(&d), 0);
    EXPECT_EQ(d.cursor, insn + 3);
    EXPECT_EQ(d.sib_byte.have, 0);
    EXPECT_EQ(d.imm_a.have, 0);
    EXPECT_EQ(d.total_len, 0);
    ASSERT_EQ(decode_displacement(&d), 0);  // does the SIB step itself
    EXPECT_EQ(d.sib_byte.have, 1);
    EXPECT_EQ(d.sib_byte.value, 0x88u);
    EXPECT_EQ(d.disp.value, 0x04030201u);
    ASSERT_EQ(decode_length(&d), 0);
    EXPECT_EQ(d.total_len, 10);
    EXPECT_EQ(d.imm_a.value, 0x1234u);
    // Running any stage again changes nothing.
    const uint8_t* cursor = d.cursor;
    EXPECT_EQ(decode_prefixes(&d), 0);
    EXPECT_EQ(decode_opcode(&d), 0);
    EXPECT_EQ(decode_sib(&d), 0);
    EXPECT_EQ(decode_immediates(&d), 0);
    EXPECT_EQ(decode_length(&d), 0);
    EXPECT_EQ(d.cursor, cursor);
    EXPECT_EQ(d.legacy_pfx.count, 1);
    EXPECT_EQ(d.op_bytes.count, 1);

    // A failing earlier stage is handed back unchanged by every later one.
    const uint8_t vex_bad[] = {0xc4, 0xe2, 0x79, 0x11, 0xc0};
    for (auto stage : {decode_opcode, decode_modrm, decode_sib, decode_displacement, decode_immediates,
                       decode_length}) {
        decode_setup(&d, vex_bad, sizeof vex_bad, 1);
        EXPECT_EQ(stage(&d), -22);
        EXPECT_EQ(d.total_len, 0);
    }
    // A lone 0F escape runs out of bytes in the opcode stage, so each stage from there on reports
    // -61.
    const uint8_t cut[] = {0x0f};
    for (auto stage : {decode_opcode, decode_modrm, decode_sib, decode_displacement, decode_immediates,
                       decode_length}) {
        decode_setup(&d, cut, sizeof cut, 1);
        EXPECT_EQ(stage(&d), -61);
    }
}

// decode_has_rep looks at the stored legacy prefixes for F2 or F3 in any position, so 66 F3 66
// still counts. A lone F3 counts even though the prefix stage fails, because the byte was stored
// before the bytes ran out.
TEST_F(Decoder, RepPrefixQuery) {
    struct {
        bytes_t bytes;
        int want;
    } cases[] = {
        {{0xf3, 0x6c}, 1},
        {{0x66, 0x6c}, 0},
        {{0x2e, 0x66, 0xf2, 0x6c}, 1},
        {{0x6c}, 0},
        {{0x66, 0x66, 0x6c}, 0},
        {{0x66, 0xf3, 0x66, 0x6c}, 1},
        {{0x26, 0x2e, 0x36, 0xf2, 0x6c}, 1},
        {{0xf3}, 1},  // the prefix stage fails, but the stored bytes count
    };
    for (auto& c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        decoded_insn d;
        decode_setup(&d, c.bytes.data(), static_cast<int>(c.bytes.size()), 1);
        EXPECT_EQ(decode_has_rep(&d), c.want);
    }
}

// decode_is_rip_relative answers from the ModRM alone. Mod 0 with rm 5 counts only in 64-bit code,
// and 8B 04 25 goes through a SIB, so it does not count. Since no displacement stage runs, 8B 05
// with no displacement bytes still gives 1.
TEST_F(Decoder, RipRelativeQuery) {
    struct {
        bytes_t bytes;
        int mode, want;
    } cases[] = {
        {{0x8b, 0x05, 1, 2, 3, 4}, m64, 1},
        {{0x8b, 0x04, 0x25, 1, 2, 3, 4}, m64, 0},
        {{0x8b, 0x05, 1, 2, 3, 4}, m32, 0},  // absolute disp32 in 32-bit code
        {{0x48, 0x8d, 0x0d, 1, 2, 3, 4}, m64, 1},
        {{0x8b, 0x45, 0x08}, m64, 0},
        {{0x90}, m64, 0},        // no ModRM
        {{0x8b}, m64, 0},        // ModRM stage fails
        {{0x8b, 0x05}, m64, 1},  // only the ModRM stage is asked
    };
    for (auto& c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        decoded_insn d;
        decode_setup(&d, c.bytes.data(), static_cast<int>(c.bytes.size()), c.mode);
        EXPECT_EQ(decode_is_rip_relative(&d), c.want);
    }
}

// Calls the table lookup helpers directly. The prefix variant id is 1 for 66, 2 for F3, 3 for F2
// and 0 for any other byte, including other legacy prefixes, REX and plain opcodes.
TEST_F(Decoder, LookupOperations) {
    EXPECT_EQ(opmap_lookup_onebyte(0x8f), 0x18111u);
    EXPECT_EQ(opmap_lookup_onebyte(0xf7), 0x8380u);
    struct {
        uint8_t byte;
        unsigned id;
    } ids[] = {{0x66, 1}, {0xf3, 2}, {0xf2, 3}, {0xf0, 0}, {0x2e, 0}, {0x67, 0}, {0x48, 0}, {0x00, 0}, {0x90, 0}};
    for (auto& i : ids) EXPECT_EQ(opmap_prefix_variant(i.byte), i.id) << std::hex << int(i.byte);

    // Escape id 1 at attr_escape_shift selects the 0F table. A word with no escape id, or a
    // variant id beyond 3, yields 0.
    const uint32_t e1 = 1u << attr_escape_shift;
    EXPECT_EQ(opmap_lookup_escape(0x80, 0, e1), 0x816000u);  // 0F 80: I6 F N2
    EXPECT_EQ(opmap_lookup_escape(0xb8, 2, e1), attr_modrm);  // F3 0F B8
    EXPECT_EQ(opmap_lookup_escape(0xb8, 1, e1), 0u);          // no 66 form
    EXPECT_EQ(opmap_lookup_escape(0x80, 1, e1), 0x816000u);   // no variants: the id is ignored
    EXPECT_EQ(opmap_lookup_escape(0x80, 0, 0), 0u);           // no escape id
    EXPECT_EQ(opmap_lookup_escape(0xb8, 7, e1), 0u);          // an id beyond 3 names no table

    // Group 9 (FF): /2 brings F; groups without a table keep the base word.
    const uint32_t ff = onebyte_attr_table[0xff];
    // ModRM D0 has reg 2 and C0 has reg 0, so only D0 gains attr_force64; the reg field is bits 5
    // to 3 of the ModRM byte.
    EXPECT_EQ(opmap_lookup_group(0xd0, 0, ff), attr_modrm | attr_force64);
    EXPECT_EQ(opmap_lookup_group(0xc0, 0, ff), attr_modrm);
    const uint32_t x80 = onebyte_attr_table[0x80];
    // Even for a group with no table, the returned word has attr_group cleared.
    EXPECT_EQ(opmap_lookup_group(0xf8, 3, x80), x80 & ~attr_group);
    // Group 15 (0F 1E): /1 has variants; F3 picks its table, 66 has none.
    const uint32_t g15 = opmap_lookup_escape(0x1e, 0, e1);
    // C8 has reg 1. Variant 2 (F3) and variant 1 (66) both return plain attr_modrm, while variant
    // 0 keeps attr_prefix_variants set.
    EXPECT_EQ(opmap_lookup_group(0xc8, 2, g15), attr_modrm);
    EXPECT_EQ(opmap_lookup_group(0xc8, 1, g15), attr_modrm);
    EXPECT_EQ(opmap_lookup_group(0xc8, 0, g15), attr_modrm | attr_prefix_variants);

    // Arguments are opcode, map and pp. Map 1 with pp 0 holds 77; another pp, pp 4, map 32 or map
    // 0 each return 0.
    EXPECT_EQ(opmap_lookup_vex(0x77, 1, 0), attr_vex_ok);
    EXPECT_EQ(opmap_lookup_vex(0x77, 1, 1), 0u);  // pp always picks its table
    EXPECT_EQ(opmap_lookup_vex(0x77, 32, 0), 0u);
    EXPECT_EQ(opmap_lookup_vex(0x77, 1, 4), 0u);
    EXPECT_EQ(opmap_lookup_vex(0xf8, 7, 1), 0u);  // map 7 has no 66 table
    EXPECT_EQ(opmap_lookup_vex(0x10, 0, 0), 0u);  // map 0 holds nothing
    EXPECT_NE(opmap_lookup_vex(0x80, 4, 2) & attr_group, 0u);  // group words ignore pp

    // Only map 8 returns a word for 85 here; maps 7, 11 and 32 return 0.
    EXPECT_EQ(opmap_lookup_xop(0x85, 8), 0x109000u);
    EXPECT_EQ(opmap_lookup_xop(0x85, 7), 0u);
    EXPECT_EQ(opmap_lookup_xop(0x85, 11), 0u);
    EXPECT_EQ(opmap_lookup_xop(0x85, 32), 0u);
}

// Before decode_tables_bind only the one-byte map is known.
TEST(DecoderUnbound, OnlyTheOneByteMapBeforeBinding) {
    // With only the one-byte map available, an 0F opcode takes two bytes with attr 0 and no ModRM.
    // Every VEX, EVEX and XOP form is -22, and F7 gets plain attr_modrm with no immediate.
    test_util::clear_index_tables();
    struct {
        bytes_t bytes;
        int result, len;
        uint32_t attr;
    } cases[] = {
        {{0x0f, 0xa2}, 0, 2, 0},
        {{0x0f, 0x01, 0xf9}, 0, 2, 0},
        {{0xc5, 0xf8, 0x77}, -22, 0, 0},
        {{0xc4, 0xe1, 0x79, 0x6e, 0xc0}, -22, 0, 0},
        {{0x62, 0xf1, 0x7d, 0x08, 0x10, 0xc1}, -22, 0, 0},
        {{0x8f, 0xe8, 0x78, 0xc2, 0xc0, 0x01}, -22, 0, 0},
        {{0xf7, 0xc0, 1, 2, 3, 4}, 0, 2, attr_modrm},  // group 7 has no table yet: no imm
        {{0xe8, 1, 2, 3, 4}, 0, 5, onebyte_attr_table[0xe8]},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        decoded_insn d;
        EXPECT_EQ(decode_whole_insn(&d, c.bytes.data(), static_cast<int>(c.bytes.size()), 1), c.result);
        if (c.result == 0) {
            EXPECT_EQ(d.total_len, c.len);
            EXPECT_EQ(d.attr_word, c.attr);
        }
    }
    // Binds the tables again before leaving, since this test does not use the fixture whose
    // TearDown would do it.
    decode_tables_bind();
}

}  // namespace
