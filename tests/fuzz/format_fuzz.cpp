// Fuzz target for vsnprintf: the format text is fuzzed, the arguments come
// from fixed sets that every conversion can read safely.
// Input: one selector byte (argument set and buffer size), then the format.
// Checks: the result is the same for every buffer size, the stored text is a
// terminated prefix of the full text that ends on a whole character, and no
// byte past the buffer is written. Format bytes are taken as ASCII.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/format.h"

using namespace varnu;

namespace {

// Valid as a narrow text and as a UTF-16 text (with surrogates), so that
// %s, %ls, %d and %p can all read the same argument.
const uint16_t text16[] = {0x61, 0x20ac, 0xd83d, 0xde00, 0xd800, 0x62, 0xdc00, 0xe9, 0};

constexpr int nargs = 32;

// Every slot is one 64-bit word; an int conversion reads its low half.
int format_with(int set, char* buf, size_t size, const char* format) {
    // Set 0: integers whose low 32 bits stay small, so '*' widths stay
    // small while 64-bit conversions still see large values.
    static const uint64_t ints[] = {0, 1, ~0ull, 42, 0x8000000000000000ull, 0xfedcba9800000123ull,
                                    0x7f, 0x0000000100000007ull, 255, 0xffffffff0000ffffull};
    uint64_t a[nargs];
    for (int i = 0; i < nargs; i++) {
        if (set == 0)
            a[i] = ints[i % 10];
        else if (set == 1)
            a[i] = (uint64_t)(uintptr_t)text16;  // pointers to text
        else
            a[i] = 0;  // null pointers: "(null)" or nothing
    }
    return varnu::snprintf(buf, size, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                           a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19], a[20], a[21], a[22], a[23],
                           a[24], a[25], a[26], a[27], a[28], a[29], a[30], a[31]);
}

// Rejects formats that could read past the fixed arguments, take a pointer
// argument as a huge '*' width, read an integer as a text, or ask for widths
// that only cost time. Pointers printed with %c would give arbitrary bytes,
// which the whole-character check below could not tell from the engine's.
bool acceptable(int set, const std::string& f) {
    int percents = 0, digits = 0;
    for (char c : f) {
        if (c == '%') percents++;
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        if (digits > 4) return false;
        if (set == 0 && c == 's') return false;
        if (set == 1 && (c == '*' || c == 'c')) return false;
    }
    return percents * 3 <= nargs;
}

// The format text is ASCII, so every multi-byte sequence in the output is
// the engine's own UTF-8; a stored text must not end inside one.
bool ends_on_whole_character(const char* s, size_t len) {
    for (size_t i = 0; i < len;) {
        uint8_t b = (uint8_t)s[i];
        size_t n = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 1;
        if (i + n > len) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    int set = data[0] % 3;
    size_t bufsize = data[0] / 3 % 40;
    std::string format;
    for (size_t i = 1; i < size && data[i]; i++) format += (char)(data[i] & 0x7f);
    if (!acceptable(set, format)) return 0;

    int full = format_with(set, nullptr, 0, format.c_str());
    if (full < 0) abort();
    std::vector<char> whole((size_t)full + 1, 0x7e);
    if (format_with(set, whole.data(), whole.size(), format.c_str()) != full) abort();
    if (whole[full] != 0) abort();

    std::vector<char> small(bufsize + 16, 0x7e);
    if (format_with(set, small.data(), bufsize, format.c_str()) != full) abort();
    for (size_t i = bufsize; i < small.size(); i++)
        if (small[i] != 0x7e) abort();
    if (bufsize) {
        size_t len = std::strlen(small.data());
        if (len > bufsize - 1) abort();
        if (std::memcmp(small.data(), whole.data(), len)) abort();
        if (!ends_on_whole_character(small.data(), len)) abort();
    }
    return 0;
}
