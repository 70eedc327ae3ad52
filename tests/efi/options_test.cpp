/*
 * Tests the parser that turns a command line's words into the stub's option globals, and the
 * parser for a graphics request. Each Options test installs a fake firmware and resets the globals
 * to their load-time values. It then runs the parser through parse(), which checks that the call
 * succeeded and that every pool allocation was freed, and snapshots the globals into an
 * option_state. Expected states come from with(), which edits a default option_state, so a row
 * names only the fields it expects to change.
 */
#include "efi/options.h"

#include <gtest/gtest.h>

#include <string>

#include "efi/console.h"
#include "efi/display.h"
#include "efi/fake_firmware.h"
#include "efi/option_state.h"

using namespace varnu;

namespace {

// Defaults mirror reset_efi_options (pci_dma 1, log_level 5), so a default value is the state an
// empty command line must leave.
struct option_state {
    uint8_t nokaslr = 0, noinitrd = 0, no5lvl = 0, nochunk = 0, novamap = 0, spare = 0, pci_dma = 1;
    int32_t mem_encrypt = 0, log_level = 5;
    uint32_t video_kind = 0;
    bool operator==(const option_state&) const = default;
};

// The unary plus prints the uint8_t fields as numbers rather than characters when gtest reports a
// mismatch.
std::ostream& operator<<(std::ostream& os, const option_state& s) {
    return os << "{nokaslr " << +s.nokaslr << " noinitrd " << +s.noinitrd << " no5lvl " << +s.no5lvl
              << " nochunk " << +s.nochunk << " novamap " << +s.novamap << " spare " << +s.spare << " pci_dma "
              << +s.pci_dma << " mem_encrypt " << s.mem_encrypt << " log " << s.log_level << " video "
              << s.video_kind << "}";
}

// Aggregate initialisation is positional, so the globals must be listed in the field order of
// option_state.
option_state current() {
    return {efi_opt_nokaslr, efi_opt_noinitrd, efi_opt_no5lvl, efi_opt_nochunk, efi_opt_novamap,
            efi_spare_flag,  efi_disable_pci_dma, efi_opt_mem_encrypt, efi_log_level, efi_video_request.kind};
}

using fixture::reset_efi_options;

class Options : public ::testing::Test {
protected:
    fake::firmware fw;
    // Every test starts from load-time values, and TearDown repeats the reset so no option leaks
    // into later tests.
    void SetUp() override {
        fw.install();
        reset_efi_options();
    }
    void TearDown() override { reset_efi_options(); }
    // Resetting here lets a test call parse several times without one line's options showing up in
    // the next; a live pool count of zero means the parser freed its copy of the text.
    option_state parse(const std::string& line) {
        reset_efi_options();
        EXPECT_EQ(efi_read_option_words(line.c_str()), EFI_SUCCESS) << line;
        EXPECT_EQ(fw.pool_live(), 0u) << line;
        return current();
    }
};

option_state with(std::function<void(option_state&)> f) {
    option_state s;
    f(s);
    return s;
}

TEST_F(Options, Table) {
    struct row {
        const char* line;
        option_state want;
    };
    // The rows show that quiet sets log_level 3 and efi=debug sets 10, the later word winning. A
    // flag's value and every word after a bare "--" are ignored. A later separate efi= word
    // restores pci_dma, while a list inside one word does not.
    const row rows[] = {
        {"", {}},
        {" \t\r\n ", {}},
        {"nokaslr", with([](auto& s) { s.nokaslr = 1; })},
        {"nokaslr=0", with([](auto& s) { s.nokaslr = 1; })},  // a flag's value is ignored
        {"NOKASLR Nokaslr", {}},                              // names are case-sensitive
        {"nokaslrnokaslr quietquiet", {}},                    // a repeated name is another name
        {"nokaslr,nokaslr quietXquiet", {}},                  // after one other byte too
        {"a!nokaslr quiet!", {}},                             // '!' is part of a word
        {"root=/dev/sda quiet", with([](auto& s) { s.log_level = 3; })},
        {"noinitrd no5lvl", with([](auto& s) { s.noinitrd = s.no5lvl = 1; })},
        {"-- nokaslr", {}},                                   // the rest is the kernel's
        {"--=x nokaslr", with([](auto& s) { s.nokaslr = 1; })},
        {"\"nokaslr\"", with([](auto& s) { s.nokaslr = 1; })},
        {"mem_encrypt", {}},
        {"mem_encrypt=on", with([](auto& s) { s.mem_encrypt = 1; })},
        {"mem_encrypt=off", with([](auto& s) { s.mem_encrypt = -1; })},
        {"mem_encrypt=off,on", with([](auto& s) { s.mem_encrypt = 1; })},
        {"mem_encrypt=on,off", with([](auto& s) { s.mem_encrypt = 1; })},
        {"mem_encrypt=on mem_encrypt=maybe", with([](auto& s) { s.mem_encrypt = 1; })},
        {"mem_encrypt=on mem_encrypt=off", with([](auto& s) { s.mem_encrypt = -1; })},
        {"efi", {}},
        {"efi=", {}},
        {"efi=nochunk,novamap", with([](auto& s) { s.nochunk = s.novamap = 1; })},
        {"efi=nochunk efi=debug", with([](auto& s) { s.log_level = 10; })},
        {"efi=novamap efi=debug", with([](auto& s) { s.novamap = 1; s.log_level = 10; })},
        {"quiet efi=debug", with([](auto& s) { s.log_level = 10; })},
        {"efi=debug quiet", with([](auto& s) { s.log_level = 3; })},
        {"efi=no_disable_early_pci_dma", with([](auto& s) { s.pci_dma = 0; })},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", with([](auto& s) { s.pci_dma = 0; })},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", with([](auto& s) { s.pci_dma = 0; })},
        {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma", {}},
        {"efi=nochunkx,xdebug", {}},
        {"video=efifb:auto", with([](auto& s) { s.video_kind = VIDEO_REQUEST_AUTO; })},
        {"video=efifb", {}},
        {"video=vesafb:auto", {}},
        {"video", {}},
    };
    for (const auto& r : rows) EXPECT_EQ(parse(r.line), r.want) << r.line;
}

// Any efi= word, even one with an empty value, clears the spare flag; efi_spare_flag_is_clear
// reports 0 while it is set and 1 after.
TEST_F(Options, EfiOptionClearsTheSpareFlag) {
    reset_efi_options();
    efi_spare_flag = 1;
    EXPECT_EQ(efi_spare_flag_is_clear(), 0);
    efi_read_option_words("efi=");
    EXPECT_EQ(efi_spare_flag, 0);
    EXPECT_EQ(efi_spare_flag_is_clear(), 1);
}

// A null text is a success that allocates nothing and leaves every option at its load-time value.
TEST_F(Options, NullTextChangesNothing) {
    EXPECT_EQ(efi_read_option_words(nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.count("AllocatePool"), 0);
    EXPECT_EQ(current(), option_state{});
}

// Only 2047 bytes of text count. With 2040 pad bytes and a space, "nokaslr" fills bytes 2042 to
// 2048 and is cut, while "quiet" ends at byte 2046 and still applies.
TEST_F(Options, OnlyTheFirst2047BytesCount) {
    std::string pad(2040, 'a');
    EXPECT_EQ(parse(pad + " nokaslr"), option_state{});     // "nokaslr" would end at byte 2048
    EXPECT_EQ(parse(pad + " quiet"), with([](auto& s) { s.log_level = 3; }));  // ends at 2046
    EXPECT_EQ(fw.pool.size(), 0u);
    // The copy is 2048 bytes of loader data: the text, cut, and its NUL.
    reset_efi_options();
    // A 4080-byte text still requests 2047 bytes plus the NUL, so the copy's size is capped rather
    // than taken from the text.
    efi_read_option_words((pad + pad).c_str());
    ASSERT_FALSE(fw.pool_requests.empty());
    EXPECT_EQ(fw.pool_requests.back().size, 2048u);
    EXPECT_EQ(fw.pool_requests.back().type, EfiLoaderData);
}

// The parser handles quotes and "--" without writing into the caller's buffer; the quoted list
// still yields debug and nochunk, and nokaslr after "--" is not applied.
TEST_F(Options, CallerTextIsNotModified) {
    char line[] = "efi=\"debug,nochunk\" video=efifb:1024x768 -- nokaslr";
    std::string before = line;
    reset_efi_options();
    EXPECT_EQ(efi_read_option_words(line), EFI_SUCCESS);
    EXPECT_EQ(before, line);
    EXPECT_EQ(efi_log_level, 10);
    EXPECT_EQ(efi_opt_nochunk, 1);
    EXPECT_EQ(efi_video_request.kind, VIDEO_REQUEST_RESOLUTION);
    EXPECT_EQ(efi_opt_nokaslr, 0);
}

// When the first pool allocation fails, the call returns that status and no option changes, even
// though the text holds nokaslr and quiet.
TEST_F(Options, PoolFailureLeavesEveryOption) {
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    reset_efi_options();
    EXPECT_EQ(efi_read_option_words("nokaslr quiet"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current(), option_state{});
}

// The graphics request parser: the last item that parses wins.
TEST(VideoRequest, Items) {
    struct row {
        const char* text;
        efi_video_request_record want;
    };
    // Numbers follow C prefixes, so 0x1f is hex and 010 is octal for 8. A bare resolution has
    // pixel_format -1 and depth 0, -rgb gives 0, -bgr gives 1 and a number sets depth. An item
    // that fails to parse, such as "autox" or "1024x", leaves the record as it was.
    const row rows[] = {
        {"", {}},
        {"mode=3", {VIDEO_REQUEST_MODE, 3, 0, 0, 0}},
        {"mode=0x1f", {VIDEO_REQUEST_MODE, 0x1f, 0, 0, 0}},
        {"mode=010", {VIDEO_REQUEST_MODE, 8, 0, 0, 0}},
        {"mode=4,mode=5q", {VIDEO_REQUEST_MODE, 4, 0, 0, 0}},  // a stray letter: skipped
        {"1024x768", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 0}},
        {"1024x768-rgb", {VIDEO_REQUEST_RESOLUTION, 1024, 768, 0, 0}},
        {"1024x768-bgr", {VIDEO_REQUEST_RESOLUTION, 1024, 768, 1, 0}},
        {"1024x768-24", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 24}},
        {"1024x768-rgbx", {}},
        {"1024x768-", {}},
        {"1024x", {}},
        {"1024", {}},
        {"auto", {VIDEO_REQUEST_AUTO, 0, 0, 0, 0}},
        {"autox", {}},
        {"list", {VIDEO_REQUEST_LIST, 0, 0, 0, 0}},
        {"list,auto", {VIDEO_REQUEST_AUTO, 0, 0, 0, 0}},
        {"auto,list", {VIDEO_REQUEST_LIST, 0, 0, 0, 0}},
        {"auto,bogus,", {VIDEO_REQUEST_AUTO, 0, 0, 0, 0}},
        {"800x600,mode=2,nonsense", {VIDEO_REQUEST_MODE, 2, 0, 0, 0}},
    };
    for (const auto& r : rows) {
        // The request record is global and this test has no fixture, so it is cleared before each
        // row and again after the loop.
        efi_video_request = {};
        efi_parse_video_request(r.text);
        const auto& g = efi_video_request;
        EXPECT_EQ(g.kind, r.want.kind) << r.text;
        EXPECT_EQ(g.mode_or_width, r.want.mode_or_width) << r.text;
        EXPECT_EQ(g.height, r.want.height) << r.text;
        EXPECT_EQ(g.pixel_format, r.want.pixel_format) << r.text;
        EXPECT_EQ(g.depth, r.want.depth) << r.text;
    }
    efi_video_request = {};
}

}  // namespace
