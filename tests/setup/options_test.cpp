// Option lookup over the real-mode command-line window, the callers' rule
// for unreadable lines, the segment copies, and the string functions.
#include "image/setup/options.h"
#include "image/setup/strings.h"
#include "setup_test.h"

using namespace varnu::setup;
using namespace varnu::setup::test;

namespace {

struct Options : SetupTest {};

constexpr uint32_t LINE = 0x20000;

int32_t value(const std::string& line, const char* opt, char* buf, int32_t size) {
    fake::put_cmdline(LINE, line);
    return setup_option_value(LINE, opt, buf, size);
}

int32_t flag(const std::string& line, const char* opt) {
    fake::put_cmdline(LINE, line);
    return setup_option_flag(LINE, opt);
}

}  // namespace

TEST_F(Options, FlagPositions) {
    struct {
        const char* line;
        const char* opt;
        int32_t pos;
    } cases[] = {
        {"mem=1G quiet", "quiet", 8},
        {"mem=1G quiet", "qui", 0},
        {"quiet=1", "quiet", 0},
        {"quietly quiet", "quiet", 9},
        {"quiet", "quiet", 1},
        {"  debug  ", "debug", 3},
        {"a\x01" "debug", "debug", 3},  // every byte up to 0x20 separates words
        {"a\xa0" "debug", "debug", 0},  // 0xa0 does not
        {"", "debug", 0},
        {"xdebug debugx", "debug", 0},
        {"a!debug", "debug", 0},  // '!', just above the blank, is part of a word
        {"debugdebug", "debug", 0},  // nor is a word repeated without a blank the word
        {"debugdebug debug", "debug", 12},
        {"debug,debug", "debug", 0},  // nor is one that holds it again after one other byte
        {"debugXdebug", "debug", 0},
        {"debug,debug debug", "debug", 13},
    };
    for (auto& c : cases) EXPECT_EQ(flag(c.line, c.opt), c.pos) << c.line;
    EXPECT_EQ(setup_option_flag(0, "debug"), -1);
}

TEST_F(Options, ValuesLastOccurrenceAndCutting) {
    char buf[64];
    EXPECT_EQ(value("console=ttyS0 console=uart,io,0x3f8", "console", buf, sizeof buf), 13);
    EXPECT_STREQ(buf, "uart,io,0x3f8");

    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(value("consolex=1", "console", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");

    EXPECT_EQ(value("edd=", "edd", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(value("edd", "edd", buf, sizeof buf), -1);
    // A blank met while the name is being compared starts a new word.
    EXPECT_EQ(value("me mem=1", "mem", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "1");
    // '!', just above the blank, neither ends a value nor starts a name;
    // the name repeated without a blank is another name.
    EXPECT_EQ(value("memmap=64M!256M", "memmap", buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "64M!256M");
    EXPECT_EQ(value("memmap=1G!mem=2G", "mem", buf, sizeof buf), -1);
    EXPECT_EQ(value("memmem=1", "mem", buf, sizeof buf), -1);
    EXPECT_EQ(value("mem,mem=1", "mem", buf, sizeof buf), -1);
    EXPECT_EQ(value("mem=2 memXmem=1", "mem", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "2");

    // The full length is returned; the buffer holds size - 1 bytes.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(value("edd=skipmbr", "edd", small, 3), 7);
    EXPECT_STREQ(small, "sk");
    EXPECT_EQ(small[3], 'x');

    // Nothing is written with a size of 0.
    char none = 'x';
    EXPECT_EQ(value("edd=on", "edd", &none, 0), 2);
    EXPECT_EQ(none, 'x');

    EXPECT_EQ(setup_option_value(0, "edd", buf, sizeof buf), -1);
}

TEST_F(Options, WindowEndsAtTheSegment) {
    // No terminator: the scan stops where the segment window ends, 65536
    // minus the address's low four bits after its start.
    uint32_t addr = 0x3000f;
    auto& mem = rmm().mem;
    std::memset(&mem[addr], 'a', 0x20000);
    std::memcpy(&mem[addr + 65521 - 7], " quiet ", 7);  // the window's last seven bytes
    EXPECT_EQ(setup_option_flag(addr, "quiet"), 65521 - 5);
    std::memcpy(&mem[addr + 65521 - 7], "aquiet ", 7);
    std::memcpy(&mem[addr + 65521], " quiet ", 7);  // beyond the window
    EXPECT_EQ(setup_option_flag(addr, "quiet"), 0);
    // A word that the window's end cuts is no flag.
    std::memcpy(&mem[addr + 65521 - 6], " quiet", 6);
    EXPECT_EQ(setup_option_flag(addr, "quiet"), 0);
    char buf[8];
    std::memcpy(&mem[addr + 65521 - 6], " edd=o", 6);
    EXPECT_EQ(setup_option_value(addr, "edd", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "o");
}

TEST_F(Options, UnreadableLinesCallersRule) {
    char buf[16];
    struct {
        uint32_t addr;
        bool flags_present;
    } cases[] = {{0, true}, {0x100000, true}, {0x7fffffff, true}, {0xffff0, false}};
    for (auto& c : cases) {
        fake::reset_setup();
        if (c.addr && c.addr < 0x100000) fake::put_cmdline(c.addr, "edd=on");
        setup_boot_page.hdr.cmdline_addr_lo = c.addr;
        EXPECT_EQ(option_flag("debug"), c.flags_present) << std::hex << c.addr;
        EXPECT_EQ(option_flag("quiet"), c.flags_present) << std::hex << c.addr;
        EXPECT_EQ(option_value("edd", buf, sizeof buf) > 0, !c.flags_present) << std::hex << c.addr;
    }
}

TEST_F(Options, SegmentCopies) {
    rm::set_fs(0xb800);
    uint8_t src[11];
    for (int i = 0; i < 11; i++) src[i] = (uint8_t)(i + 1);
    copy_to_fs(3, src, sizeof src);
    EXPECT_EQ(0, std::memcmp(&rmm().mem[0xb8003], src, sizeof src));
    EXPECT_EQ(rmm().mem[0xb8002], 0);
    EXPECT_EQ(rmm().mem[0xb800e], 0);
    uint8_t back[12] = {};
    copy_from_fs(back, 3, 11);
    EXPECT_EQ(0, std::memcmp(back, src, 11));
    EXPECT_EQ(back[11], 0);

    uint8_t d[7] = {};
    setup_memcpy(d, src, 7);
    EXPECT_EQ(0, std::memcmp(d, src, 7));
    setup_memset(d, 0x13, 6);
    EXPECT_EQ(d[5], 0x13);
    EXPECT_EQ(d[6], 7);
}

TEST(SetupStrings, Rules) {
    EXPECT_EQ(varnu::setup::strcmp("b", "a"), 1);
    EXPECT_EQ(varnu::setup::strcmp("a", "d"), -3);
    EXPECT_EQ(varnu::setup::strcmp("on", "on"), 0);
    EXPECT_EQ(varnu::setup::strncmp("a", "d", 5), -1);
    EXPECT_EQ(varnu::setup::strncmp("uart8250,io,x", "uart8250,io,", 12), 0);
    EXPECT_EQ(varnu::setup::memcmp("ab", "ac", 2), 1);
    EXPECT_EQ(varnu::setup::memcmp("ac", "ab", 2), 1);
    EXPECT_EQ(varnu::setup::strnlen("abc", 2), 2u);
    const char* s = "abc";
    EXPECT_EQ(varnu::setup::strchr(s, 0), s + 3);
    EXPECT_EQ(varnu::setup::strstr(s, ""), s);
    EXPECT_EQ(varnu::setup::strstr("", "a"), nullptr);
    EXPECT_STREQ(varnu::setup::strstr("xabc", "bc"), "bc");
}

TEST(SetupStrings, Numbers) {
    const char* end;
    struct {
        const char* text;
        int base;
        uint64_t value;
        int consumed;
    } cases[] = {
        {"0x", 0, 0, 1},  {"0x", 16, 0, 2},     {"1g", 36, 1, 1},        {"0x3f8,", 0, 0x3f8, 5},
        {"010", 0, 8, 3}, {"115200n8", 0, 115200, 6}, {"18446744073709551616", 10, 0, 20},
    };
    for (auto& c : cases) {
        EXPECT_EQ(varnu::setup::strtoull(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(end - c.text, c.consumed) << c.text;
    }
    EXPECT_EQ(varnu::setup::strtoll("-5", nullptr, 0), -5);
    EXPECT_EQ(varnu::setup::strtoll("4294967297", nullptr, 0), 1);  // the low half

    uint64_t v = 7;
    EXPECT_EQ(varnu::setup::parse_u64_checked("+42\n", 0, &v), 0);
    EXPECT_EQ(v, 42u);
    EXPECT_EQ(varnu::setup::parse_u64_checked("42\n\n", 0, &v), -22);
    EXPECT_EQ(varnu::setup::parse_u64_checked("", 0, &v), -22);
    EXPECT_EQ(varnu::setup::parse_u64_checked("18446744073709551616", 0, &v), -34);
    EXPECT_EQ(varnu::setup::parse_u64_checked("18446744073709551615", 0, &v), 0);
    EXPECT_EQ(v, ~0ull);
    EXPECT_EQ(varnu::setup::parse_u64_checked("0xffffffffffffffff", 0, &v), 0);
    EXPECT_EQ(varnu::setup::parse_u64_checked("0x10000000000000000", 0, &v), -34);
    uint32_t w = 9;
    EXPECT_EQ(varnu::setup::setup_parse_ulong_checked("0x100000000", 0, &w), -34);
    EXPECT_EQ(w, 9u);
    EXPECT_EQ(varnu::setup::setup_parse_ulong_checked("0xffffffff", 0, &w), 0);
    EXPECT_EQ(w, 0xffffffffu);
}
