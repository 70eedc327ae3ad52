// Table-driven decoder of one x86 instruction of 32-bit or 64-bit code.
//
// It finds the layout of at most 15 bytes: prefixes, opcode bytes, ModRM,
// SIB, displacement, immediates, operand and address size and length. It
// checks no operands and executes nothing. The #VC handler uses it to step
// over the instructions it emulates, so it runs inside an exception handler:
// no allocation, no locking, nothing called but memset and its own lookups,
// and no byte read at or beyond the end of the caller's buffer.
//
// Decoding runs in stages (prefixes, opcode, ModRM, SIB, displacement,
// immediates, length). Each stage runs the ones before it first and runs at
// most once per record, so a caller can stop early or ask for a later stage
// at any time. Stages return 0, -61 (the instruction does not end within the
// buffer) or -22 (not a valid instruction as decoded).
#pragma once
#include "runtime/types.h"

namespace varnu {

constexpr int decode_err_no_data = -61;
constexpr int decode_err_invalid = -22;
constexpr int decode_max_len = 15;

// Bits of an attribute word.
constexpr uint32_t attr_prefix_class = 0x1f;          // 1-11 legacy, 12 REX, 13-17 C5 C4 62 D5 8F
constexpr uint32_t attr_escape = 0x3u << 5;           // 1 0F map, 2 0F 38 map, 3 0F 3A map
constexpr uint32_t attr_group = 0x1fu << 7;           // group id: meaning depends on ModRM.reg
constexpr uint32_t attr_imm_kind = 0x7u << 12;        // immediate kind, below
constexpr uint32_t attr_modrm = 1u << 15;             // a ModRM byte follows
constexpr uint32_t attr_force64 = 1u << 16;           // 64-bit default operand size
constexpr uint32_t attr_imm8_extra = 1u << 17;        // one more imm8 (ENTER)
constexpr uint32_t attr_moffset = 1u << 18;           // address-size memory offset (A0-A3)
constexpr uint32_t attr_prefix_variants = 1u << 19;   // 66/F3/F2 choose another table
constexpr uint32_t attr_vex_ok = 1u << 20;            // valid under VEX, EVEX or XOP
constexpr uint32_t attr_vex_only = 1u << 21;          // exists only under VEX
constexpr uint32_t attr_evex_only = 1u << 22;         // exists only under EVEX
constexpr uint32_t attr_no_rex2 = 1u << 23;           // carried, never tested
constexpr uint32_t attr_pp66_osize16 = 1u << 25;      // pp=66 with W clear: 16-bit operand
constexpr uint32_t attr_invalid64 = 1u << 26;         // not in 64-bit code
constexpr uint32_t attr_reserved_bits = (1u << 24) | 0xf8000000u;

constexpr unsigned attr_escape_shift = 5;
constexpr unsigned attr_group_shift = 7;
constexpr unsigned attr_imm_kind_shift = 12;

// Prefix classes of the one-byte map.
enum : uint8_t {
    pfx_class_66 = 1,
    pfx_class_f3 = 2,
    pfx_class_f2 = 3,
    pfx_class_last_legacy = 11,
    pfx_class_rex = 12,
    pfx_class_vex2 = 13,
    pfx_class_vex3 = 14,
    pfx_class_evex = 15,
    pfx_class_rex2 = 16,
    pfx_class_xop = 17,
};

// Immediate kinds.
enum : uint8_t {
    imm_none = 0,
    imm_8 = 1,
    imm_16 = 2,
    imm_32 = 3,
    imm_64 = 4,
    imm_far_ptr = 5,   // offset of the operand size (2 or 4), then a selector
    imm_16_32 = 6,     // 2 bytes at operand size 2, else 4
    imm_16_32_64 = 7,  // the operand size
};

// One decoded part of an instruction.
struct decode_part {
    union {
        uint32_t value;
        uint8_t bytes[4];  // bytes[0] is the least significant
    };
    uint8_t have;   // the owning stage has run (the part may still be absent)
    uint8_t count;  // bytes the part occupies; 0 = absent
};

// One instruction. Zero-filled by the set-up, filled stage by stage.
struct decoded_insn {
    // Distinct legacy prefixes in order of first appearance, except that
    // bytes[3] always ends up holding the last prefix consumed (the one whose
    // prefix_id selects variant tables); count includes repeats.
    decode_part legacy_pfx;
    decode_part rex_pfx;      // REX: the byte, count 1; REX2: D5 and its payload, count 2
    decode_part vex_pfx;      // C5/C4/62/8F and the following bytes; count 2, 3 or 4
    decode_part op_bytes;     // opcode bytes, escapes included; count 1-3
    decode_part modrm_byte;
    decode_part sib_byte;
    decode_part disp;         // sign-extended to 32 bits
    decode_part imm_a;        // first immediate, memory offset or far offset
    decode_part imm_b;        // high half of a 64-bit value, far selector or extra imm8
    uint32_t emulate_pfx_len; // 5 after a forced-emulation signature, else 0
    uint32_t attr_word;
    uint8_t operand_size;     // 2, 4 or 8
    uint8_t address_size;     // 2, 4 or 8
    uint8_t total_len;        // 0 until the length stage has run
    uint8_t long_mode;        // 1 for 64-bit code
    const uint8_t* buf_start;
    const uint8_t* buf_end;   // never read at or beyond; at most buf_start + 15
    const uint8_t* cursor;    // buf_start <= cursor <= buf_end
};

// Index tables, empty (null) until decode_tables_bind fills them. Each cell
// points at a 256-word opcode map or an 8-word group table.
extern const uint32_t* opmap_escape_index[4][4];  // [escape id][prefix_id]
extern const uint32_t* opmap_group_index[32][4];  // [group id][prefix_id]
extern const uint32_t* opmap_vex_index[32][4];    // [VEX/EVEX map][pp]
extern const uint32_t* opmap_xop_index[24];       // [XOP map - 8]

// The two forced-emulation signatures (0F 0B and three letters) that a
// hypervisor may place in front of an instruction.
extern const uint8_t emulate_prefix_sigs[2][5];

// A negative length is taken as 0, a length above 15 as 15.
void decode_setup(decoded_insn* insn, const uint8_t* bytes, int32_t length, int long_mode);
int decode_prefixes(decoded_insn* insn);
int decode_opcode(decoded_insn* insn);
int decode_modrm(decoded_insn* insn);
int decode_sib(decoded_insn* insn);
int decode_displacement(decoded_insn* insn);
int decode_immediates(decoded_insn* insn);
int decode_length(decoded_insn* insn);
// Mode 1 or 2: 64-bit code; anything else: 32-bit code.
int decode_whole_insn(decoded_insn* insn, const uint8_t* bytes, int32_t length, int mode);
int decode_has_rep(decoded_insn* insn);
int decode_is_rip_relative(decoded_insn* insn);

uint32_t opmap_lookup_onebyte(uint8_t opcode);
unsigned opmap_prefix_variant(uint8_t byte);
uint32_t opmap_lookup_escape(uint8_t opcode, unsigned prefix_id, uint32_t word);
uint32_t opmap_lookup_group(uint8_t modrm, unsigned prefix_id, uint32_t word);
uint32_t opmap_lookup_vex(uint8_t opcode, unsigned map, unsigned pp);
uint32_t opmap_lookup_xop(uint8_t opcode, unsigned map);

// Fields of an attribute word.
inline unsigned attr_prefix_class_of(uint32_t w) { return w & attr_prefix_class; }
inline unsigned attr_escape_of(uint32_t w) { return (w & attr_escape) >> attr_escape_shift; }
inline unsigned attr_group_of(uint32_t w) { return (w & attr_group) >> attr_group_shift; }
inline unsigned attr_imm_kind_of(uint32_t w) { return (w & attr_imm_kind) >> attr_imm_kind_shift; }

}  // namespace varnu
