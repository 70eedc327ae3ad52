// Helpers shared by the decoder tests.
#pragma once
#include <cstring>

#include "confidential/decoder/insn_decoder.h"

namespace test_util {

// Back to the state before decode_tables_bind: every index cell null.
inline void clear_index_tables() {
    memset(varnu::opmap_escape_index, 0, sizeof varnu::opmap_escape_index);
    memset(varnu::opmap_group_index, 0, sizeof varnu::opmap_group_index);
    memset(varnu::opmap_vex_index, 0, sizeof varnu::opmap_vex_index);
    memset(varnu::opmap_xop_index, 0, sizeof varnu::opmap_xop_index);
}

}  // namespace test_util
