/* Memory functions for zstd in the image. The image's runtime provides these
 * three under their C names; zstd needs nothing else from <string.h>. */
#ifndef VARNU_ZSTD_SHIM_STRING_H
#define VARNU_ZSTD_SHIM_STRING_H
#include <stddef.h>

void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int value, size_t n);

#endif
