/* zstd's hash code asks <assert.h> for C11's static_assert; run-time
 * assertions are compiled out in the image (zstd is built without debug). */
#ifndef VARNU_ZSTD_SHIM_ASSERT_H
#define VARNU_ZSTD_SHIM_ASSERT_H

#define static_assert _Static_assert
#define assert(condition) ((void)0)

#endif
