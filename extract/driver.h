// The extraction driver of the boot-protocol path: from a boot parameter
// page handed over after the image moved itself to the kernel's entry
// address.
#pragma once
#include "runtime/loader_info_page.h"

namespace varnu {

// Places, checks, expands and relocates the kernel; returns its absolute
// entry address. Every problem stops the boot through fatal_halt.
extern "C" uint64_t extraction_main(loader_info_page* page, uint64_t output);

}  // namespace varnu
