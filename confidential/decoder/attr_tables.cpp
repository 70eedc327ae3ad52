/*
 * Copies the run-time addresses of the generated attribute tables into the decoder's index tables,
 * one generated cell at a time; rerunning writes the same values.
 */
#include "confidential/decoder/attr_tables.h"

#include "confidential/decoder/insn_decoder.h"

namespace varnu {

void decode_tables_bind() {
    for (unsigned i = 0; i < attr_bind_cell_count; i++) {
        const attr_bind_cell& cell = attr_bind_cells[i];
        switch (cell.index) {
        case attr_bind_escape:
            opmap_escape_index[cell.row][cell.col] = attr_map_tables[cell.table];
            break;
        case attr_bind_vex:
            opmap_vex_index[cell.row][cell.col] = attr_map_tables[cell.table];
            break;
        case attr_bind_xop:
            // The XOP index has one dimension, so col is unused here.
            opmap_xop_index[cell.row] = attr_map_tables[cell.table];
            break;
        case attr_bind_group:
            // Group cells number 8-word group tables, not 256-word maps.
            opmap_group_index[cell.row][cell.col] = attr_group_tables[cell.table];
            break;
        }
    }
}

}  // namespace varnu
