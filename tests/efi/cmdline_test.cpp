#include "efi/cmdline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "efi/console.h"
#include "efi/fake_firmware.h"
#include "efi/fake_tcg.h"
#include "efi/load_option.h"

using namespace varnu;

namespace {

// Load options as firmware passes them: UTF-16 units, with room after the
// counted bytes so that nothing reads past the buffer.
struct options_buffer {
    std::vector<uint8_t> bytes;
    explicit options_buffer(const std::u16string& text, bool nul = true) {
        bytes.resize(text.size() * 2 + (nul ? 2 : 0) + 8, 0);
        std::memcpy(bytes.data(), text.data(), text.size() * 2);
        size = (uint32_t)(text.size() * 2 + (nul ? 2 : 0));
    }
    explicit options_buffer(std::vector<uint8_t> raw) : bytes(std::move(raw)), size((uint32_t)bytes.size()) {
        bytes.resize(bytes.size() + 8, 0);
    }
    uint32_t size;
};

class Cmdline : public ::testing::Test {
protected:
    fake::firmware fw;
    efi_loaded_image_protocol image{};
    void SetUp() override {
        fw.install();
        efi_log_level = 5;
        efi_cmdline_reset_warnings_for_test();
    }
    void TearDown() override { efi_log_level = 5; }
    std::string convert(options_buffer& o, size_t* block_size = nullptr) {
        image.LoadOptions = o.size ? o.bytes.data() : nullptr;
        image.LoadOptionsSize = o.size;
        uint64_t line = efi_build_utf8_cmdline(&image);
        EXPECT_NE(line, 0u);
        auto* p = reinterpret_cast<char*>(line);
        EXPECT_EQ(fw.pool[p].type, EfiLoaderData);
        if (block_size) *block_size = fw.pool[p].size;
        return std::string(p);
    }
    std::string convert(const std::u16string& text) {
        options_buffer o(text);
        return convert(o);
    }
};

TEST_F(Cmdline, EmptyOptions) {
    options_buffer none(std::u16string(), false);
    size_t block = 0;
    EXPECT_EQ(convert(none, &block), "");
    EXPECT_EQ(block, 1u);
    EXPECT_EQ(fw.count("LocateProtocol"), 0);  // nothing to measure
}

TEST_F(Cmdline, Conversions) {
    struct row {
        std::u16string units;
        std::string utf8;
    };
    const row rows[] = {
        {u"root=/dev/sda quiet", "root=/dev/sda quiet"},
        {u"caf\u00e9", "caf\xc3\xa9"},
        {u"\u20ac1", "\xe2\x82\xac" "1"},
        {u"\xd83d\xde00!", "\xf0\x9f\x98\x80!"},
        {u"a\xdc00" u"b", "a\xef\xbf\xbd" "b"},  // a lone low surrogate: U+FFFD
        {u"one\ntwo", "one"},                    // a line feed ends the line
        {u"one\rtwo", "one\rtwo"},               // a carriage return does not
        {u"a\0b", "a"},
    };
    for (const auto& r : rows) EXPECT_EQ(convert(r.units), r.utf8);
    EXPECT_TRUE(fw.console.empty());
}

TEST_F(Cmdline, HighSurrogateInTheLastUnitIsDropped) {
    options_buffer o(u"ab\xd83d", false);
    size_t block = 0;
    EXPECT_EQ(convert(o, &block), "ab");
    EXPECT_EQ(block, 3u);
}

TEST_F(Cmdline, LoneHighSurrogateAtTheEndOfTheText) {
    // Counted as 3 bytes, but the formatter writes no character that could
    // need the next unit at the precision's end: the text is 3 bytes short.
    options_buffer o(u"ab\xd83d");
    size_t block = 0;
    EXPECT_EQ(convert(o, &block), "ab");
    EXPECT_EQ(block, 6u);
}

TEST_F(Cmdline, OddSizeIgnoresTheLastByte) {
    options_buffer o(u"abc", false);
    o.size = 5;
    EXPECT_EQ(convert(o), "ab");
}

TEST_F(Cmdline, LengthLimit) {
    std::u16string fits(2047, u'x');
    fits[100] = u' ';
    EXPECT_EQ(convert(fits).size(), 2047u);
    EXPECT_TRUE(fw.console.empty());

    std::u16string over = fits + u"y";
    over[2000] = u'\t';
    EXPECT_EQ(convert(over), std::string(100, 'x') + " " + std::string(1899, 'x'));
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Command line is too long: truncated to 2000 bytes\r\n");

    // White space inside quotes is no cut point; the quotes themselves count.
    fw.clear_console();
    std::u16string quoted = u"\"" + std::u16string(2998, u' ') + u"\"";
    EXPECT_EQ(convert(quoted), "");
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n");

    // Multi-byte characters count with their UTF-8 size.
    fw.clear_console();
    std::u16string wide = u"a " + std::u16string(1000, u'\u00e9');  // 2 + 2000 bytes
    EXPECT_EQ(convert(wide).size(), 2002u);
    wide += u"\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac";
    EXPECT_EQ(convert(wide), "a");
}

TEST_F(Cmdline, PoolFailure) {
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    options_buffer o(u"x");
    image.LoadOptions = o.bytes.data();
    image.LoadOptionsSize = o.size;
    EXPECT_EQ(efi_build_utf8_cmdline(&image), 0u);
}

TEST_F(Cmdline, RawOptionsAreMeasured) {
    fake::tcg2 tpm;
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    options_buffer o(u"quiet");
    EXPECT_EQ(convert(o), "quiet");
    ASSERT_EQ(tpm.calls.size(), 1u);
    EXPECT_EQ(tpm.calls[0].data, reinterpret_cast<uintptr_t>(o.bytes.data()));
    EXPECT_EQ(tpm.calls[0].size, 12u);
    EXPECT_EQ(tpm.calls[0].event.size(), 52u);
    // A failed measurement does not stop the conversion.
    tpm.hash_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(convert(o), "quiet");
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n");
}

using fake::a_path;
using fake::load_option;

TEST_F(Cmdline, WholeLoadOptionIsUnwrapped) {
    fake::tcg2 tpm;
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    options_buffer o(load_option(1, u"Varnu", a_path, 0, u"root=/dev/vda"));
    EXPECT_EQ(convert(o), "root=/dev/vda");
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
              "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n");
    // The measurement covers the whole record.
    ASSERT_EQ(tpm.calls.size(), 1u);
    EXPECT_EQ(tpm.calls[0].size, o.size);

    // Later in the same boot the unwrapping is silent.
    fw.clear_console();
    const void* p = o.bytes.data();
    uint32_t size = o.size;
    efi_unwrap_load_option(&p, &size);
    EXPECT_EQ(size, 26u);
    EXPECT_EQ(p, o.bytes.data() + o.size - 26);
    EXPECT_TRUE(fw.console.empty());
}

TEST_F(Cmdline, EmptyOptionalData) {
    options_buffer o(load_option(0x1f09, u"", a_path, 0, u""));
    size_t block = 0;
    EXPECT_EQ(convert(o, &block), "");
    EXPECT_EQ(block, 1u);
    EXPECT_NE(fw.console_text().find("Using OptionalData"), std::string::npos);
    const void* p = o.bytes.data();
    uint32_t size = o.size;
    efi_unwrap_load_option(&p, &size);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(Cmdline, NotALoadOption) {
    struct row {
        const char* why;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> no_nul = load_option(1, u"", {}, 0, u"");
    no_nul.resize(6);
    no_nul.insert(no_nul.end(), {'a', 0, 'b', 0});
    const row rows[] = {
        {"force-reconnect attribute", load_option(2, u"d", a_path, 0, u"x")},
        {"unknown attribute", load_option(0x10000, u"d", a_path, 0, u"x")},
        {"path list longer", load_option(1, u"d", a_path, 4, u"x")},
        {"path list shorter", load_option(1, u"d", a_path, -4, u"x")},
        {"node longer than the rest", load_option(1, u"d", {4, 1, 200, 0}, 0, u"")},
        {"node shorter than a header", load_option(1, u"d", {4, 1, 2, 0, 0x7f, 0xff, 4, 0}, 0, u"")},
        {"no end node", load_option(1, u"d", {4, 1, 4, 0}, 0, u"")},
        {"description without NUL", no_nul},
        {"five bytes", {1, 0, 0, 0, 0}},
    };
    for (const auto& r : rows) {
        options_buffer o(r.bytes);
        const void* p = o.bytes.data();
        uint32_t size = o.size;
        efi_unwrap_load_option(&p, &size);
        EXPECT_EQ(p, o.bytes.data()) << r.why;
        EXPECT_EQ(size, o.size) << r.why;
    }
    const void* null_options = nullptr;
    uint32_t size = 100;
    efi_unwrap_load_option(&null_options, &size);
    EXPECT_EQ(size, 100u);
    EXPECT_TRUE(fw.console.empty());
}

// A device-path node of odd length puts the optional data at an odd
// address: its units are read without misaligned 16-bit loads (the
// sanitiser stops the test at the first one).
TEST_F(Cmdline, OptionalDataAtAnOddOffset) {
    const std::vector<uint8_t>& path = fake::odd_path;
    const std::u16string text = u"root=/dev/vda caf\u00e9 \xd83d\xde00 \u20ac";
    options_buffer o(load_option(1, u"Varnu", path, 0, text));
    const void* p = o.bytes.data();
    uint32_t size = o.size;
    efi_unwrap_load_option(&p, &size);
    ASSERT_EQ(size, text.size() * 2);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 2, 1u);
    EXPECT_EQ(convert(o), "root=/dev/vda caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac");

    // The cut of an over-long line reads the same way.
    fw.clear_console();
    options_buffer long_one(load_option(1, u"Varnu", path, 0, u"a " + std::u16string(2100, u'x')));
    EXPECT_EQ(convert(long_one), "a");
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Command line is too long: truncated to 1 bytes\r\n");
}

TEST_F(Cmdline, EndOfInstanceNodeDoesNotEndThePath) {
    // 0x7f/0x01 ends an instance, not the path: the walk goes on.
    std::vector<uint8_t> path = {0x7f, 0x01, 4, 0, 0xff, 0xff, 4, 0};
    options_buffer o(load_option(1, u"d", path, 0, u"ok"));
    EXPECT_EQ(convert(o), "ok");
}

}  // namespace

namespace {

TEST_F(Cmdline, UnterminatedOptionsAreNotReadPastTheirEnd) {
    // Exactly the bytes the firmware counts, no terminator after them: the
    // conversion reads none beyond (AddressSanitizer watches the heap block).
    const std::u16string text = u"root=/dev/vda \u00e9\xd83d\xde00";
    auto* exact = new uint16_t[text.size()];
    std::memcpy(exact, text.data(), text.size() * 2);
    image.LoadOptions = exact;
    image.LoadOptionsSize = (uint32_t)(text.size() * 2);
    uint64_t line = efi_build_utf8_cmdline(&image);
    EXPECT_STREQ(reinterpret_cast<const char*>(line), "root=/dev/vda \xc3\xa9\xf0\x9f\x98\x80");
    delete[] exact;
}

}  // namespace
