// The paging depth in force. The paging-depth switch writes these words
// before the image moves itself (only when 5-level paging is wanted); the
// page-table code and the placement choice read them afterwards.
#pragma once
#include "runtime/types.h"

namespace varnu {

extern uint32_t la57_active;        // non-zero under 5-level paging
extern uint32_t top_index_shift;    // index shift of the top-level table: 39, or 48
extern uint32_t pml4_entries_used;  // entries of one PML4 level below the top: 1, or 512

}  // namespace varnu
