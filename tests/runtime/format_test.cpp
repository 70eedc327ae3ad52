/*
 * Checks the runtime's own snprintf, its digit helpers and fatal_halt_fmt. ours formats into a
 * 512-byte buffer and returns the stored text. expect_like_host compares the engine with the host
 * C library at full size and at every truncated size from 0 to one past the length, with canary
 * bytes behind each buffer. The other tests pin down where the engine departs from C: unknown
 * conversions end the output, %p layout, null strings, UTF-16 %ls and %lc written as UTF-8, and
 * truncation by whole characters. fatal_halt_fmt is run with a fake text screen and must throw
 * fake::halted.
 */
#include "runtime/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fakes/screen.h"

using namespace varnu;

namespace {

// Fills the space past each buffer, so a changed byte shows a write beyond the given size.
constexpr char canary = (char)0xee;

// Formats with our engine into a large buffer and checks that the result is
// the stored length.
template <typename... A>
std::string ours(const char* format, A... args) {
    char buf[512];
    int n = varnu::snprintf(buf, sizeof(buf), format, args...);
    // A non-negative result below 512 means the whole text was stored, so the first n bytes are
    // the complete output.
    EXPECT_GE(n, 0);
    EXPECT_LT(n, (int)sizeof(buf));
    return std::string(buf, (size_t)n);
}

// Where the host's snprintf and ours mean the same, they must agree on the
// text, on the result and on every truncation, with nothing written past the
// buffer.
template <typename... A>
void expect_like_host(const char* format, A... args) {
    char want[512];
    int want_n = std::snprintf(want, sizeof(want), format, args...);
    ASSERT_GE(want_n, 0);
    EXPECT_EQ(ours(format, args...), std::string(want, (size_t)want_n)) << "format " << format;
    // At size 0 nothing may be written, and at want_n + 1 the full text and terminator fit.
    // Comparing whole vectors, including their four trailing canary bytes, also checks that
    // neither implementation wrote past size.
    for (size_t size = 0; size <= (size_t)want_n + 1; size++) {
        std::vector<char> a(size + 4, canary), b(size + 4, canary);
        int na = std::snprintf(a.data(), size, format, args...);
        int nb = varnu::snprintf(b.data(), size, format, args...);
        ASSERT_EQ(na, nb) << "format " << format << " size " << size;
        ASSERT_EQ(a, b) << "format " << format << " size " << size;
    }
}

// Builds a string from byte values, for expected UTF-8 that is clearer as numbers than as escapes.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += (char)c;
    return s;
}

}  // namespace

TEST(Format, AgreesWithTheHost) {
    expect_like_host("plain text");
    expect_like_host("%%");
    expect_like_host("a%%b%%");
    expect_like_host("%d", 42);
    expect_like_host("%5d|", 42);
    expect_like_host("%-5d|", 42);
    expect_like_host("%05d", -42);
    expect_like_host("%+d %+d", 5, -5);
    expect_like_host("% d", 5);
    expect_like_host("% 05d", 42);
    expect_like_host("%+5d", 0);
    expect_like_host("%d", 0);
    expect_like_host("%i %i", INT_MIN, INT_MAX);
    expect_like_host("%u", 4294967295u);
    expect_like_host("%.5d %8.5d %-8.3d|", 42, -42, 7);
    // With precision 0, a zero value prints no digits at all, so each field here is empty.
    expect_like_host("%.0d|%.0x|%.0o", 0, 0, 0);
    expect_like_host("%x %X", 0xabcdef, 0xabcdef);
    expect_like_host("%#x %#X", 255, 255);
    expect_like_host("%#10x|%-#10x|%#010x", 255, 255, 255);
    expect_like_host("%o %#o %#o %#.3o", 0777, 8, 0, 8);
    // The value is cut to a char: 0x1ff as %hhu is 255, 200 as %hhd is -56, and 0x1ab as %hhx is
    // ab.
    expect_like_host("%hhu %hhd %hhx", 0x1ff, 200, 0x1ab);
    // The value is cut to a short: 0x18000 as %hd is -32768, and 70000 as %hu is 4464.
    expect_like_host("%hd %hu", 0x18000, 70000);
    expect_like_host("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0xdeadbeefcafeL);
    expect_like_host("%lld %llu %llx %llo", LLONG_MIN, ULLONG_MAX, ~0ull, ~0ull);
    // A negative width from * means left-justify, so -6 behaves like %-6d.
    expect_like_host("%*d|%-*d|%*d|", 6, 42, 6, 42, -6, 42);
    // A negative precision from * counts as no precision, so 7 prints as plain 7.
    expect_like_host("%.*d|%.*d", 4, 7, -1, 7);
    expect_like_host("%s|%.3s|%10s|%-10s|%.0s|", "abc", "abcdef", "hi", "hi", "gone");
    expect_like_host("%c%c%5c|%-3c|", 'x', 'y', 'z', 'w');
    expect_like_host("%ld%%%-4x|%03u", 123456789012L, 0x2a, 7u);
}

TEST(Format, DecimalBoundaries) {
    // Every power of ten and of two, and their neighbours, through the
    // multiply-only digit generation.
    std::vector<uint64_t> values = {0, ~0ull, ~0ull - 1};
    // The loop breaks once p exceeds ~0 / 10, so the last power is 10^19 and 10^20, which would
    // overflow, is never formed.
    for (uint64_t p = 1;; p *= 10) {
        values.insert(values.end(), {p - 1, p, p + 1});
        if (p > ~0ull / 10) break;
    }
    // k = 0 contributes 0 through p - 1. k = 63 contributes 2^63 and its neighbours, which turn
    // negative when printed with %lld.
    for (int k = 0; k < 64; k++) {
        uint64_t p = 1ull << k;
        values.insert(values.end(), {p - 1, p, p + 1});
    }
    for (uint64_t v : values) {
        char want[32];
        std::snprintf(want, sizeof(want), "%llu", (unsigned long long)v);
        ASSERT_EQ(ours("%llu", (unsigned long long)v), want) << v;
        std::snprintf(want, sizeof(want), "%lld", (long long)v);
        ASSERT_EQ(ours("%lld", (long long)v), want) << (long long)v;
        // The same value cut to 32 bits also covers %u and %d.
        std::snprintf(want, sizeof(want), "%u %d", (unsigned)v, (int)v);
        ASSERT_EQ(ours("%u %d", (unsigned)v, (int)v), want) << v;
    }
}

TEST(Format, DigitHelpers) {
    char buf[4];
    for (uint32_t r = 0; r < 10000; r++) {
        // emit_dec4 writes four zero-padded digits ending just before the pointer it is given.
        emit_dec4(buf + 4, r);
        char want[8];
        std::snprintf(want, sizeof(want), "%04u", r);
        ASSERT_EQ(std::string(buf, 4), want);
    }
    // The division by 10000 is exact up to the largest value the decimal
    // conversion hands over, and beyond it to 1,128,869,998.
    std::vector<uint32_t> xs = {0, 9999, 10000, 10001, 1125520955, 1128869998};
    // A stride of 9973 samples the whole range up to the limit the comment above states.
    for (uint32_t x = 0; x < 1128869999u - 9973; x += 9973) xs.push_back(x);
    // q * 10000 and the value one below it straddle a quotient step, where any rounding error in
    // the division would show. q stays at most 112886, so q * 10000 never passes 1,128,860,000.
    for (uint32_t q = 1; q <= 112886; q += 7) xs.insert(xs.end(), {q * 10000 - 1, q * 10000});
    for (uint32_t x : xs) {
        // emit_dec_chunk returns x / 10000 and writes x % 10000 as four zero-padded digits before
        // the pointer.
        ASSERT_EQ(emit_dec_chunk(buf + 4, x), x / 10000) << x;
        char want[8];
        std::snprintf(want, sizeof(want), "%04u", x % 10000);
        ASSERT_EQ(std::string(buf, 4), want) << x;
    }
}

// %#x with 0 keeps its prefix, and %#.0x with 0 prints nothing. %p prints 16 zero-padded hex
// digits unless a precision replaces that count, as %.4p gives 1234, and it adds 0x only with #. A
// null %s prints (null) unless precision is below 6, then nothing. The 0, + and space flags have
// no effect on %s and %c.
TEST(Format, DeparturesFromC) {
    struct {
        std::string got, want;
    } cases[] = {
        {ours("%#x", 0), "0x0"},
        {ours("%#5x|", 0), "  0x0|"},
        {ours("%#.0x|", 0), "|"},
        {ours("%p", (void*)0x1234), "0000000000001234"},
        {ours("%p", (void*)~0ull), "ffffffffffffffff"},
        {ours("%#p", (void*)0xab), "0x00000000000000ab"},
        {ours("%.4p|%20p", (void*)0x1234, (void*)0x1), "1234|    0000000000000001"},
        {ours("%s", (char*)nullptr), "(null)"},
        {ours("%.6s", (char*)nullptr), "(null)"},
        {ours("%.7s", (char*)nullptr), "(null)"},
        {ours("%.5s|%.3s|", (char*)nullptr, (char*)nullptr), "||"},
        {ours("%8s|", (char*)nullptr), "  (null)|"},
        {ours("%ls", (uint16_t*)nullptr), "(null)"},
        {ours("%.3ls|", (uint16_t*)nullptr), "|"},
        {ours("%05s|%05c", "ab", 'x'), "   ab|    x"},
        {ours("%+s|% c", "ab", 'x'), "ab|x"},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Output stops at the first conversion the engine does not know, including %f, %n and a format
// ending inside a specifier. The text before it is stored and terminated, and the result is its
// length.
TEST(Format, UnknownConversionEndsTheOutput) {
    struct {
        const char* format;
        const char* want;
    } cases[] = {
        {"ab%yc%d", "ab"}, {"ab%", "ab"}, {"%5", ""}, {"x%-08.3", "x"}, {"%hhq tail", ""},
        {"%lz", ""},       {"%f", ""},    {"%n", ""}, {"ok%%%", "ok%"},
    };
    for (auto& c : cases) {
        char buf[32];
        std::memset(buf, canary, sizeof(buf));
        int n = varnu::snprintf(buf, sizeof(buf), c.format, 1, 2, 3);
        EXPECT_EQ(n, (int)std::strlen(c.want)) << c.format;
        EXPECT_STREQ(buf, c.want) << c.format;
        // The byte after the terminator must keep the canary, so no more than n + 1 bytes were
        // written.
        EXPECT_EQ(buf[n + 1], canary) << c.format;
    }
}

// An unpaired surrogate becomes U+FFFD, the three bytes ef bf bd. A high surrogate followed by a
// non-low unit takes only itself. Precision counts UTF-8 bytes and never splits a character: the
// 4-byte pair needs %.4ls. %lc keeps only 16 bits, so 0x1f600 prints as U+F600, and %lc ignores
// precision.
TEST(Format, Utf16) {
    const uint16_t he[] = {0x48, 0xe9, 0};
    const uint16_t lone_high[] = {0xd800, 0};
    const uint16_t lone_low[] = {0xdc00, 0x41, 0};
    const uint16_t high_then_a[] = {0xd800, 0x41, 0};
    const uint16_t pair[] = {0xd83d, 0xde00, 0};
    const uint16_t edges[] = {0x7f, 0x80, 0x7ff, 0x800, 0xffff, 0};
    const uint16_t a_high[] = {0x41, 0xd800, 0xdc00, 0};
    struct {
        std::string got, want;
    } cases[] = {
        {ours("%ls", he), "H\xc3\xa9"},
        {ours("%ls", lone_high), "\xef\xbf\xbd"},
        {ours("%ls", lone_low), "\xef\xbf\xbd" "A"},
        {ours("%ls", high_then_a), "\xef\xbf\xbd" "A"},
        {ours("%ls", pair), "\xf0\x9f\x98\x80"},
        {ours("%.2ls|%.3ls|%.4ls", pair, pair, pair), "||\xf0\x9f\x98\x80"},
        {ours("%ls", edges), bytes({0x7f, 0xc2, 0x80, 0xdf, 0xbf, 0xe0, 0xa0, 0x80, 0xef, 0xbf, 0xbf})},
        {ours("%.1ls|%.2ls|%.3ls", he, he, he), "H|H|H\xc3\xa9"},
        // A high surrogate exactly at the precision is not taken, even
        // though its replacement would fit.
        {ours("%.4ls|%.5ls", a_high, a_high), "A|A\xf0\x90\x80\x80"},
        {ours("%.4ls", high_then_a), "\xef\xbf\xbd" "A"},
        // Width counts UTF-8 bytes.
        {ours("%6ls|%-6ls|", he, he), "   H\xc3\xa9|H\xc3\xa9   |"},
        {ours("%lc|%lc|%3lc|%lc", 0xe9, 0xd800, 0x20ac, 0x1f600), "\xc3\xa9|\xef\xbf\xbd|\xe2\x82\xac|\xef\x98\x80"},
        {ours("%.1lc|%5lc|", 0xe9, 'a'), "\xc3\xa9|    a|"},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, SmallBuffers) {
    const uint16_t a_euro[] = {0x41, 0x20ac, 0x42, 0};
    // For sizes 0, 1, 3 and 4: the result is the full length, what is stored
    // is a whole-character prefix with its terminator, and nothing beyond
    // size bytes is touched.
    struct {
        const char* format;
        const void* arg;
        int full;
        const char* stored[5];  // by size 0..4; only 1, 3 and 4 are checked
    } cases[] = {
        {"%s", "abcdef", 6, {nullptr, "", nullptr, "ab", "abc"}},
        {"%5s", "ab", 5, {nullptr, "", nullptr, "  ", "   "}},
        // The euro sign needs 3 bytes and a 4th for the terminator.
        {"%ls", a_euro, 5, {nullptr, "", nullptr, "A", "A"}},
        {"x%ls", a_euro, 6, {nullptr, "", nullptr, "xA", "xA"}},
    };
    for (auto& c : cases) {
        for (size_t size : {0, 1, 3, 4}) {
            std::vector<char> buf(size + 8, canary);
            // Size 0 passes a null buffer, which must be accepted because nothing is stored.
            int n = varnu::snprintf(size ? buf.data() : nullptr, size, c.format, c.arg);
            EXPECT_EQ(n, c.full) << c.format << " size " << size;
            for (size_t i = size; i < buf.size(); i++) EXPECT_EQ(buf[i], canary) << c.format << " size " << size;
            if (!size) continue;
            EXPECT_STREQ(buf.data(), c.stored[size]) << c.format << " size " << size;
            EXPECT_EQ(buf[size - 1], 0) << c.format << " size " << size;
        }
    }
    // A character that does not fit leaves a 0 where it would start.
    char buf[3] = {canary, canary, canary};
    // A takes index 0, and the euro sign needs 3 bytes but only 2 remain. The 0 lands at index 1
    // and the terminator at index 2.
    EXPECT_EQ(varnu::snprintf(buf, 3, "%ls", a_euro + 0), 5);
    EXPECT_EQ(std::string(buf, 3), std::string("A\0\0", 3));
}

// The text lands in fatal_text_buffer with a single trailing newline dropped: "two\n\n" keeps one.
// It appears on row 2 of the screen, with the halt notice on row 4.
TEST(Format, FatalHaltFormatted) {
    fake::text_screen s(80, 25);
    EXPECT_THROW(fatal_halt_fmt("Cannot accept memory: %llx, %d\n", 0x1000ull, -5), fake::halted);
    EXPECT_STREQ(fatal_text_buffer, "Cannot accept memory: 1000, -5");
    EXPECT_EQ(s.row(2), "Cannot accept memory: 1000, -5");
    EXPECT_EQ(s.row(4), " -- System halted");

    EXPECT_THROW(fatal_halt_fmt("two\n\n"), fake::halted);
    EXPECT_STREQ(fatal_text_buffer, "two\n");
    EXPECT_THROW(fatal_halt_fmt("%s", ""), fake::halted);
    EXPECT_STREQ(fatal_text_buffer, "");

    // A text longer than the buffer is cut; its newline is beyond the cut.
    std::string long_text(2000, 'x');
    long_text += '\n';
    EXPECT_THROW(fatal_halt_fmt("%s", long_text.c_str()), fake::halted);
    // fatal_text_size counts the terminator, so the cut text keeps fatal_text_size - 1 characters,
    // the last still an x.
    EXPECT_EQ(std::strlen(fatal_text_buffer), fatal_text_size - 1);
    EXPECT_EQ(fatal_text_buffer[fatal_text_size - 2], 'x');
}
