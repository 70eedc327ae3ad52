// The boot parameter page in use by the 64-bit decompressor side.
#pragma once
#include "runtime/loader_info_page.h"

namespace varnu {

// Set by the extraction driver, the paging-depth switch, the identity-map
// set-up and the UEFI front end before anything reads the page through it.
extern loader_info_page* active_loader_page;

}  // namespace varnu
