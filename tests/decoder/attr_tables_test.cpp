/*
 * Tests the decoder's attribute tables: that binding fills the opcode-map index tables with
 * exactly the expected pointers, that every attribute word keeps the bit rules the decoder relies
 * on, and that chosen opcodes carry fixed words. The first test clears the index tables through
 * the test utility and then binds, so counts reflect one bind only. Later tests call
 * decode_tables_bind themselves before reading any index, so they do not depend on test order.
 */
#include "confidential/decoder/attr_tables.h"

#include <gtest/gtest.h>

#include <set>

#include "confidential/decoder/insn_decoder.h"
#include "decoder/decoder_test_util.h"

using namespace varnu;

namespace {

// Calls f on every attribute word: 256 one-byte entries, 256 per map table, then 8 rows per group
// table. The kind string's first letter ('o', 'm', 'g') is how callers tell the three sources
// apart, and t is the table index (0 for the one-byte table).
template <typename F>
void for_each_word(F f) {
    for (unsigned op = 0; op < 256; op++) f("onebyte", 0u, op, onebyte_attr_table[op]);
    for (unsigned t = 0; t < attr_map_table_count; t++)
        for (unsigned op = 0; op < 256; op++) f("map", t, op, attr_map_tables[t][op]);
    for (unsigned t = 0; t < attr_group_table_count; t++)
        for (unsigned r = 0; r < 8; r++) f("group", t, r, attr_group_tables[t][r]);
}

// Counts non-null pointers across the escape, group, VEX and XOP index tables; zero right after
// clearing.
unsigned count_cells() {
    unsigned n = 0;
    for (auto& row : opmap_escape_index)
        for (auto* p : row) n += p != nullptr;
    for (auto& row : opmap_group_index)
        for (auto* p : row) n += p != nullptr;
    for (auto& row : opmap_vex_index)
        for (auto* p : row) n += p != nullptr;
    for (auto* p : opmap_xop_index) n += p != nullptr;
    return n;
}

// The count from walking the tables must match attr_bind_cell_count, so that constant and the bind
// stay in step.
TEST(AttrTables, BindFillsTheSeventyEightCells) {
    test_util::clear_index_tables();
    EXPECT_EQ(count_cells(), 0u);
    decode_tables_bind();
    EXPECT_EQ(count_cells(), 78u);
    EXPECT_EQ(attr_bind_cell_count, 78u);

    // VEX/EVEX maps 1-3 are the 0F maps, in all four prefix forms.
    for (unsigned row = 1; row <= 3; row++)
        for (unsigned col = 0; col < 4; col++) {
            EXPECT_NE(opmap_escape_index[row][col], nullptr);
            EXPECT_EQ(opmap_vex_index[row][col], opmap_escape_index[row][col]);
        }
    // Row 0 stays empty in both the escape and VEX indexes.
    EXPECT_EQ(opmap_escape_index[0][0], nullptr);
    EXPECT_EQ(opmap_vex_index[0][0], nullptr);
    EXPECT_EQ(opmap_vex_index[7][1], nullptr);  // map 7 has no 66 form
    EXPECT_NE(opmap_vex_index[7][0], nullptr);
    EXPECT_EQ(opmap_group_index[1][0], nullptr);  // 80-83 share the opcode's word
    EXPECT_EQ(opmap_vex_index[1][0], attr_map_tables[attr_map_0f_none]);
    EXPECT_EQ(opmap_xop_index[0], attr_map_tables[attr_map_xop8]);
    EXPECT_EQ(opmap_xop_index[2], attr_map_tables[attr_map_xop10]);
    EXPECT_EQ(opmap_xop_index[3], nullptr);
    // VEX rows 8 to 31 are unused; map ids of 8 and above go to the XOP index instead.
    for (unsigned row = 8; row < 32; row++)
        for (unsigned col = 0; col < 4; col++) EXPECT_EQ(opmap_vex_index[row][col], nullptr);

    // Every cell names the table of its own row and column.
    for (unsigned t = 0; t < attr_map_table_count; t++) {
        const auto& info = attr_map_info[t];
        if (info.id <= 3) { EXPECT_EQ(opmap_escape_index[info.id][info.variant], attr_map_tables[t]); }
        if (info.id <= 7) { EXPECT_EQ(opmap_vex_index[info.id][info.variant], attr_map_tables[t]); }
        if (info.id >= 8) { EXPECT_EQ(opmap_xop_index[info.id - 8], attr_map_tables[t]); }
    }
    for (unsigned t = 0; t < attr_group_table_count; t++) {
        const auto& info = attr_group_info[t];
        EXPECT_EQ(opmap_group_index[info.id][info.variant], attr_group_tables[t]) << "group " << int(info.id);
    }

    // Binding again is harmless.
    const uint32_t* before = opmap_group_index[26][1];
    decode_tables_bind();
    EXPECT_EQ(count_cells(), 78u);
    EXPECT_EQ(opmap_group_index[26][1], before);
}

TEST(AttrTables, TableCountsAndGroupsWithoutTables) {
    EXPECT_EQ(attr_map_table_count, 30u);
    EXPECT_EQ(attr_group_table_count, 36u);
    std::set<unsigned> with_table;
    // The 36 group tables cover only 23 distinct group ids, because several tables share an id
    // with different variants.
    for (unsigned t = 0; t < attr_group_table_count; t++) with_table.insert(attr_group_info[t].id);
    EXPECT_EQ(with_table.size(), 23u);
    for (unsigned g : {1, 2, 3, 12, 19, 20, 22, 23}) EXPECT_EQ(with_table.count(g), 0u) << g;
    // Group 26 shares group 25's words.
    decode_tables_bind();
    for (unsigned v = 0; v < 2; v++)
        for (unsigned r = 0; r < 8; r++) EXPECT_EQ(opmap_group_index[26][v][r], opmap_group_index[25][v][r]);
}

TEST(AttrTables, WordInvariants) {
    for_each_word([](const char* kind, unsigned t, unsigned i, uint32_t w) {
        SCOPED_TRACE(testing::Message() << kind << " " << t << " [" << std::hex << i << "] = " << w);
        EXPECT_EQ(w & attr_reserved_bits, 0u);
        EXPECT_NE(attr_imm_kind_of(w), unsigned(imm_64));
        // The one-byte table is the only place where prefix classes, the extra imm8 and moffset
        // may be set.
        bool onebyte = kind[0] == 'o';
        if (!onebyte) {
            EXPECT_EQ(attr_prefix_class_of(w), 0u);
            EXPECT_EQ(w & (attr_imm8_extra | attr_moffset), 0u);
        }
        if (kind[0] == 'g') { EXPECT_EQ(w & (attr_group | attr_escape), 0u); }
        // attr_pp66_osize16 is allowed only in tables whose map id is 4.
        bool evex4 = kind[0] == 'm' && attr_map_info[t].id == 4;
        if (!evex4) { EXPECT_EQ(w & attr_pp66_osize16, 0u); }
        // A group needs the ModRM byte whose reg field selects the member.
        if (attr_group_of(w)) { EXPECT_NE(w & attr_modrm, 0u); }
    });
    // Escapes exist only where the decoder follows them: 0F in the one-byte
    // map, 38 and 3A in the 0F map.
    for (unsigned op = 0; op < 256; op++)
        EXPECT_EQ(attr_escape_of(onebyte_attr_table[op]), op == 0x0f ? 1u : 0u) << op;
    // In the no-prefix 0F map, 38 must give escape 2 and 3A escape 3. Every other entry, including
    // 38 and 3A in the 66, F3 and F2 forms of 0F, must give 0.
    for (unsigned t = 0; t < attr_map_table_count; t++)
        for (unsigned op = 0; op < 256; op++) {
            unsigned want = t == attr_map_0f_none && op == 0x38 ? 2 : t == attr_map_0f_none && op == 0x3a ? 3 : 0;
            EXPECT_EQ(attr_escape_of(attr_map_tables[t][op]), want) << t << " " << op;
        }
}

// Exact words at fixed opcodes, so any change to the bit layout or to one of these entries shows
// up here.
TEST(AttrTables, KnownWords) {
    struct {
        const uint32_t* table;
        unsigned op;
        uint32_t word;
    } words[] = {
        {onebyte_attr_table, 0x8f, 0x18111},
        {attr_map_tables[attr_map_0f_none], 0x80, 0x816000},
        {onebyte_attr_table, 0xf7, 0x8380},
        {onebyte_attr_table, 0xc3, 0},           // RET has no F
        {onebyte_attr_table, 0xd5, 0x1010},      // REX2 class and AAD's imm8, no !64
        {onebyte_attr_table, 0x68, 0x6000},      // I6 without F
        {onebyte_attr_table, 0xe8, 0x816000},    // I6 F N2
        {onebyte_attr_table, 0xe9, 0x816000},
        {onebyte_attr_table, 0xc8, 0x22000},     // ENTER: imm16 and the extra imm8
        {onebyte_attr_table, 0xa1, 0x840000},    // moffset
        {onebyte_attr_table, 0x62, 0x800f},      // EVEX class, BOUND's ModRM
        {onebyte_attr_table, 0x82, 0x4009080},
        {attr_map_tables[attr_map_0f_none], 0xa2, 0},  // CPUID, no ModRM
        {attr_map_tables[attr_map_0f_none], 0x31, 0x800000},  // RDTSC, N2 only
        {attr_map_tables[attr_map_0f_none], 0x38, 0x40},
        {attr_map_tables[attr_map_0f_none], 0x3a, 0x60},
        {attr_map_tables[attr_map_0f_66], 0x78, 0x508000},  // EVEX only
        {attr_map_tables[attr_map_0f_f2], 0xf0, 0x108000},
        {attr_map_tables[attr_map_vex7_f3], 0xf8, 0x10b000},
        {attr_map_tables[attr_map_evex4_none], 0x81, 0x250e080},
        {attr_map_tables[attr_map_xop10], 0x12, 0x108f80},
    };
    // Prints the opcode in hex when a word does not match.
    for (auto& w : words) EXPECT_EQ(w.table[w.op], w.word) << std::hex << w.op;

    // One-byte opcodes whose attribute word must be entirely zero.
    const unsigned zero[] = {0x6c, 0x6d, 0x6e, 0x6f, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
                             0x9b, 0x9e, 0x9f, 0xc3, 0xcb, 0xcc, 0xcf, 0xd6, 0xd7, 0xf1, 0xf4, 0xf5, 0xf8, 0xf9,
                             0xfa, 0xfb, 0xfc, 0xfd};
    for (unsigned op : zero) EXPECT_EQ(onebyte_attr_table[op], 0u) << std::hex << op;
    // Immediate kinds across opcode ranges: E4 to E7 must report 1, EC to EF 0, and B8 to BF 7.
    for (unsigned op = 0xe4; op <= 0xe7; op++) EXPECT_EQ(attr_imm_kind_of(onebyte_attr_table[op]), 1u);
    for (unsigned op = 0xec; op <= 0xef; op++) EXPECT_EQ(attr_imm_kind_of(onebyte_attr_table[op]), 0u);
    for (unsigned op = 0xb8; op <= 0xbf; op++) EXPECT_EQ(attr_imm_kind_of(onebyte_attr_table[op]), 7u);
    // Expected prefix class for each one-byte prefix opcode. 40 and 4F both give 12, checking both
    // ends of that range.
    const unsigned classes[][2] = {{0x66, 1},  {0xf3, 2},  {0xf2, 3},  {0xf0, 4},  {0x2e, 5},  {0x3e, 6},
                                   {0x26, 7},  {0x64, 8},  {0x65, 9},  {0x36, 10}, {0x67, 11}, {0x40, 12},
                                   {0x4f, 12}, {0xc5, 13}, {0xc4, 14}, {0x62, 15}, {0xd5, 16}, {0x8f, 17}};
    for (auto& c : classes) EXPECT_EQ(attr_prefix_class_of(onebyte_attr_table[c[0]]), c[1]) << std::hex << c[0];
}

}  // namespace
