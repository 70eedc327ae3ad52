/* The image has no general-purpose allocator. zstd's allocating entry points
 * (ZSTD_createDCtx and friends) fall back on malloc only when the caller gives
 * no allocator of its own; here that fallback always fails, so those calls
 * return NULL. The image uses ZSTD_initStaticDCtx on memory it owns, or
 * passes its own allocation functions. */
#ifndef VARNU_ZSTD_SHIM_STDLIB_H
#define VARNU_ZSTD_SHIM_STDLIB_H
#include <stddef.h>

static inline void* malloc(size_t n) { (void)n; return NULL; }
static inline void* calloc(size_t count, size_t n) { (void)count; (void)n; return NULL; }
static inline void free(void* p) { (void)p; }

#endif
