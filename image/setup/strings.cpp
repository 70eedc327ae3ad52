/*
 * Provides the setup program's string comparison, search and number parsing, with no library
 * underneath. strtoull and parse_u64_checked share detect_base for the prefix rules and
 * digit_value for converting digits. strtoull takes as many digits as it can and wraps on
 * overflow. parse_u64_checked rejects empty, trailing or overflowing text, and
 * setup_parse_ulong_checked narrows its result to 32 bits. memcmp reports only equal or different,
 * and strstr needs nothing more.
 */
#include "image/setup/strings.h"

namespace varnu::setup {

int setup_isxdigit(int c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Bytes are compared as unsigned char, so 0x80 and above sort after ASCII. The result is the byte
// difference at the first mismatch, e.g. "ab" against "ac" gives 'b' - 'c' = -1.
int strcmp(const char* a, const char* b) {
    const unsigned char* x = (const unsigned char*)a;
    const unsigned char* y = (const unsigned char*)b;
    while (*x && *x == *y) {
        x++;
        y++;
    }
    return (int)*x - (int)*y;
}

// A NUL that both strings share ends the loop with 0, and n = 0 also gives 0.
int strncmp(const char* a, const char* b, size_t n) {
    for (; n; n--, a++, b++) {
        unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
        if (x != y) return x < y ? -1 : 1;
        if (!x) break;
    }
    return 0;
}

size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) n++;
    return n;
}

size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n]) n++;
    return n;
}

// Any difference gives 1 whatever its order, so callers can only test for zero.
int memcmp(const void* a, const void* b, size_t n) {
    const unsigned char* x = (const unsigned char*)a;
    const unsigned char* y = (const unsigned char*)b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return 1;
    return 0;
}

// The loop tries every start that still leaves l bytes, e.g. 4 starts for a 5-byte haystack and a
// 2-byte needle. A haystack shorter than the needle is never tested.
const char* strstr(const char* haystack, const char* needle) {
    size_t l = strlen(needle);
    if (!l) return haystack;
    size_t h = strlen(haystack);
    for (; h >= l; h--, haystack++)
        if (!memcmp(haystack, needle, l)) return haystack;
    return nullptr;
}

const char* strchr(const char* s, int value) {
    for (;; s++) {
        // Testing for a match before the end lets a value of 0 find the terminator.
        if (*s == (char)value) return s;
        if (!*s) return nullptr;
    }
}

namespace {

// Base detection shared by strtoull and parse_u64_checked: base 0 takes a
// "0x" before a hexadecimal digit as base 16, a leading 0 as base 8, and
// base 10 otherwise; base 16 skips a "0x" whatever follows.
const char* detect_base(const char* s, unsigned* base) {
    if (*base == 0) {
        if (s[0] == '0') {
            // For base 0, "0x1f" becomes base 16 at "1f", but "0xg" becomes base 8 at "0", so
            // parsing stops at the 'x'.
            if ((s[1] | 0x20) == 'x' && setup_isxdigit(s[2])) {
                *base = 16;
                return s + 2;
            }
            *base = 8;
        } else {
            *base = 10;
        }
    } else if (*base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x') {
        s += 2;
    }
    return s;
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // 99 is at least any base up to 16, so the callers' d >= base test stops there, and letters
    // past f end the digits.
    return 99;
}

}  // namespace

// Skips no spaces and reads no sign. The value wraps modulo 2^64. *end gets the stopping point
// even when no digit was read.
uint64_t strtoull(const char* text, const char** end, int base) {
    unsigned b = (unsigned)base;
    const char* s = detect_base(text, &b);
    uint64_t v = 0;
    for (;; s++) {
        int d = digit_value(*s);
        if ((unsigned)d >= b) break;
        v = v * b + (unsigned)d;
    }
    if (end) *end = s;
    return v;
}

int32_t strtoll(const char* text, const char** end, int base) {
    // Only the low 32 bits are kept before negation, e.g. "-5" gives 0xfffffffb, which is -5.
    if (*text == '-') return -(int32_t)(uint32_t)strtoull(text + 1, end, base);
    return (int32_t)(uint32_t)strtoull(text, end, base);
}

// Returns 0, -22 for a bad base, no digits or trailing text, and -34 for overflow. One leading '+'
// and one trailing newline are accepted, so "42\n" parses but "42 " does not.
int parse_u64_checked(const char* text, unsigned base, uint64_t* result) {
    if (*text == '+') text++;
    if (base != 0 && base != 8 && base != 10 && base != 16) return -22;
    const char* s = detect_base(text, &base);
    uint64_t v = 0;
    bool overflow = false;
    int digits = 0;
    for (;; s++, digits++) {
        int d = digit_value(*s);
        if ((unsigned)d >= base) break;
        // v * base + d overflows exactly when v > (2^64 - 1 - d) / base.
        // The division is avoided: base is 8, 10 or 16 here.
        if (v >> 60) {
            uint64_t hi;
            // After an overflow the loop keeps reading digits, so s still ends where the digits
            // end.
            if (__builtin_mul_overflow(v, (uint64_t)base, &hi) || hi > ~(uint64_t)0 - (unsigned)d) overflow = true;
        }
        v = v * base + (unsigned)d;
    }
    // Overflow is reported before trailing text, so "99999999999999999999x" gives -34.
    if (overflow) return -34;
    // Digits are counted after the prefix, so "0x" in base 16 gives -22.
    if (!digits) return -22;
    if (*s == '\n') s++;
    if (*s) return -22;
    *result = v;
    return 0;
}

int setup_parse_ulong_checked(const char* text, unsigned base, uint32_t* result) {
    uint64_t v;
    int r = parse_u64_checked(text, base, &v);
    if (r) return r;
    // e.g. "0x100000000" parses as 2^32 and gives -34.
    if (v >> 32) return -34;
    *result = (uint32_t)v;
    return 0;
}

}  // namespace varnu::setup
