#include "extract/paging_words.h"

namespace varnu {

// 4-level paging until the switch says otherwise. Written before the move,
// so initialised data even where the value is 0.
VARNU_INIT_DATA uint32_t la57_active = 0;
VARNU_INIT_DATA uint32_t top_index_shift = 39;
VARNU_INIT_DATA uint32_t pml4_entries_used = 1;

}  // namespace varnu
