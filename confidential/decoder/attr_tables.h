// Attribute tables of the x86 opcode maps. The words themselves are
// generated at build time from attr_tables.txt; this header names them and
// the binding of the decoder's index tables.
#pragma once
#include "runtime/types.h"

#include "decoder/attr_tables_data.h"  // generated: table counts and map numbers

namespace varnu {

// The one-byte map, read directly by the decoder (no index).
extern const uint32_t onebyte_attr_table[256];

// 256-word opcode maps and 8-word group tables, numbered by the generator.
extern const uint32_t attr_map_tables[attr_map_table_count][256];
extern const uint32_t attr_group_tables[attr_group_table_count][8];

// Which map (index row: 1-3 the 0F maps, 4-7 VEX/EVEX maps, 8-10 XOP maps)
// or group id, and which prefix form (prefix_id numbering), each table is.
struct attr_table_info {
    uint8_t id;
    uint8_t variant;
};
extern const attr_table_info attr_map_info[attr_map_table_count];
extern const attr_table_info attr_group_info[attr_group_table_count];

// One cell of an index table and the table it receives. Cells carry table
// numbers only: the image relocates nothing of itself, so no address may be
// fixed at link time; decode_tables_bind takes the addresses where the image
// runs.
enum attr_bind_index : uint8_t {
    attr_bind_escape,  // opmap_escape_index[row][col]
    attr_bind_vex,     // opmap_vex_index[row][col]
    attr_bind_xop,     // opmap_xop_index[row]
    attr_bind_group,   // opmap_group_index[row][col]
};
struct attr_bind_cell {
    attr_bind_index index;
    uint8_t row;
    uint8_t col;
    uint8_t table;  // into attr_group_tables for group cells, else attr_map_tables
};
extern const attr_bind_cell attr_bind_cells[attr_bind_cell_count];

// Puts the run-time addresses of the tables into the decoder's index tables.
// Idempotent; must run after the image has moved and before the first decode
// that needs more than the one-byte map.
void decode_tables_bind();

}  // namespace varnu
