#include "confidential/decoder/insn_decoder.h"

#include "confidential/decoder/attr_tables.h"
#include "runtime/strlib.h"

namespace varnu {

const uint32_t* opmap_escape_index[4][4];
const uint32_t* opmap_group_index[32][4];
const uint32_t* opmap_vex_index[32][4];
const uint32_t* opmap_xop_index[24];

const uint8_t emulate_prefix_sigs[2][5] = {
    {0x0f, 0x0b, 'x', 'e', 'n'},
    {0x0f, 0x0b, 'w', 'y', 'b'},
};

namespace {

// True when n more bytes lie before buf_end. Compares lengths, never forms a
// pointer past the buffer.
bool bytes_left(const decoded_insn* d, unsigned n) {
    return static_cast<size_t>(d->buf_end - d->cursor) >= n;
}

// Reads an n-byte little-endian part at the cursor (n = 1, 2 or 4); 1- and
// 2-byte values are sign-extended when asked.
int take_part(decoded_insn* d, decode_part* part, unsigned n, bool sign_extend) {
    if (!bytes_left(d, n)) return decode_err_no_data;
    uint32_t v = 0;
    for (unsigned i = 0; i < n; i++) v |= static_cast<uint32_t>(d->cursor[i]) << (8 * i);
    if (sign_extend && n == 1) v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v)));
    if (sign_extend && n == 2) v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
    part->value = v;
    part->count = static_cast<uint8_t>(n);
    d->cursor += n;
    return 0;
}

// Eight bytes split over two parts: low half, then high half.
int take_split64(decoded_insn* d) {
    int r = take_part(d, &d->imm_a, 4, false);
    if (r) return r;
    return take_part(d, &d->imm_b, 4, false);
}

unsigned prefix_class_of_byte(uint8_t b) { return attr_prefix_class_of(onebyte_attr_table[b]); }

// The prefix_id that selects variant tables: that of the last legacy prefix
// consumed, which the prefix stage keeps in byte 3.
unsigned last_prefix_id(const decoded_insn* d) { return opmap_prefix_variant(d->legacy_pfx.bytes[3]); }

bool emulate_sig_at_cursor(const decoded_insn* d, const uint8_t* sig) {
    for (unsigned i = 0; i < 5; i++) {
        if (!bytes_left(d, i + 1) || d->cursor[i] != sig[i]) return false;
    }
    return true;
}

}  // namespace

void decode_setup(decoded_insn* insn, const uint8_t* bytes, int32_t length, int long_mode) {
    memset(insn, 0, sizeof *insn);
    // A negative length would put the end of the buffer before its start.
    if (length < 0) length = 0;
    if (length > decode_max_len) length = decode_max_len;
    insn->buf_start = bytes;
    insn->cursor = bytes;
    insn->buf_end = bytes + length;
    insn->long_mode = long_mode ? 1 : 0;
    insn->operand_size = 4;
    insn->address_size = long_mode ? 8 : 4;
}

int decode_prefixes(decoded_insn* d) {
    if (d->legacy_pfx.have) return 0;

    // A forced-emulation signature is skipped and counted in the length;
    // only one, and only at the start of the buffer.
    for (const auto& sig : emulate_prefix_sigs) {
        if (d->cursor == d->buf_start && emulate_sig_at_cursor(d, sig)) {
            d->emulate_pfx_len = 5;
            d->cursor += 5;
            break;
        }
    }
    if (!bytes_left(d, 1)) return decode_err_no_data;

    // Legacy prefixes. Repeats are consumed but stored and applied once; a
    // fifth distinct prefix ends the scan and is left for the opcode stage.
    uint8_t* stored = d->legacy_pfx.bytes;
    unsigned nstored = 0;
    uint8_t last = 0;
    for (;;) {
        uint8_t b = *d->cursor;
        unsigned cls = prefix_class_of_byte(b);
        if (cls < 1 || cls > pfx_class_last_legacy) break;
        bool seen = false;
        for (unsigned i = 0; i < nstored; i++) seen = seen || stored[i] == b;
        if (!seen) {
            if (nstored == 4) break;
            stored[nstored++] = b;
            if (b == 0x66) d->operand_size = 2;
            if (b == 0x67) d->address_size = d->long_mode ? 4 : 2;
        }
        last = b;
        d->legacy_pfx.count++;
        d->cursor++;
        if (!bytes_left(d, 1)) return decode_err_no_data;
    }

    // Byte 3 holds the last prefix consumed: it alone selects variant tables,
    // so a 66 after an F3 wins. Swapping keeps every distinct byte recorded.
    if (d->legacy_pfx.count) {
        if (stored[3] == 0) {
            stored[3] = last;
        } else if (stored[3] != last) {
            for (unsigned i = 0; i < 3; i++) {
                if (stored[i] == last) {
                    stored[i] = stored[3];
                    break;
                }
            }
            stored[3] = last;
        }
    }

    if (d->long_mode) {
        if (!bytes_left(d, 1)) return decode_err_no_data;
        uint8_t b = *d->cursor;
        unsigned cls = prefix_class_of_byte(b);
        if (cls == pfx_class_rex) {
            // A REX ends the prefixes: nothing after it is taken as a prefix.
            d->rex_pfx.value = b;
            d->rex_pfx.count = 1;
            if (b & 0x08) d->operand_size = 8;
            d->cursor++;
            if (!bytes_left(d, 1)) return decode_err_no_data;
            goto done;
        }
        if (cls == pfx_class_rex2) {
            d->rex_pfx.bytes[0] = b;
            if (!bytes_left(d, 2)) return decode_err_no_data;
            d->rex_pfx.bytes[1] = d->cursor[1];
            d->rex_pfx.count = 2;
            d->cursor += 2;
            if (d->rex_pfx.bytes[1] & 0x08) d->operand_size = 8;
            goto done;
        }
    }

    {
        uint8_t b = *d->cursor;
        unsigned cls = prefix_class_of_byte(b);
        uint8_t* v = d->vex_pfx.bytes;
        if (cls == pfx_class_vex2 || cls == pfx_class_vex3 || cls == pfx_class_evex) {
            if (!bytes_left(d, 2)) return decode_err_no_data;
            uint8_t next = d->cursor[1];
            // In 32-bit code C5, C4 and 62 with a memory ModRM are LDS, LES
            // and BOUND.
            if (!d->long_mode && (next & 0xc0) != 0xc0) goto done;
            v[0] = b;
            v[1] = next;
            if (cls == pfx_class_vex2) {
                v[2] = next & 0x7f;
                d->vex_pfx.count = 2;
                d->cursor += 2;
            } else if (cls == pfx_class_vex3) {
                if (!bytes_left(d, 3)) return decode_err_no_data;
                v[2] = d->cursor[2];
                d->vex_pfx.count = 3;
                d->cursor += 3;
                if (d->long_mode && (v[2] & 0x80)) d->operand_size = 8;
            } else {
                if (!bytes_left(d, 4)) return decode_err_no_data;
                v[2] = d->cursor[2];
                v[3] = d->cursor[3];
                d->vex_pfx.count = 4;
                d->cursor += 4;
                if (d->long_mode && (v[2] & 0x80)) d->operand_size = 8;
            }
        } else if (cls == pfx_class_xop) {
            if (!bytes_left(d, 2)) return decode_err_no_data;
            uint8_t next = d->cursor[1];
            // ModRM.reg 0 is POP r/m; in 32-bit code so is a memory ModRM.
            if ((next & 0x38) == 0) goto done;
            if (!d->long_mode && (next & 0xc0) != 0xc0) goto done;
            v[0] = b;
            v[1] = next;
            if (!bytes_left(d, 3)) return decode_err_no_data;
            v[2] = d->cursor[2];
            d->vex_pfx.count = 3;
            d->cursor += 3;
            if (d->long_mode && (v[2] & 0x80)) d->operand_size = 8;
        }
    }

done:
    d->legacy_pfx.have = 1;
    d->rex_pfx.have = 1;
    d->vex_pfx.have = 1;
    return 0;
}

int decode_opcode(decoded_insn* d) {
    if (d->op_bytes.have) return 0;
    int r = decode_prefixes(d);
    if (r) return r;
    if (!bytes_left(d, 1)) return decode_err_no_data;
    uint8_t op = *d->cursor++;
    d->op_bytes.bytes[0] = op;
    d->op_bytes.count = 1;

    const uint8_t* v = d->vex_pfx.bytes;
    if (d->vex_pfx.value) {
        // Under VEX, EVEX and XOP the map comes from the prefix: no escape
        // byte is followed.
        if (prefix_class_of_byte(v[0]) == pfx_class_xop) {
            uint32_t w = opmap_lookup_xop(op, v[1] & 0x1f);
            if (!(w & attr_vex_ok)) {
                d->attr_word = 0;
                return decode_err_invalid;
            }
            d->attr_word = w;
        } else {
            bool evex = d->vex_pfx.count == 4;
            unsigned map, pp;
            bool w_bit;
            if (d->vex_pfx.count == 2) {
                map = 1;
                pp = v[1] & 3;
                w_bit = false;
            } else {
                map = evex ? (v[1] & 7) : (v[1] & 0x1f);
                pp = v[2] & 3;
                w_bit = (v[2] & 0x80) != 0;
            }
            uint32_t w = opmap_lookup_vex(op, map, pp);
            d->attr_word = w;
            if ((w & attr_pp66_osize16) && pp == 1 && !w_bit) d->operand_size = 2;
            if ((w & attr_evex_only) && !evex) {
                d->attr_word = 0;
                return decode_err_invalid;
            }
            if (!(w & attr_vex_ok) && !attr_group_of(w)) {
                d->attr_word = 0;
                return decode_err_invalid;
            }
        }
    } else if (d->rex_pfx.count == 2) {
        // REX2 selects the one-byte or the 0F map by its M0 bit.
        if (d->rex_pfx.bytes[1] & 0x80)
            d->attr_word = opmap_lookup_escape(op, last_prefix_id(d), 1u << attr_escape_shift);
        else
            d->attr_word = onebyte_attr_table[op];
    } else {
        uint32_t w = onebyte_attr_table[op];
        d->attr_word = w;
        if (d->long_mode && (w & attr_invalid64)) {
            // Not an error: the caller sees the one byte and decides.
            d->attr_word = attr_invalid64;
            d->op_bytes.have = 1;
            return 0;
        }
        // 0F leads to the 0F map, whose 38 and 3A lead further. The tables
        // escape at most twice; the bound keeps op_bytes within its 4 bytes
        // whatever a table holds.
        while (attr_escape_of(w) && d->op_bytes.count < 3) {
            if (!bytes_left(d, 1)) return decode_err_no_data;
            uint8_t next = *d->cursor++;
            d->op_bytes.bytes[d->op_bytes.count++] = next;
            w = opmap_lookup_escape(next, last_prefix_id(d), w);
            d->attr_word = w;
        }
        if (w & (attr_vex_only | attr_evex_only)) {
            d->attr_word = 0;
            return decode_err_invalid;
        }
    }
    d->op_bytes.have = 1;
    return 0;
}

int decode_modrm(decoded_insn* d) {
    if (d->modrm_byte.have) return 0;
    int r = decode_opcode(d);
    if (r) return r;
    if (d->attr_word & attr_modrm) {
        if (!bytes_left(d, 1)) return decode_err_no_data;
        uint8_t modrm = *d->cursor++;
        d->modrm_byte.value = modrm;
        d->modrm_byte.count = 1;
        if (attr_group_of(d->attr_word)) {
            bool vex = d->vex_pfx.value != 0;
            unsigned id;
            if (vex)
                id = d->vex_pfx.count == 2 ? (d->vex_pfx.bytes[1] & 3) : (d->vex_pfx.bytes[2] & 3);
            else
                id = last_prefix_id(d);
            d->attr_word = opmap_lookup_group(modrm, id, d->attr_word);
            if (vex && !(d->attr_word & attr_vex_ok)) {
                d->attr_word = 0;
                return decode_err_invalid;
            }
        }
    }
    // After the group lookup: a group member may bring the 64-bit default.
    if (d->long_mode && (d->attr_word & attr_force64)) d->operand_size = 8;
    d->modrm_byte.have = 1;
    return 0;
}

int decode_sib(decoded_insn* d) {
    if (d->sib_byte.have) return 0;
    int r = decode_modrm(d);
    if (r) return r;
    if (d->modrm_byte.count && d->address_size != 2) {
        uint8_t modrm = d->modrm_byte.bytes[0];
        if ((modrm >> 6) != 3 && (modrm & 7) == 4) {
            r = take_part(d, &d->sib_byte, 1, false);
            if (r) return r;
        }
    }
    d->sib_byte.have = 1;
    return 0;
}

int decode_displacement(decoded_insn* d) {
    if (d->disp.have) return 0;
    int r = decode_sib(d);
    if (r) return r;
    if (d->modrm_byte.count) {
        uint8_t modrm = d->modrm_byte.bytes[0];
        unsigned mod = modrm >> 6, rm = modrm & 7;
        unsigned n = 0;
        if (mod == 1) {
            n = 1;
        } else if (mod == 3) {
            n = 0;
        } else if (d->address_size == 2) {
            if (mod == 2 || (mod == 0 && rm == 6)) n = 2;
        } else if (mod == 2 || (mod == 0 && rm == 5) ||
                   (mod == 0 && d->sib_byte.count && (d->sib_byte.bytes[0] & 7) == 5)) {
            n = 4;
        }
        if (n) {
            r = take_part(d, &d->disp, n, true);
            if (r) return r;
        }
    }
    d->disp.have = 1;
    return 0;
}

int decode_immediates(decoded_insn* d) {
    if (d->imm_a.have) return 0;
    int r = decode_displacement(d);
    if (r) return r;
    uint32_t w = d->attr_word;
    if (w & attr_moffset) {
        if (d->address_size == 2)
            r = take_part(d, &d->imm_a, 2, true);
        else if (d->address_size == 4)
            r = take_part(d, &d->imm_a, 4, false);
        else
            r = take_split64(d);
        if (r) return r;
    } else {
        unsigned kind = attr_imm_kind_of(w);
        unsigned osize = d->operand_size;
        switch (kind) {
        case imm_none:
            break;
        case imm_8:
            r = take_part(d, &d->imm_a, 1, true);
            break;
        case imm_16:
            r = take_part(d, &d->imm_a, 2, true);
            break;
        case imm_32:
            r = take_part(d, &d->imm_a, 4, false);
            break;
        case imm_64:
            r = take_split64(d);
            break;
        case imm_far_ptr:
            if (osize == 2)
                r = take_part(d, &d->imm_a, 2, true);
            else if (osize == 4)
                r = take_part(d, &d->imm_a, 4, false);
            else
                r = decode_err_no_data;  // no far pointer of 8-byte operand size
            if (!r) r = take_part(d, &d->imm_b, 2, false);
            break;
        case imm_16_32:
            r = osize == 2 ? take_part(d, &d->imm_a, 2, true) : take_part(d, &d->imm_a, 4, false);
            break;
        case imm_16_32_64:
            if (osize == 2)
                r = take_part(d, &d->imm_a, 2, true);
            else if (osize == 4)
                r = take_part(d, &d->imm_a, 4, false);
            else
                r = take_split64(d);
            break;
        }
        if (r) return r;
        if (kind != imm_none && (w & attr_imm8_extra)) {
            r = take_part(d, &d->imm_b, 1, true);
            if (r) return r;
        }
    }
    d->imm_a.have = 1;
    return 0;
}

int decode_length(decoded_insn* d) {
    if (d->total_len) return 0;
    int r = decode_immediates(d);
    if (r) return r;
    d->total_len = static_cast<uint8_t>(d->cursor - d->buf_start);
    return 0;
}

int decode_whole_insn(decoded_insn* d, const uint8_t* bytes, int32_t length, int mode) {
    decode_setup(d, bytes, length, (mode == 1 || mode == 2) ? 1 : 0);
    int r = decode_length(d);
    if (r) return r;
    if (d->op_bytes.have && d->modrm_byte.have && d->sib_byte.have && d->disp.have && d->imm_a.have)
        return 0;
    return decode_err_invalid;
}

int decode_has_rep(decoded_insn* d) {
    (void)decode_prefixes(d);
    for (uint8_t b : d->legacy_pfx.bytes) {
        if (b == 0) return 0;
        if (b == 0xf2 || b == 0xf3) return 1;
    }
    return 0;
}

int decode_is_rip_relative(decoded_insn* d) {
    if (!d->long_mode) return 0;
    if (decode_modrm(d)) return 0;
    if (!d->modrm_byte.count) return 0;
    return (d->modrm_byte.bytes[0] & 0xc7) == 5 ? 1 : 0;
}

uint32_t opmap_lookup_onebyte(uint8_t opcode) { return onebyte_attr_table[opcode]; }

unsigned opmap_prefix_variant(uint8_t byte) {
    unsigned cls = prefix_class_of_byte(byte);
    return cls <= pfx_class_f2 ? cls : 0;
}

// prefix_id beyond 3 names no variant table: the callers' ids come from two
// bits, and an outside id is treated as a table that is absent.

uint32_t opmap_lookup_escape(uint8_t opcode, unsigned prefix_id, uint32_t word) {
    unsigned e = attr_escape_of(word);
    const uint32_t* t = opmap_escape_index[e][0];
    if (!t) return 0;
    uint32_t w = t[opcode];
    if ((w & attr_prefix_variants) && prefix_id != 0) {
        const uint32_t* v = prefix_id < 4 ? opmap_escape_index[e][prefix_id] : nullptr;
        return v ? v[opcode] : 0;
    }
    return w;
}

uint32_t opmap_lookup_group(uint8_t modrm, unsigned prefix_id, uint32_t word) {
    unsigned g = attr_group_of(word);
    uint32_t base = word & ~attr_group;
    const uint32_t* t = opmap_group_index[g][0];
    if (!t) return base;  // the whole group shares the opcode's attributes
    unsigned reg = (modrm >> 3) & 7;
    uint32_t w = t[reg];
    if ((w & attr_prefix_variants) && prefix_id != 0) {
        const uint32_t* v = prefix_id < 4 ? opmap_group_index[g][prefix_id] : nullptr;
        return v ? (base | v[reg]) : base;
    }
    return base | w;
}

uint32_t opmap_lookup_vex(uint8_t opcode, unsigned map, unsigned pp) {
    if (map > 31 || pp > 3) return 0;
    const uint32_t* t = opmap_vex_index[map][0];
    if (!t) return 0;
    uint32_t w = t[opcode];
    // A non-zero pp always picks its own table here, variant bit or not.
    if (attr_group_of(w) || pp == 0) return w;
    const uint32_t* v = opmap_vex_index[map][pp];
    return v ? v[opcode] : 0;
}

uint32_t opmap_lookup_xop(uint8_t opcode, unsigned map) {
    if (map < 8 || map - 8 > 23) return 0;
    const uint32_t* t = opmap_xop_index[map - 8];
    return t ? t[opcode] : 0;
}

}  // namespace varnu
