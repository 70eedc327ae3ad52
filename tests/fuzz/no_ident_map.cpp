// The identity map is not part of the confidential-computing fuzz targets:
// the #VC handler's GHCB is in place before the first exception, the CPUID
// table's start-up reaches no GHCB page, and nothing either drives maps or
// unmaps a page. A call stops the target.
#include "extract/ident_map.h"

int varnu::page_clear_enc_mask(uint64_t) { __builtin_trap(); }
int varnu::page_set_enc_mask(uint64_t) { __builtin_trap(); }
int varnu::page_clear_present(uint64_t) { __builtin_trap(); }
void varnu::map_boot_range_2m(uint64_t, uint64_t) { __builtin_trap(); }
