// Fuzz target of the instruction decoder.
//
// Input: one control byte, then the instruction bytes. The control byte picks
// the mode (bit 0), whether the index tables are bound (bit 1), the order in
// which single stages are asked for (bits 2-5), a negative length (bit 6)
// and, with 15 or more bytes, a stated length far above them (bit 7: the
// decoder must still read at most 15). The bytes sit in a heap block of
// exactly the size the decoder may read, so AddressSanitizer catches any read
// beyond buf_end. Every invariant of the decoder is checked; a violation
// stops the target with the check's line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "confidential/decoder/attr_tables.h"
#include "confidential/decoder/insn_decoder.h"
#include "fuzz/fuzz_support.h"

using namespace varnu;

namespace {

using fuzz::check;

void check_record(const decoded_insn& d, int r, const uint8_t* start, int limit) {
    check(r == 0 || r == -61 || r == -22, "result is 0, -61 or -22");
    check(d.buf_start == start && d.buf_end == start + limit, "buffer bounds");
    check(d.cursor >= d.buf_start && d.cursor <= d.buf_end, "cursor inside the buffer");
    check(d.total_len <= 15, "length at most 15");
    check(d.op_bytes.count <= 3, "at most three opcode bytes");
    if (r == 0) {
        check(d.total_len == d.cursor - d.buf_start, "length is what the cursor passed");
        check(d.total_len >= 1 && d.op_bytes.count >= 1, "an instruction has an opcode");
        unsigned parts = d.emulate_pfx_len + d.legacy_pfx.count + d.rex_pfx.count + d.vex_pfx.count +
                         d.op_bytes.count + d.modrm_byte.count + d.sib_byte.count + d.disp.count +
                         d.imm_a.count + d.imm_b.count;
        check(parts == d.total_len, "the parts add up to the length");
        check(d.operand_size == 2 || d.operand_size == 4 || d.operand_size == 8, "operand size");
        check(d.address_size == 2 || d.address_size == 4 || d.address_size == 8, "address size");
    }
    if (r == -22) check(d.attr_word == 0, "a refused form clears the attribute word");
}

using stage_fn = int (*)(decoded_insn*);
const stage_fn stages[] = {decode_prefixes, decode_opcode, decode_modrm, decode_sib,
                           decode_displacement, decode_immediates, decode_length};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    decode_tables_bind();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 64) return -1;
    const uint8_t control = data[0];
    const int mode = control & 1;
    const bool unbound = control & 2;
    const unsigned order = (control >> 2) & 0xf;
    const bool negative = control & 0x40;
    const bool overstate = control & 0x80;
    const size_t n = size - 1;

    // The decoder may read min(length, 15) bytes: the block holds exactly
    // those, the length it is told may be larger.
    int length = static_cast<int>(n);
    if (negative) length = -1 - static_cast<int>(n);
    if (overstate && !negative && n >= 15) length += 100;
    int limit = length < 0 ? 0 : length > 15 ? 15 : length;
    std::vector<uint8_t> block(data + 1, data + 1 + limit);
    const uint8_t* p = block.empty() ? nullptr : block.data();
    if (!p) {
        static const uint8_t none[1] = {0};
        p = none;  // no byte may be read from it: limit is 0
    }

    if (unbound) {
        memset(opmap_escape_index, 0, sizeof opmap_escape_index);
        memset(opmap_group_index, 0, sizeof opmap_group_index);
        memset(opmap_vex_index, 0, sizeof opmap_vex_index);
        memset(opmap_xop_index, 0, sizeof opmap_xop_index);
    }

    decoded_insn whole;
    int r = decode_whole_insn(&whole, p, length, mode);
    check_record(whole, r, p, limit);
    if (negative) check(r == -61, "a negative length decodes nothing");

    // The same decode twice gives the same record.
    decoded_insn again;
    int r2 = decode_whole_insn(&again, p, length, mode);
    check(r2 == r && again.total_len == whole.total_len && again.attr_word == whole.attr_word &&
              again.cursor == whole.cursor,
          "decoding is deterministic");

    // Single stages in an order picked by the input, then the length.
    decoded_insn staged;
    decode_setup(&staged, p, length, mode);
    bool failed = false;
    for (unsigned i = 0; i < 4; i++) {
        int s = stages[(order * 3 + i * 5) % 7](&staged);
        check(s == 0 || s == -61 || s == -22, "stage result");
        check(staged.cursor >= staged.buf_start && staged.cursor <= staged.buf_end, "stage cursor");
        failed = failed || s != 0;
    }
    if (!failed) {
        int s = decode_length(&staged);
        check(s == r, "stages in any order reach the whole decode's result");
        if (s == 0) check(staged.total_len == whole.total_len, "and its length");
    }

    // The queries on fresh records stay inside too.
    decoded_insn q;
    decode_setup(&q, p, length, mode);
    int rep = decode_has_rep(&q);
    check(rep == 0 || rep == 1, "has_rep answers 0 or 1");
    check(q.cursor <= q.buf_end, "has_rep cursor");
    decode_setup(&q, p, length, mode);
    int rip = decode_is_rip_relative(&q);
    check(rip == 0 || rip == 1, "rip_relative answers 0 or 1");
    if (mode == 0) check(rip == 0, "no RIP-relative operands in 32-bit code");

    if (unbound) decode_tables_bind();
    return 0;
}
