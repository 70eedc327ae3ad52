// Options of the kernel command line as the setup program sees them, and
// its copies between segments. The command line lies at a 32-bit linear
// address; real mode reaches it through the segment (address >> 4), so only
// a line below 1 MiB is readable, through a 64 KiB window.
#pragma once
#include "runtime/types.h"

namespace varnu::setup {

// Length of the value of the last option=value word on the line (its full
// length, also when the buffer held less), or -1. The buffer receives the
// value cut to size - 1 bytes and a NUL, or an empty text.
int32_t setup_option_value(uint32_t cmdline, const char* option, char* buf, int32_t size);
// 1-based position of the first word equal to the option, 0 when absent,
// -1 when the address is 0.
int32_t setup_option_flag(uint32_t cmdline, const char* option);

// The callers' rule, over the page's command line: a line at or above
// 1 MiB is not read; value options are then absent and flags present (as
// with no command line at all).
bool cmdline_unreadable();
int32_t option_value(const char* option, char* buf, int32_t size);  // > 0: present
bool option_flag(const char* option);

// Forward copies, four bytes at a time, then the remaining bytes.
void setup_memcpy(void* dst, const void* src, uint32_t n);
void copy_from_fs(void* dst, uint32_t src_off, uint32_t n);
void copy_to_fs(uint32_t dst_off, const void* src, uint32_t n);
void setup_memset(void* dst, uint8_t value, uint32_t n);

}  // namespace varnu::setup
