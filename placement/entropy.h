// The entropy mixer: one 64-bit value that is hard to predict before the
// kernel exists, drawn without firmware services from what differs between
// builds and boots (the build's identification line, the whole boot parameter
// page) and from RDRAND, the time-stamp counter or, as a last resort, the
// 8254 timer. It keeps no state between calls.
#pragma once
#include "runtime/types.h"

namespace varnu {

// The build's identification line (compiler and linker versions, build host,
// build number, configuration, date), written by the build into read-only
// data; the mixer reads its first 136 bytes, so it is never shorter.
constexpr size_t build_id_mixed_bytes = 136;
extern VARNU_BUILD_WORD char build_id_text[];

// purpose names the caller's use ("Physical", "Virtual", "EFI"); the value
// does not depend on it. active_loader_page must be set.
uint64_t mixed_random_u64(const char* purpose);

}  // namespace varnu
