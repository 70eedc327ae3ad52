#include "runtime/cmdline.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakes/sim_memory.h"
#include "runtime/boot_page.h"

using namespace varnu;

namespace {

// A line lent to the code at its own host address, terminator included.
struct lent_line {
    std::string text;
    fake::host_mapping lent;
    explicit lent_line(std::string s) : text(std::move(s)), lent(text.c_str(), text.size() + 1) {}
    uint64_t address() const { return lent.address(); }
};

// A 64 KiB line window followed by a page that faults on any access.
class guarded_window {
public:
    guarded_window() {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        size_t total = cmdline_window_size + page_;
        base_ = static_cast<uint8_t*>(mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) throw std::runtime_error("mmap");
        mprotect(base_ + cmdline_window_size, page_, PROT_NONE);
        lent_ = std::make_unique<fake::host_mapping>(base_, cmdline_window_size);
    }
    ~guarded_window() { munmap(base_, cmdline_window_size + page_); }
    // Writes text so that it ends exactly at the guard page, without a
    // terminator; the line starts a few bytes into the window.
    uint64_t place_at_end(const std::string& text, size_t start = 5) {
        std::memset(base_, 'a', cmdline_window_size);
        uint8_t* line = base_ + start;
        std::memcpy(base_ + cmdline_window_size - text.size(), text.data(), text.size());
        return lent_->address() + (line - base_);
    }

private:
    size_t page_;
    uint8_t* base_;
    std::unique_ptr<fake::host_mapping> lent_;
};

}  // namespace

TEST(CmdlineFinders, WholeWordFirstOccurrence) {
    struct {
        const char* line;
        const char* option;
        int want;
    } cases[] = {
        {"quiet nokaslr", "nokaslr", 7},
        {"nokaslr", "nokaslr", 1},
        {"  nokaslr  ", "nokaslr", 3},
        {"nokaslr quiet nokaslr", "nokaslr", 1},
        {"xnokaslr nokaslrx", "nokaslr", 0},
        {"nokaslr=1", "nokaslr", 0},
        {"NOKASLR", "nokaslr", 0},
        {"", "nokaslr", 0},
        // A proper prefix followed by one blank hides the next word; two
        // blanks do not.
        {"nok nokaslr", "nokaslr", 0},
        {"nok  nokaslr", "nokaslr", 6},
        // Every byte 0x01-0x20 separates words; 0xa0 does not.
        {"a\tnokaslr", "nokaslr", 3},
        {"a\x01nokaslr\x1f", "nokaslr", 3},
        {"a\xa0nokaslr", "nokaslr", 0},
        // The byte above the blank is part of a word, as in memmap=SIZE!START.
        {"memmap=1G!nokaslr", "nokaslr", 0},
        // A word that repeats the option without a blank is another word.
        {"nokaslrnokaslr", "nokaslr", 0},
        {"nokaslrnokaslr nokaslr", "nokaslr", 16},
        // So is one that holds it again after one other byte: the whole
        // word is passed over, not only the byte after the match.
        {"nokaslr,nokaslr", "nokaslr", 0},
        {"nokaslrXnokaslr", "nokaslr", 0},
        {"nokaslr,nokaslr nokaslr", "nokaslr", 17},
        {"mem_encrypt=on mem_encrypt=off", "mem_encrypt=on", 1},
        {"mem_encrypt=on mem_encrypt=off", "mem_encrypt=off", 16},
    };
    for (auto& c : cases) {
        lent_line line(c.line);
        EXPECT_EQ(scan_cmdline_for_word(line.address(), c.option), c.want) << '"' << c.line << "\" " << c.option;
    }
    EXPECT_EQ(scan_cmdline_for_word(0, "nokaslr"), -1);
}

TEST(CmdlineFinders, LastValueWins) {
    struct {
        const char* line;
        const char* name;
        int size;
        int want;
        const char* value;
    } cases[] = {
        {"mem=1G mem=2G", "mem", 8, 2, "2G"},
        {"mem=1G mem=2G", "mem", 2, 2, "2"},
        {"mem=1G memory=5 mem", "mem", 8, 2, "1G"},
        {"a mem=123456789", "mem", 4, 9, "123"},
        // A blank met while the name is being compared starts a new word.
        {"me mem=1", "mem", 8, 1, "1"},
        {"memory=1", "mem", 8, -1, ""},
        {"mem", "mem", 8, -1, ""},
        {"xmem=1", "mem", 8, -1, ""},
        {"mem=", "mem", 8, 0, ""},
        {"mem=5 mem=", "mem", 8, 0, ""},
        {"mem=a=b", "mem", 8, 3, "a=b"},
        {"mem=\xa0x\x01y", "mem", 8, 2, "\xa0x"},
        {"mem=1G", "mem", 1, 2, ""},
        // '!' (just above the blank) neither ends a value nor starts a name.
        {"memmap=64M!256M", "memmap", 16, 8, "64M!256M"},
        {"memmap=1G!mem=2G", "mem", 8, -1, ""},
        // The name repeated without a blank is another name, after one other
        // byte too.
        {"memmem=1", "mem", 8, -1, ""},
        {"mem,mem=1", "mem", 8, -1, ""},
        {"mem=2 memXmem=1", "mem", 8, 1, "2"},
    };
    for (auto& c : cases) {
        lent_line line(c.line);
        std::vector<char> buf(c.size + 8, '#');
        EXPECT_EQ(scan_cmdline_for_value(line.address(), c.name, buf.data(), c.size), c.want) << c.line;
        EXPECT_STREQ(buf.data(), c.value) << c.line;
        for (size_t i = c.size; i < buf.size(); i++) EXPECT_EQ(buf[i], '#') << c.line << " byte " << i;
    }
    // Size 0 writes nothing at all; no command line is -1.
    lent_line line("mem=4G");
    char canary = '#';
    EXPECT_EQ(scan_cmdline_for_value(line.address(), "mem", &canary, 0), 2);
    EXPECT_EQ(canary, '#');
    EXPECT_EQ(scan_cmdline_for_value(0, "mem", &canary, 1), -1);
}

TEST(CmdlineFinders, StopAtTheWindowEnd) {
    guarded_window w;
    char buf[8];
    // A line without a terminator that fills the window to the guard page.
    uint64_t line = w.place_at_end("");
    EXPECT_EQ(scan_cmdline_for_word(line, "nokaslr"), 0);
    EXPECT_EQ(scan_cmdline_for_value(line, "aaa", buf, sizeof(buf)), -1);

    // The window end ends a value as the terminator does.
    line = w.place_at_end(" mem=5");
    EXPECT_EQ(scan_cmdline_for_value(line, "mem", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "5");
    line = w.place_at_end(" mem=");
    EXPECT_EQ(scan_cmdline_for_value(line, "mem", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "");
    line = w.place_at_end(" mem=12345678901");
    EXPECT_EQ(scan_cmdline_for_value(line, "mem", buf, sizeof(buf)), 11);
    EXPECT_STREQ(buf, "1234567");
    // The window starts at the 16-byte boundary below the line, so a line
    // 5 bytes in has 5 bytes less to search.
    line = w.place_at_end(" x");
    EXPECT_EQ(scan_cmdline_for_word(line, "x"), 0);  // reaching the end is not a terminator
    line = w.place_at_end(" x ");
    EXPECT_EQ(scan_cmdline_for_word(line, "x"), (int)(cmdline_window_size - 5 - 1));
}

TEST(CmdlineFinders, PageCommandLineAddress) {
    // The line lies above 4 GiB: both halves of the address count.
    fake::phys_window mem(0x123456780, 64);
    std::strcpy(reinterpret_cast<char*>(mem.host()), "quiet no5lvl mem=3G");
    loader_info_page page{};
    page.cmdline_addr_hi = 1;
    page.hdr.cmdline_addr_lo = 0x23456780;
    loader_info_page* saved = active_loader_page;
    active_loader_page = &page;
    EXPECT_EQ(boot_cmdline_address(), 0x123456780u);
    EXPECT_EQ(boot_option_flag("no5lvl"), 7);
    EXPECT_EQ(boot_option_flag("nokaslr"), 0);
    char buf[8];
    EXPECT_EQ(boot_option_value("mem", buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "3G");
    // No command line: the flag lookup says -1, which presence tests read
    // as absent.
    page.cmdline_addr_hi = 0;
    page.hdr.cmdline_addr_lo = 0;
    EXPECT_EQ(boot_option_flag("nokaslr"), -1);
    active_loader_page = saved;
}

TEST(CmdlineParsers, CharacterClasses) {
    // Against the C library's classification of ASCII.
    for (int c = 0; c < 0x80; c++) {
        uint8_t want = (isupper(c) ? CC_UPPER : 0) | (islower(c) ? CC_LOWER : 0) | (isdigit(c) ? CC_DIGIT : 0) |
                       (iscntrl(c) ? CC_CNTRL : 0) | (ispunct(c) ? CC_PUNCT : 0) | (isspace(c) ? CC_SPACE : 0) |
                       (isxdigit(c) && isalpha(c) ? CC_XDIGIT : 0) | (c == ' ' ? CC_HARD_SPACE : 0);
        EXPECT_EQ(char_class_table[c], want) << "byte 0x" << std::hex << c;
    }
    // The upper half of ISO 8859-1.
    struct {
        int first, last;
        uint8_t classes;
    } rows[] = {{0x80, 0x9f, 0},        {0xa0, 0xa0, CC_SPACE | CC_HARD_SPACE},
                {0xa1, 0xbf, CC_PUNCT}, {0xc0, 0xd6, CC_UPPER}, {0xd7, 0xd7, CC_PUNCT},
                {0xd8, 0xde, CC_UPPER}, {0xdf, 0xf6, CC_LOWER}, {0xf7, 0xf7, CC_PUNCT}, {0xf8, 0xff, CC_LOWER}};
    for (auto& r : rows)
        for (int c = r.first; c <= r.last; c++) EXPECT_EQ(char_class_table[c], r.classes) << "byte 0x" << std::hex << c;

    std::string s = " \t\n\xa0x";
    EXPECT_EQ(first_nonspace(s.c_str()), s.c_str() + 4);
    s = "\x01x";
    EXPECT_EQ(first_nonspace(s.c_str()), s.c_str());
    s = "";
    EXPECT_EQ(first_nonspace(s.c_str()), s.c_str());
}

TEST(CmdlineParsers, SplitNextParam) {
    struct {
        const char* text;
        const char* param;
        const char* value;  // nullptr: no value
        const char* rest;
    } cases[] = {
        {"a=\"x y\" d", "a", "x y", "d"},
        {"\"x y\"", "x y", nullptr, ""},
        {"\"a=x y\" z", "a", "x y", "z"},
        {"=v", "=v", nullptr, ""},
        {"=a=b", "=a", "b", ""},
        {"a=b=c", "a", "b=c", ""},
        {"a=\"q\"", "a", "q", ""},
        {"a=", "a", "", ""},
        {"a   b", "a", nullptr, "b"},
        {"a\tb", "a", nullptr, "b"},
        {"a\xa0" "b", "a", nullptr, "b"},
        {"a\x01" "b c", "a\x01" "b", nullptr, "c"},
        {"a \xa0\t", "a", nullptr, ""},
        {"", "", nullptr, ""},
    };
    for (auto& c : cases) {
        std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
        char *param, *value;
        char* next = split_next_param(text.data(), &param, &value);
        EXPECT_STREQ(param, c.param) << c.text;
        if (c.value)
            EXPECT_STREQ(value, c.value) << c.text;
        else
            EXPECT_EQ(value, nullptr) << c.text;
        EXPECT_STREQ(next, c.rest) << c.text;
        EXPECT_TRUE(next >= text.data() && next < text.data() + text.size()) << c.text;
    }
}

TEST(CmdlineParsers, SizesAndLists) {
    struct {
        const char* text;
        uint64_t want;
        size_t used;
    } sizes[] = {
        {"4k", 4096, 2},         {"0x10M", 16ull << 20, 5}, {"12x", 12, 2},     {"1G", 1ull << 30, 2},
        {"3t", 3ull << 40, 2},   {"1P", 1ull << 50, 2},     {"2e", 1ull << 61, 2}, {"16E", 0, 3},
        {"010", 8, 3},           {"", 0, 0},                {"k", 0, 1},        {"0x", 0, 1},
    };
    for (auto& s : sizes) {
        char* end = nullptr;
        EXPECT_EQ(parse_size_suffixed(s.text, &end), s.want) << s.text;
        EXPECT_EQ(end, s.text + s.used) << s.text;
        EXPECT_EQ(parse_size_suffixed(s.text, nullptr), s.want) << s.text;
    }

    struct {
        const char* list;
        const char* word;
        bool want;
    } lists[] = {
        {"debug,nochunk", "nochunk", true}, {"nochunk", "nochunk", true},  {"nochunk,debug", "nochunk", true},
        {"nochunks", "nochunk", false},     {"", "nochunk", false},        {"xnochunk", "nochunk", false},
        {"a,,nochunk", "nochunk", true},    {"noch", "nochunk", false},    {"on", "on", true},
        {"off,on", "off", true},            {"debug,", "nochunk", false},
    };
    for (auto& l : lists) EXPECT_EQ(list_has_word(l.list, l.word), l.want) << l.list << " / " << l.word;
}

TEST(CmdlineParsers, ReadListInt) {
    struct {
        const char* text;
        int want_r;
        int value;
        size_t cursor;
    } cases[] = {
        {"7", 1, 7, 1},   {"7,8", 2, 7, 2},  {"7-9", 3, 7, 1},   {"-7", 1, -7, 2},
        {"0x10x", 1, 16, 4}, {"-", 0, 0, 1},  {"x", 0, 0, 0},     {"", 0, 12345, 0},
    };
    for (auto& c : cases) {
        char* cursor = const_cast<char*>(c.text);
        int value = 12345;
        EXPECT_EQ(read_list_int(&cursor, &value), c.want_r) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(cursor, c.text + c.cursor) << c.text;
    }
    char* none = nullptr;
    EXPECT_EQ(read_list_int(&none, nullptr), 0);
    EXPECT_EQ(read_list_int(nullptr, nullptr), 0);
}

TEST(CmdlineParsers, ReadIntList) {
    struct {
        const char* text;
        int capacity;
        std::vector<int> want;  // element 0 is the count
        size_t cursor;
    } cases[] = {
        {"1,3-6,9", 10, {6, 1, 3, 4, 5, 6, 9}, 7},
        {"1,3-6,9", 0, {6}, 7},  // counting only
        {"-3--1", 10, {3, -3, -2, -1}, 5},
        {"5-5", 10, {1, 5}, 3},
        {"5-1,7", 10, {0}, 2},  // a backward range ends the list
        {"1,2,3,4,5", 3, {2, 1, 2}, 4},
        {"", 4, {0}, 0},
        // Ranges stop at the array's end and count only what they stored.
        {"1-100", 4, {3, 1, 2, 3}, 2},
        {"5,1-100,7", 4, {3, 5, 1, 2}, 4},
        {"1-3", 4, {3, 1, 2, 3}, 3},
    };
    for (auto& c : cases) {
        // Exactly capacity elements (one for counting), so a store past the
        // end is caught.
        std::vector<int> array(c.capacity ? c.capacity : 1, -999);
        char* end = read_int_list(c.text, c.capacity, array.data());
        EXPECT_EQ(end, c.text + c.cursor) << c.text << " capacity " << c.capacity;
        EXPECT_EQ(array[0], c.want[0]) << c.text << " capacity " << c.capacity;
        for (size_t i = 1; i < c.want.size(); i++) EXPECT_EQ(array[i], c.want[i]) << c.text << " element " << i;
    }
}
