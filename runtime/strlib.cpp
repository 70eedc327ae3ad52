#include "runtime/strlib.h"

#include "runtime/console.h"

#if defined(VARNU_HOST) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNU_ASAN 1
#endif
#endif
#if defined(VARNU_HOST) && defined(__SANITIZE_ADDRESS__)
#define VARNU_ASAN 1
#endif

#ifdef VARNU_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace varnu {

// The compare, fill and copy below are string instructions in inline
// assembly, which AddressSanitizer does not see. Host builds under it check
// the bytes each one touches, so that a test sees a copy or comparison that
// runs past a block as it sees a plain access.
#ifdef VARNU_ASAN
__attribute__((noinline)) static void touched(const void* p, size_t n, bool write) {
    if (!n) return;
    if (void* bad = __asan_region_is_poisoned(const_cast<void*>(p), n))
        __asan_report_error(__builtin_return_address(0), __builtin_frame_address(0), __builtin_frame_address(0),
                            bad, write, 1);
}
#else
static inline void touched(const void*, size_t, bool) {}
#endif

int memcmp(const void* a, const void* b, size_t n) {
    // repe cmpsb: the flags tell equal or not; callers only test for zero.
    if (!n) return 0;
    const void* pa = a;
    const void* pb = b;
    size_t left = n;
    bool differ;
    asm volatile("cld; repe cmpsb" : "=@ccne"(differ), "+S"(pa), "+D"(pb), "+c"(left) : : "memory");
    // The comparison read up to and including the first byte that differs.
    touched(a, n - left, false);
    touched(b, n - left, false);
    return differ ? 1 : 0;
}

int bcmp(const void* a, const void* b, size_t n) { return memcmp(a, b, n); }

void* memset(void* dst, int value, size_t n) {
    touched(dst, n, true);
    void* d = dst;
    asm volatile("cld; rep stosb" : "+D"(d), "+c"(n) : "a"(value) : "memory");
    return dst;
}

// Copying is unsafe forwards when the destination starts inside the source.
static inline bool overlaps_unsafely(const void* dst, const void* src, size_t n) {
    uintptr_t d = (uintptr_t)dst, s = (uintptr_t)src;
    return d > s && d - s < n;
}

static inline void copy_forwards(void* dst, const void* src, size_t n) {
    touched(src, n, false);
    touched(dst, n, true);
    size_t words = n / 8, tail = n % 8;
    asm volatile("cld; rep movsq; mov %3, %%rcx; rep movsb"
                 : "+D"(dst), "+S"(src), "+c"(words)
                 : "r"(tail)
                 : "memory");
}

static inline void copy_backwards(void* dst, const void* src, size_t n) {
    auto d = static_cast<volatile uint8_t*>(dst);
    auto s = static_cast<const volatile uint8_t*>(src);
    while (n--) d[n] = s[n];
}

void* memmove(void* dst, const void* src, size_t n) {
    if (overlaps_unsafely(dst, src, n))
        copy_backwards(dst, src, n);
    else
        copy_forwards(dst, src, n);
    return dst;
}

void* memcpy(void* dst, const void* src, size_t n) {
    if (overlaps_unsafely(dst, src, n)) {
        print_warning_block("Avoiding potentially unsafe overlapping memcpy()!");
        copy_backwards(dst, src, n);
    } else {
        copy_forwards(dst, src, n);
    }
    return dst;
}

int strcmp(const char* a, const char* b) {
    auto ua = reinterpret_cast<const unsigned char*>(a);
    auto ub = reinterpret_cast<const unsigned char*>(b);
    while (*ua && *ua == *ub) {
        ++ua;
        ++ub;
    }
    return (int)*ua - (int)*ub;
}

int strncmp(const char* a, const char* b, size_t n) {
    auto ua = reinterpret_cast<const unsigned char*>(a);
    auto ub = reinterpret_cast<const unsigned char*>(b);
    for (; n; --n, ++ua, ++ub) {
        if (*ua != *ub) return *ua < *ub ? -1 : 1;
        if (!*ua) break;
    }
    return 0;
}

size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) ++n;
    return n;
}

size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

char* strstr(const char* haystack, const char* needle) {
    size_t l2 = strlen(needle);
    if (!l2) return const_cast<char*>(haystack);
    size_t l1 = strlen(haystack);
    while (l1 >= l2) {
        l1--;
        if (!memcmp(haystack, needle, l2)) return const_cast<char*>(haystack);
        haystack++;
    }
    return nullptr;
}

char* strchr(const char* s, int value) {
    // Each byte is compared before it is tested for the terminator, so the
    // value 0 finds the terminator itself.
    for (;; ++s) {
        if (*s == (char)value) return const_cast<char*>(s);
        if (!*s) return nullptr;
    }
}

static inline int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

static inline bool is_hex_digit(char c) { return digit_value(c) < 16; }

// Base detection shared by the parsers: returns the base to use and moves
// the text past a "0x" prefix when one is to be skipped.
static unsigned int detect_base(const char** text, unsigned int base) {
    const char* s = *text;
    if (base == 0) {
        if (s[0] == '0') {
            if ((s[1] == 'x' || s[1] == 'X') && is_hex_digit(s[2])) {
                *text = s + 2;
                return 16;
            }
            return 8;
        }
        return 10;
    }
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) *text = s + 2;
    return base;
}

unsigned long long strtoull(const char* text, char** end, int base) {
    const char* s = text;
    unsigned int b = detect_base(&s, (unsigned int)base);
    unsigned long long value = 0;
    for (;; ++s) {
        int d = digit_value(*s);
        if ((unsigned int)d >= b) break;
        value = value * b + (unsigned int)d;
    }
    if (end) *end = const_cast<char*>(s);
    return value;
}

long long strtoll(const char* text, char** end, int base) {
    if (*text == '-') return -(long long)strtoull(text + 1, end, base);
    return (long long)strtoull(text, end, base);
}

int parse_u64_checked(const char* text, unsigned int base, uint64_t* result) {
    const char* s = text;
    if (*s == '+') ++s;
    base = detect_base(&s, base);
    uint64_t value = 0;
    unsigned int digits = 0;
    bool overflow = false;
    for (;; ++s) {
        unsigned int d = (unsigned int)digit_value(*s);
        if (d >= base) break;
        if (value >= (1ull << 60) && value > (~0ull - d) / base) overflow = true;
        value = value * base + d;
        ++digits;
    }
    if (overflow) return -34;
    if (!digits) return -22;
    if (*s == '\n') ++s;
    if (*s) return -22;
    *result = value;
    return 0;
}

}  // namespace varnu
