#include "runtime/boot_page.h"

namespace varnu {

// Written before the image moves itself, so it lives in initialised data.
VARNU_INIT_DATA loader_info_page* active_loader_page = nullptr;

}  // namespace varnu
