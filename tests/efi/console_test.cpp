#include "efi/console.h"

#include <gtest/gtest.h>

#include <string>

#include "efi/fake_firmware.h"

using namespace varnu;

namespace {

class Console : public ::testing::Test {
protected:
    fake::firmware fw;
    void SetUp() override {
        fw.install();
        efi_log_level = 5;
    }
    void TearDown() override { efi_log_level = 5; }
};

struct level_case {
    int32_t log_level;
    const char* format;
    const char* shown;  // what reaches the console
    int32_t result;
};

TEST_F(Console, LevelsPrefixesAndMarkers) {
    const level_case cases[] = {
        // Default log level 5: errors and warnings print, information and debug do not.
        {5, EFI_MSG_ERR "ERROR: Failed to parse options\n", "EFI stub: ERROR: Failed to parse options\r\n", 31},
        {5, EFI_MSG_WARN "WARNING: w\n", "EFI stub: WARNING: w\r\n", 11},
        {5, EFI_MSG_INFO "UEFI Secure Boot is enabled.\n", "", 0},
        {5, EFI_MSG_DEBUG "DEBUG: d\n", "", 0},
        // "debug": everything prints, with the prefix.
        {10, EFI_MSG_INFO "UEFI Secure Boot is enabled.\n", "EFI stub: UEFI Secure Boot is enabled.\r\n", 29},
        {10, EFI_MSG_DEBUG "DEBUG: d\n", "EFI stub: DEBUG: d\r\n", 9},
        // "quiet": even errors are suppressed; unmarked text still prints.
        {3, EFI_MSG_ERR "ERROR: e\n", "", 0},
        {3, "plain\n", "plain\r\n", 6},
        // A continuation prints at every level, without prefix or marker.
        {3, EFI_MSG_CONT "more\n", "more\r\n", 5},
        {10, EFI_MSG_CONT "more", "more", 4},
        // 0x01 with another character is no marker: printed whole.
        {5, "\0018x\n", "\0018x\r\n", 4},
        {3, "\001", "\001", 1},
        // Level 0 is below every log level.
        {3, "\0010zero", "EFI stub: zero", 4},
    };
    for (const auto& c : cases) {
        fw.clear_console();
        efi_log_level = c.log_level;
        EXPECT_EQ(efi_console_printf(c.format), c.result) << c.format;
        EXPECT_EQ(fw.console_text(), c.shown) << c.format;
    }
}

TEST_F(Console, FormatsArguments) {
    EXPECT_EQ(efi_console_printf(EFI_MSG_ERR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n", 0x10ull), 51);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x10\r\n");
    fw.clear_console();
    static const uint16_t name[] = {'a', 0xe9, '\\', 'b', 0};
    efi_console_printf(EFI_MSG_ERR "ERROR: Failed to open file: %ls\n", name);
    EXPECT_EQ(fw.console, u"EFI stub: ERROR: Failed to open file: a\u00e9\\b\r\n");
}

TEST_F(Console, TruncationAt256Bytes) {
    std::string fits(255, 'x');
    EXPECT_EQ(efi_console_printf("%s", fits.c_str()), 255);
    EXPECT_EQ(fw.console_text(), fits);

    fw.clear_console();
    std::string over(256, 'y');
    EXPECT_EQ(efi_console_printf(EFI_MSG_ERR "%s", over.c_str()), -1);
    EXPECT_EQ(fw.console_text(), "EFI stub: " + std::string(255, 'y') + "[Message truncated]\r\n");
}

struct utf8_case {
    const char* bytes;
    std::u16string units;
};

TEST_F(Console, Utf8ToUtf16) {
    const utf8_case cases[] = {
        {"\xc3\xa9", u"\u00e9"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
        {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},  // U+10FFFF, the last code point
        // Overlong forms, surrogates and values beyond U+10FFFF: byte by byte.
        {"\xc0\x80", u"\u00c0\u0080"},
        {"\xe0\x80\xaf", u"\u00e0\u0080\u00af"},
        {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
        {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
        // Stray continuation bytes, 0xf8-0xff, a sequence cut by the end.
        {"\x80z", u"\u0080z"},
        {"\xf8\xff", u"\u00f8\u00ff"},
        {"a\xe2\x82", u"a\u00e2\u0082"},
        // A broken sequence is read again from its second byte.
        {"\xc3\xc3\xa9", u"\u00c3\u00e9"},
        {"\n", u"\r\n"},
        {"\r", u"\r"},
    };
    for (const auto& c : cases) {
        fw.clear_console();
        efi_console_write_utf8(c.bytes);
        EXPECT_EQ(fw.console, c.units) << c.bytes;
    }
}

TEST_F(Console, PiecesOfAtMost127Units) {
    efi_console_write_utf8("");
    EXPECT_EQ(fw.count("OutputString"), 0);

    std::string line(300, 'a');
    efi_console_write_utf8(line.c_str());
    EXPECT_EQ(fw.output_lengths, (std::vector<size_t>{126, 126, 48}));
    EXPECT_EQ(fw.console_text(), line);

    // 125 units waiting and a newline: the piece leaves with 127 units.
    fw.clear_console();
    std::string text = std::string(125, 'b') + "\nc";
    efi_console_write_utf8(text.c_str());
    EXPECT_EQ(fw.output_lengths, (std::vector<size_t>{127, 1}));
    EXPECT_EQ(fw.console.substr(125, 2), u"\r\n");

    // A surrogate pair after 125 units also leaves in the same piece.
    fw.clear_console();
    text = std::string(125, 'b') + "\xf0\x9f\x98\x80";
    efi_console_write_utf8(text.c_str());
    EXPECT_EQ(fw.output_lengths, (std::vector<size_t>{127}));
}

TEST_F(Console, AFailingConsoleLosesTheTextOnly) {
    fw.fail("OutputString", 0, EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_console_printf(EFI_MSG_ERR "ERROR: x\n"), 9);
    EXPECT_EQ(fw.count("OutputString"), 2);  // the prefix, then the text
    EXPECT_TRUE(fw.console.empty());
}

}  // namespace
