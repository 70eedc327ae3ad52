/*
 * Zero until a host test sets them to its simulated layout.
 */
#include "extract/image_marks.h"

namespace varnu {

uint64_t test_head_address = 0;
uint64_t test_table_area_address = 0;

}  // namespace varnu
