/*
 * Tests the runtime's string and memory routines against fixed answers, and memmove against a
 * byte-by-byte model. They pin down where these differ from the C library. memcmp answers only 0
 * or 1. strcmp returns the unsigned byte difference while strncmp returns only its sign. memcpy
 * prints a warning on the text screen when its destination overlaps above its source. strtoull
 * accepts no sign or leading space and wraps on overflow. A death test under AddressSanitizer
 * checks that accesses past a block are reported, and parse_u64_checked is held to its 0, -22 and
 * -34 results.
 */
#include "runtime/strlib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakes/screen.h"

using namespace varnu;

TEST(StrLib, MemcmpAnswersOnlyZeroOrOne) {
    EXPECT_EQ(varnu::memcmp("abc", "abc", 3), 0);
    EXPECT_EQ(varnu::memcmp("abc", "abd", 3), 1);
    EXPECT_EQ(varnu::memcmp("abd", "abc", 3), 1);
    // 0x01 against 0xff still gives 1, never a negative value.
    EXPECT_EQ(varnu::memcmp("\x01", "\xff", 1), 1);
    EXPECT_EQ(varnu::memcmp("abX", "abY", 2), 0);
}

TEST(StrLib, CompareResults) {
    struct {
        const char *a, *b;
        int want;
    } cmp[] = {{"b", "a", 1}, {"a", "d", -3}, {"", "", 0}, {"abc", "ab", 'c'}, {"ab", "abc", -'c'},
               {"\xff", "a", 0xff - 'a'}, {"same", "same", 0}};
    for (auto& c : cmp) EXPECT_EQ(varnu::strcmp(c.a, c.b), c.want) << c.a << " vs " << c.b;

    struct {
        const char *a, *b;
        size_t n;
        int want;
    } ncmp[] = {{"a", "d", 5, -1}, {"d", "a", 5, 1}, {"abc", "abd", 2, 0}, {"abc", "abd", 3, -1},
                {"x", "y", 0, 0},  {"ab", "ab", 9, 0}, {"ab", "abc", 9, -1}, {"\xff", "a", 1, 1}};
    for (auto& c : ncmp) EXPECT_EQ(varnu::strncmp(c.a, c.b, c.n), c.want) << c.a << " vs " << c.b << " n=" << c.n;
}

TEST(StrLib, LengthsAndSearches) {
    EXPECT_EQ(varnu::strlen(""), 0u);
    EXPECT_EQ(varnu::strlen("hello"), 5u);
    EXPECT_EQ(varnu::strnlen("hello", 3), 3u);
    EXPECT_EQ(varnu::strnlen("hello", 0), 0u);
    EXPECT_EQ(varnu::strnlen("", 10), 0u);
    EXPECT_EQ(varnu::strnlen("hi", 10), 2u);

    const char* s = "hello";
    EXPECT_EQ(varnu::strchr(s, 'l'), s + 2);
    EXPECT_EQ(varnu::strchr(s, 0), s + 5);
    EXPECT_EQ(varnu::strchr(s, 'z'), nullptr);
    // An empty needle matches at the start, and an empty haystack matches nothing longer.
    EXPECT_EQ(varnu::strstr(s, ""), s);
    EXPECT_EQ(varnu::strstr("", "a"), nullptr);
    EXPECT_EQ(varnu::strstr(s, "llo"), s + 2);
    EXPECT_EQ(varnu::strstr(s, "hello!"), nullptr);
    const char* t = "aaab";
    EXPECT_EQ(varnu::strstr(t, "ab"), t + 2);
    EXPECT_EQ(varnu::strstr(t, "b"), t + 3);
}

TEST(StrLib, MoveAndSet) {
    // Every overlap direction and a spread of lengths around the 8-byte
    // word size, checked against a byte-by-byte model.
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u}) {
        for (int shift : {-9, -8, -3, -1, 0, 1, 3, 8, 9}) {
            std::vector<uint8_t> buf(200), model;
            for (size_t i = 0; i < buf.size(); i++) buf[i] = (uint8_t)(i * 7 + 1);
            model = buf;
            // Shifts from -9 to +9 put the destination below, on top of, or above the source at
            // 50, overlapping or not depending on n.
            size_t src = 50, dst = 50 + shift;
            // Copying through a temporary gives the model the result of a non-overlapping move.
            std::vector<uint8_t> tmp(model.begin() + src, model.begin() + src + n);
            std::copy(tmp.begin(), tmp.end(), model.begin() + dst);
            EXPECT_EQ(varnu::memmove(buf.data() + dst, buf.data() + src, n), buf.data() + dst);
            EXPECT_EQ(buf, model) << "n=" << n << " shift=" << shift;
        }
    }
    std::vector<uint8_t> b(20, 1);
    // Only the low byte of the value is used, so 0x1ab fills with 0xab.
    EXPECT_EQ(varnu::memset(b.data() + 2, 0x1ab, 5), b.data() + 2);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(b[2], 0xab);
    EXPECT_EQ(b[6], 0xab);
    EXPECT_EQ(b[7], 1);
}

TEST(StrLib, MemcpyWarnsOnlyWhenTheDestinationOverlapsAbove) {
    fake::text_screen screen(80, 25);
    char buf[16] = "abcdefgh";
    varnu::memcpy(buf, buf + 1, 4);  // destination below: safe, silent
    EXPECT_STREQ(buf, "bcdeefgh");
    EXPECT_EQ(screen.all().find("memcpy"), std::string::npos);

    char a[16] = "abcdefgh", b[16] = "abcdefgh";
    // This destination lies above the source and overlaps it. The result still equals memmove's,
    // aabcdfgh, and the warning is printed on row 2.
    varnu::memcpy(a + 1, a, 4);
    varnu::memmove(b + 1, b, 4);
    EXPECT_STREQ(a, b);
    EXPECT_STREQ(a, "aabcdfgh");
    EXPECT_EQ(screen.row(2), "Avoiding potentially unsafe overlapping memcpy()!");
}

// The compare, fill and copy are string instructions in inline assembly;
// the host build reports their accesses past a block as the sanitizer
// reports a plain access, or every test would miss an overrun through them.
TEST(StrLibDeathTest, AccessesPastABlockAreReported) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs AddressSanitizer, which reports the accesses; without it they would overrun the blocks";
#endif
    // The threadsafe style runs each death check in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct row {
        const char* why;
        void (*run)(uint8_t* block, uint8_t* other, size_t n);  // block has 8 bytes, other 32
    };
    const row rows[] = {
        {"memcmp reading on past equal bytes", [](uint8_t* b, uint8_t* o, size_t n) { varnu::memcmp(o, b, n); }},
        {"memset writing past", [](uint8_t* b, uint8_t*, size_t n) { varnu::memset(b, 0, n); }},
        {"memcpy reading past", [](uint8_t* b, uint8_t* o, size_t n) { varnu::memcpy(o, b, n); }},
        {"memcpy writing past", [](uint8_t* b, uint8_t* o, size_t n) { varnu::memcpy(b, o, n); }},
        {"memmove writing past", [](uint8_t* b, uint8_t* o, size_t n) { varnu::memmove(b, o, n); }},
    };
    for (const auto& r : rows) {
        auto block = std::make_unique<uint8_t[]>(8);
        auto other = std::make_unique<uint8_t[]>(32);
        // Nine bytes reach one past the 8-byte block, and the sanitizer report must name a
        // heap-buffer-overflow.
        EXPECT_DEATH(r.run(block.get(), other.get(), 9), "heap-buffer-overflow") << r.why;
        r.run(block.get(), other.get(), 8);  // the whole block and no more is fine
    }
    // A comparison reads up to the first byte that differs, no further.
    auto block = std::make_unique<uint8_t[]>(8);
    uint8_t other[32] = {1};
    // make_unique zero-fills block, and other starts with 1. The very first bytes differ, so even
    // with n = 32 nothing past block's 8 bytes is read.
    EXPECT_EQ(varnu::memcmp(block.get(), other, 32), 1);
}

TEST(StrLib, Strtoull) {
    struct {
        const char* text;
        int base;
        unsigned long long value;
        size_t end;
    } cases[] = {
        {"0x", 0, 0, 1},           // base 8, one digit read
        {"0x", 16, 0, 2},          // prefix skipped whatever follows
        {"0x1f", 0, 0x1f, 4},      {"0X1F", 16, 0x1f, 4}, {"0x1f", 10, 0, 1},
        {"1g", 36, 1, 1},          // letters beyond 'f' are never digits
        {"017", 0, 017, 3},        {"019", 0, 01, 2},     {"123abc", 10, 123, 3},
        {" 12", 10, 0, 0},         {"-5", 10, 0, 0},      {"+5", 10, 0, 0},
        {"18446744073709551615", 10, ~0ull, 20},
        {"18446744073709551616", 10, 0, 20},  // wraps
        {"ff", 16, 255, 2},        {"", 0, 0, 0},         {"0", 0, 0, 1},
        {"0xg", 0, 0, 1},
    };
    // end marks where parsing stopped. Base 0 picks 16 after 0x, 8 after a leading 0, and 10
    // otherwise. With base 0 and "0x" the 0 is read as an octal digit and the x stops it.
    for (auto& c : cases) {
        char* end = nullptr;
        EXPECT_EQ(varnu::strtoull(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(end - c.text, (ptrdiff_t)c.end) << c.text << " base " << c.base;
    }
    EXPECT_EQ(varnu::strtoull("42", nullptr, 10), 42u);
    char* end;
    // strtoll takes a minus sign but, like strtoull, gives 0 for a leading +.
    EXPECT_EQ(varnu::strtoll("-42x", &end, 10), -42);
    EXPECT_EQ(*end, 'x');
    EXPECT_EQ(varnu::strtoll("+42", &end, 10), 0);
    EXPECT_EQ(varnu::strtoll("0x10", nullptr, 0), 16);
}

// One leading + and one trailing newline are accepted. An empty text, a stray character, a minus
// sign, a digit outside the base or a second newline give -22. A value above 2^64 - 1 gives -34.
TEST(StrLib, ParseU64Checked) {
    struct {
        const char* text;
        unsigned base;
        int ret;
        uint64_t value;
    } cases[] = {
        {"+42\n", 0, 0, 42},
        {"42\n\n", 0, -22, 0},
        {"", 0, -22, 0},
        {"+", 0, -22, 0},
        {"++1", 0, -22, 0},
        {"0x10", 0, 0, 16},
        {"0x10", 16, 0, 16},
        {"10", 16, 0, 16},
        {"010", 0, 0, 8},
        {"19", 8, -22, 0},
        {"18446744073709551615", 10, 0, ~0ull},
        {"18446744073709551616", 10, -34, 0},
        {"99999999999999999999", 10, -34, 0},
        {"0xffffffffffffffff", 0, 0, ~0ull},
        {"0x10000000000000000", 0, -34, 0},
        {"1777777777777777777777", 8, 0, ~0ull},
        {"2000000000000000000000", 8, -34, 0},
        {"12 ", 10, -22, 0},
        {"-1", 10, -22, 0},
    };
    for (auto& c : cases) {
        uint64_t v = 0xdead;
        EXPECT_EQ(parse_u64_checked(c.text, c.base, &v), c.ret) << c.text;
        // The 0xdead sentinel shows the value is written only when the result is 0.
        EXPECT_EQ(v, c.ret == 0 ? c.value : 0xdead) << c.text;
    }
}
