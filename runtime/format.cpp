#include "runtime/format.h"

#include "runtime/console.h"
#include "runtime/strlib.h"
#include "runtime/unaligned.h"

namespace varnu {

char fatal_text_buffer[fatal_text_size];

namespace {

enum : unsigned {
    LEFT = 1u << 0,   // '-'
    PLUS = 1u << 1,   // '+'
    SPACE = 1u << 2,  // ' '
    ALT = 1u << 3,    // '#'
    ZERO = 1u << 4,   // '0'
};

constexpr int int_max = 0x7fffffff;

// Every character is counted; only those that fit are stored.
struct output {
    char* buf;
    size_t size;
    size_t pos;

    void put(char c) {
        if (pos < size) buf[pos] = c;
        pos++;
    }
    // A multi-byte character is stored only when it fits before the byte
    // that the terminator may take, so a cut text never ends in part of a
    // character; otherwise a 0 marks its place and the rest is counted.
    void put_multibyte(const char* bytes, size_t n) {
        if (pos + n < size) {
            for (size_t i = 0; i < n; i++) buf[pos + i] = bytes[i];
        } else if (pos < size) {
            buf[pos] = 0;
        }
        pos += n;
    }
    void spaces(int64_t& width) {
        for (; width > 0; width--) put(' ');
    }
};

inline bool is_high_surrogate(uint32_t u) { return (u & 0xfc00) == 0xd800; }
inline bool is_low_surrogate(uint32_t u) { return (u & 0xfc00) == 0xdc00; }

// UTF-8 bytes of a UTF-16 text, stopping at a 0 unit or before a character
// that would pass limit (negative: no limit). Text from firmware need not be
// aligned (load options can start at any byte after a device path), so the
// units here and in put_utf16 are read byte-wise. A high surrogate that exactly
// reaches the limit ends the walk without a look at the next unit.
size_t utf16_utf8_length(const uint16_t* s, int limit) {
    size_t len = 0;
    const size_t max = limit < 0 ? ~(size_t)0 : (size_t)limit;
    // At the limit no unit fits any more: stop before reading one, so that
    // a text that ends exactly there needs no terminator.
    while (len < max && load_u16(s)) {
        uint32_t u = load_u16(s++);
        size_t n = 1 + (u >= 0x80) + (u >= 0x800);
        if (len + n > max) break;
        if (is_high_surrogate(u)) {
            if (len + n == max) break;
            if (is_low_surrogate(load_u16(s))) {
                s++;
                n++;
            }
        }
        len += n;
    }
    return len;
}

// Puts len bytes of UTF-8 for the UTF-16 text; unpaired surrogates become
// U+FFFD, which the length walk counts as three bytes too.
void put_utf16(output& out, const uint16_t* s, size_t len) {
    while (len) {
        uint32_t c = load_u16(s++);
        if ((c & 0xf800) == 0xd800) {
            if (is_high_surrogate(c) && is_low_surrogate(load_u16(s)))
                c = 0x10000 + ((c - 0xd800) << 10) + (load_u16(s++) - 0xdc00);
            else
                c = 0xfffd;
        }
        if (c < 0x80) {
            out.put((char)c);
            len--;
            continue;
        }
        char bytes[4];
        size_t n;
        if (c < 0x800) {
            bytes[0] = (char)(0xc0 | c >> 6);
            n = 2;
        } else if (c < 0x10000) {
            bytes[0] = (char)(0xe0 | c >> 12);
            n = 3;
        } else {
            bytes[0] = (char)(0xf0 | c >> 18);
            n = 4;
        }
        for (size_t i = 1; i < n; i++) bytes[i] = (char)(0x80 | ((c >> (6 * (n - 1 - i))) & 0x3f));
        if (n > len) break;
        out.put_multibyte(bytes, n);
        len -= n;
    }
}

// The decimal digits of a non-zero value, built before end from five groups
// of four digits; returns the first digit that is not a leading 0.
char* put_decimal(char* end, uint64_t v) {
    uint32_t d0 = (uint32_t)v & 0xffff, d1 = (uint32_t)(v >> 16) & 0xffff;
    uint32_t d2 = (uint32_t)(v >> 32) & 0xffff, d3 = (uint32_t)(v >> 48);
    // 2^16 = 6'5536, 2^32 = 42'9496'7296, 2^48 = 281'4749'7671'0656
    uint32_t q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
    q = emit_dec_chunk(end, q);
    q += 7671 * d3 + 9496 * d2 + 6 * d1;
    q = emit_dec_chunk(end - 4, q);
    q += 4749 * d3 + 42 * d2;
    q = emit_dec_chunk(end - 8, q);
    q += 281 * d3;
    q = emit_dec_chunk(end - 12, q);
    emit_dec4(end - 16, q);
    char* p = end - 20;
    while (*p == '0') p++;
    return p;
}

}  // namespace

void emit_dec4(char* end, uint32_t r) {
    for (int i = 1; i <= 4; i++) {
        uint32_t q = (r * 0xccd) >> 15;  // r / 10 for r below 10000
        end[-i] = (char)('0' + (r - 10 * q));
        r = q;
    }
}

uint32_t emit_dec_chunk(char* end, uint32_t x) {
    uint32_t q = (uint32_t)(((uint64_t)x * 0x346dc5d7) >> 43);  // x / 10000
    emit_dec4(end, x - 10000 * q);
    return q;
}

int read_field_number(const char** format, va_list* args) {
    if (**format == '*') {
        ++*format;
        return va_arg(*args, int);
    }
    // Saturates rather than overflows on absurdly long digit runs.
    int v = 0;
    for (; **format >= '0' && **format <= '9'; ++*format) {
        int d = **format - '0';
        v = v > (int_max - d) / 10 ? int_max : v * 10 + d;
    }
    return v;
}

int vsnprintf(char* buf, size_t size, const char* format, va_list caller_args) {
    va_list args;
    va_copy(args, caller_args);
    output out{buf, size, 0};

    for (; *format; format++) {
        if (*format != '%') {
            out.put(*format);
            continue;
        }
        if (*++format == '%') {
            out.put('%');
            continue;
        }

        unsigned flags = 0;
        for (;; format++) {
            if (*format == '-') flags |= LEFT;
            else if (*format == '+') flags |= PLUS;
            else if (*format == ' ') flags |= SPACE;
            else if (*format == '#') flags |= ALT;
            else if (*format == '0') flags |= ZERO;
            else break;
        }
        // 64-bit, so that the sign, the prefix and the precision can all be
        // taken off any width without overflow.
        int64_t width = read_field_number(&format, &args);
        if (width < 0) {
            flags |= LEFT;
            width = -width;
        }
        if (flags & LEFT) flags &= ~ZERO;
        int precision = -1;
        if (*format == '.') {
            format++;
            precision = read_field_number(&format, &args);
            if (precision < 0)
                precision = -1;
            else
                flags &= ~ZERO;
        }
        // 'h', 'l', or 'H' for hh and 'L' for ll.
        char length = 0;
        if (*format == 'h' || *format == 'l') {
            length = *format++;
            if (*format == length) {
                length = length == 'h' ? 'H' : 'L';
                format++;
            }
        }

        const char* text = nullptr;     // narrow text of 'c' and 's'
        const uint16_t* wide = nullptr;  // UTF-16 text of "ls" and "lc"
        uint16_t wide_char[2] = {0, 0};
        char one_char;
        char digits[22];
        char* digits_end = digits + sizeof(digits);
        size_t len = 0;
        char sign = 0;
        unsigned base = 10;
        bool lower = false;

        switch (*format) {
        case 'c':
            flags &= LEFT;
            if (length == 'l') {
                wide_char[0] = (uint16_t)va_arg(args, int);
                wide = wide_char;
                len = utf16_utf8_length(wide, -1);
            } else {
                one_char = (char)va_arg(args, int);
                text = &one_char;
                len = 1;
            }
            precision = (int)len;
            break;
        case 's': {
            flags &= LEFT;
            const void* arg = va_arg(args, const void*);
            if (!arg) {
                text = precision < 0 || precision >= 6 ? "(null)" : "";
            } else if (length == 'l') {
                wide = static_cast<const uint16_t*>(arg);
                len = utf16_utf8_length(wide, precision);
            } else {
                text = static_cast<const char*>(arg);
            }
            if (text) len = strnlen(text, precision < 0 ? ~(size_t)0 : (size_t)precision);
            precision = (int)len;
            break;
        }
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p': {
            const char conv = *format;
            const bool is_signed = conv == 'd' || conv == 'i';
            uint64_t v;
            if (conv == 'p') {
                v = (uint64_t)(uintptr_t)va_arg(args, void*);
                if (precision < 0) precision = 16;
            } else if (length == 'l' || length == 'L') {
                v = is_signed ? (uint64_t)va_arg(args, long long) : va_arg(args, unsigned long long);
            } else if (length == 'H') {
                int a = va_arg(args, int);
                v = is_signed ? (uint64_t)(int64_t)(signed char)a : (uint64_t)(unsigned char)a;
            } else if (length == 'h') {
                int a = va_arg(args, int);
                v = is_signed ? (uint64_t)(int64_t)(short)a : (uint64_t)(unsigned short)a;
            } else {
                v = is_signed ? (uint64_t)(int64_t)va_arg(args, int) : (uint64_t)va_arg(args, unsigned int);
            }
            if (is_signed) {
                if ((int64_t)v < 0) {
                    sign = '-';
                    v = 0 - v;
                } else if (flags & PLUS) {
                    sign = '+';
                } else if (flags & SPACE) {
                    sign = ' ';
                }
            }
            if (sign) width--;
            if (conv == 'o') base = 8;
            if (conv == 'x' || conv == 'X' || conv == 'p') base = 16;
            lower = conv == 'x' || conv == 'p';

            // A value of 0 has no digits of its own: the precision gives them.
            char* p = digits_end;
            if (base == 10) {
                if (v) p = put_decimal(digits_end, v);
            } else if (base == 8) {
                for (; v; v >>= 3) *--p = (char)('0' + (v & 7));
            } else {
                for (; v; v >>= 4) *--p = (char)("0123456789ABCDEF"[v & 15] | (lower ? 0x20 : 0));
            }
            text = p;
            len = (size_t)(digits_end - p);

            if (precision < 0) precision = 1;
            if ((size_t)precision < len) precision = (int)len;
            if (flags & ALT) {
                if (base == 8) {
                    if ((size_t)precision == len) precision++;
                    flags &= ~ALT;  // the leading 0 is now part of the precision
                } else if (base == 16 && precision > 0) {
                    width -= 2;
                } else {
                    flags &= ~ALT;
                }
            }
            if ((flags & ZERO) && width > precision) precision = (int)width;  // at most int_max here
            break;
        }
        default:
            // Anything else, the format's end included, ends the output.
            goto done;
        }

        width -= precision;
        if (!(flags & LEFT)) out.spaces(width);
        if (sign) out.put(sign);
        if (flags & ALT) {
            out.put('0');
            out.put(lower ? 'x' : 'X');
        }
        for (; (size_t)precision > len; precision--) out.put('0');
        if (wide)
            put_utf16(out, wide, len);
        else
            for (size_t i = 0; i < len; i++) out.put(text[i]);
        out.spaces(width);
    }
done:
    va_end(args);
    if (size) buf[out.pos < size ? out.pos : size - 1] = 0;
    return (int)out.pos;
}

int snprintf(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, size, format, args);
    va_end(args);
    return n;
}

void fatal_halt_fmt(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(fatal_text_buffer, fatal_text_size, format, args);
    va_end(args);
    size_t n = strlen(fatal_text_buffer);
    if (n && fatal_text_buffer[n - 1] == '\n') fatal_text_buffer[n - 1] = 0;
    fatal_halt(fatal_text_buffer);
}

}  // namespace varnu
