#include "efi/console.h"

#include <stdarg.h>

#include "efi/system_table.h"
#include "runtime/format.h"

namespace varnu {

int32_t efi_log_level = 5;

efi_status efi_console_write_utf16(const efi_char16* text) {
    efi_simple_text_output_protocol* out = efi_st_ref->ConOut;
    return out->OutputString(out, text);
}

namespace {

constexpr size_t unit_buffer_size = 132;
// Flushed once more than this many units wait; one step adds at most two
// (CR LF or a surrogate pair), so a piece holds at most 127 and its NUL.
constexpr size_t flush_threshold = 125;

int leading_ones(uint8_t b) {
    int n = 0;
    while (n < 8 && (b & (0x80 >> n))) n++;
    return n;
}

// Decodes the sequence that starts at p (its first byte has n leading ones,
// 2 to 4). Returns the code point, or -1 when the sequence is not valid
// shortest-form UTF-8 of a scalar value. Reads no byte past a NUL: a NUL is
// not a continuation byte, so the check stops there.
int32_t decode_sequence(const uint8_t* p, int n) {
    uint32_t cp = p[0] & (0x7f >> n);
    for (int i = 1; i < n; i++) {
        if ((p[i] & 0xc0) != 0x80) return -1;
        cp = cp << 6 | (p[i] & 0x3f);
    }
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
    int shortest = (cp > 0x7f) + (cp > 0x7ff) + (cp > 0xffff);
    if (n - 1 != shortest) return -1;
    return (int32_t)cp;
}

}  // namespace

void efi_console_write_utf8(const char* text) {
    efi_char16 units[unit_buffer_size];
    size_t count = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    while (*p) {
        uint8_t b = *p;
        if (b == '\n') units[count++] = '\r';
        int n = leading_ones(b);
        int32_t cp = (n >= 2 && n <= 4) ? decode_sequence(p, n) : -1;
        if (cp >= 0) {
            p += n;
            if (cp > 0xffff) {
                units[count++] = (efi_char16)(0xd800 + ((cp - 0x10000) >> 10));
                units[count++] = (efi_char16)(0xdc00 + (cp & 0x3ff));
            } else {
                units[count++] = (efi_char16)cp;
            }
        } else {
            // Taken as Latin-1; the rest of a broken sequence is read again.
            units[count++] = b;
            p++;
        }
        if (!*p || count > flush_threshold) {
            units[count] = 0;
            efi_console_write_utf16(units);
            count = 0;
        }
    }
}

int32_t efi_console_printf(const char* format, ...) {
    int level = -1;
    if (format[0] == 1 && format[1] >= '0' && format[1] <= '7') level = format[1] - '0';
    if (efi_log_level <= level) return 0;
    if (level != -1) efi_console_write_utf8("EFI stub: ");
    if (format[0] == 1 && ((format[1] >= '0' && format[1] <= '7') || format[1] == 'c')) format += 2;

    char buf[efi_console_format_size];
    va_list args;
    va_start(args, format);
    int len = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    efi_console_write_utf8(buf);
    if ((unsigned)len > efi_console_format_size - 1) {
        efi_console_write_utf8("[Message truncated]\n");
        return -1;
    }
    return len;
}

}  // namespace varnu
