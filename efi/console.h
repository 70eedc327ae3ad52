// The UEFI front end's console: levelled, formatted messages on the
// firmware's text output. Used only while boot services run.
//
// A message may begin with the byte 0x01 and a level digit, '3' error, '4'
// warning, '6' information, '7' debug; the words "ERROR: ", "WARNING: " and
// "DEBUG: " are part of the message's own text. 0x01 followed by 'c' marks a
// continuation, printed at every log level without prefix.
#pragma once
#include "efi/efi_types.h"

#define EFI_MSG_ERR "\0013"
#define EFI_MSG_WARN "\0014"
#define EFI_MSG_INFO "\0016"
#define EFI_MSG_DEBUG "\0017"
#define EFI_MSG_CONT "\001c"

namespace varnu {

// A levelled message prints only when its level is below this: 5 at load, 3
// with "quiet", 10 when the "efi" option holds "debug".
extern int32_t efi_log_level;

constexpr size_t efi_console_format_size = 256;

// Formats (vsnprintf rules) and prints a message: "EFI stub: " before a
// levelled one, "[Message truncated]\n" after one that did not fit. Returns
// the formatted length, 0 when the level suppressed it, -1 when truncated.
int32_t efi_console_printf(const char* format, ...);
// Writes NUL-terminated UTF-8 text as UTF-16, every newline as CR LF; bytes
// that are not valid UTF-8 leave as units of their own value.
void efi_console_write_utf8(const char* text);
// One OutputString call on the system table's ConOut.
efi_status efi_console_write_utf16(const efi_char16* text);

}  // namespace varnu
