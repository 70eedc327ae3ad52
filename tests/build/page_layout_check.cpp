// Compiled as 16-bit, 32-bit and 64-bit image code: the page header's own
// offset and size checks must hold in each.
#include "runtime/loader_info_page.h"

// Each build really is the width it claims, so the check cannot pass by
// compiling the same way three times.
#if defined(VARNU_IMAGE16) || defined(VARNU_IMAGE32)
static_assert(sizeof(void*) == 4 && alignof(uint64_t) == 4);
#else
static_assert(sizeof(void*) == 8 && alignof(uint64_t) == 8);
#endif
