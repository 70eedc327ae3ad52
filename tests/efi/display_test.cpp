/*
 * Exercises display setup against a fake graphics output protocol that serves a list of modes, can
 * fail chosen queries or every mode switch, and records each SetMode call. Each test puts one or
 * more fakes on firmware handles and may parse a video request first. It then runs configure() and
 * checks which mode ended up current, what was written into the zeroed screen block and EDID area,
 * and what reached the console. Many tests end by checking pool_live() is zero, so every
 * mode-information buffer the fake hands out must be freed by the code under test.
 */
#include "efi/display.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "efi/console.h"
#include "efi/fake_firmware.h"

using namespace varnu;

namespace {

// PixelsPerScanLine is the width plus 32, so a stride taken from the width alone would fail the
// checks; 1024 wide gives 1056 pixels, or 4224 bytes at 32 bits per pixel.
efi_graphics_output_mode_information rgb(uint32_t w, uint32_t h, uint32_t format = PixelRedGreenBlueReserved8BitPerColor,
                                         efi_pixel_bitmask masks = {}) {
    efi_graphics_output_mode_information i{};
    i.HorizontalResolution = w;
    i.VerticalResolution = h;
    i.PixelFormat = format;
    i.PixelInformation = masks;
    i.PixelsPerScanLine = w + 32;
    return i;
}

// proto must stay the first member: of() casts the protocol pointer that the code under test
// passes back into the whole fake.
struct gop_fake {
    efi_graphics_output_protocol proto{};  // first
    efi_graphics_output_protocol_mode mode{};
    efi_graphics_output_mode_information current{};
    std::vector<efi_graphics_output_mode_information> modes;
    // Mode numbers whose QueryMode answers EFI_DEVICE_ERROR, so tests can make single modes
    // unreadable.
    std::set<uint32_t> query_fails;
    efi_status set_status = EFI_SUCCESS;
    // Every SetMode call in order, failed ones included.
    std::vector<uint32_t> sets;

    static gop_fake* of(efi_graphics_output_protocol* p) { return reinterpret_cast<gop_fake*>(p); }
    static EFIAPI efi_status query(efi_graphics_output_protocol* self, uint32_t m, uint64_t* size,
                                   efi_graphics_output_mode_information** info) {
        gop_fake* g = of(self);
        // Any mode at or beyond the list's size fails the same way as a listed failure.
        if (m >= g->modes.size() || g->query_fails.count(m)) return EFI_DEVICE_ERROR;
        void* p;
        // The copy comes from the fake pool, so an unfreed answer shows up in pool_live().
        fake::the_firmware().allocate_pool(EfiBootServicesData, sizeof **info, &p);
        std::memcpy(p, &g->modes[m], sizeof **info);
        *info = static_cast<efi_graphics_output_mode_information*>(p);
        *size = sizeof **info;
        return EFI_SUCCESS;
    }
    static EFIAPI efi_status set(efi_graphics_output_protocol* self, uint32_t m) {
        gop_fake* g = of(self);
        // Recorded before the status check, so a refused switch still counts while the current
        // mode stays unchanged.
        g->sets.push_back(m);
        if (g->set_status != EFI_SUCCESS) return g->set_status;
        g->select(m);
        return EFI_SUCCESS;
    }
    // mode.Info points at current, so this change is what the code under test reads through
    // proto.Mode.
    void select(uint32_t m) {
        mode.Mode = m;
        current = modes[m];
    }
    gop_fake(std::vector<efi_graphics_output_mode_information> list, uint32_t start = 0) : modes(std::move(list)) {
        proto.QueryMode = query;
        proto.SetMode = set;
        proto.Mode = &mode;
        // MaxMode is the list size; mode numbers from MaxMode upward are invalid.
        mode.MaxMode = (uint32_t)modes.size();
        mode.Info = &current;
        mode.SizeOfInfo = sizeof current;
        mode.FrameBufferBase = 0x80000000;
        select(start);
    }
};

struct edid_fake {
    efi_edid_protocol proto{};
    std::vector<uint8_t> bytes;
    // With no bytes, Edid is null while SizeOfEdid stays 0.
    explicit edid_fake(size_t n, uint8_t fill) : bytes(n, fill) {
        proto.SizeOfEdid = (uint32_t)n;
        proto.Edid = bytes.empty() ? nullptr : bytes.data();
    }
};

class Display : public ::testing::Test {
protected:
    fake::firmware fw;
    video_state_block screen{};
    uint8_t edid[128];
    // Only its address matters: installed as the console-out interface, it marks a handle as the
    // console.
    int console_token = 0;
    void SetUp() override {
        fw.install();
        efi_video_request = {};
        efi_log_level = 5;
        // 0xee filler shows whether configuration wrote the area: it must end up as zeros or as
        // copied EDID bytes.
        std::memset(edid, 0xee, sizeof edid);
    }
    void TearDown() override { efi_video_request = {}; }
    efi_handle add(gop_fake& g, bool console = false) {
        efi_handle h = fw.new_handle();
        fw.add_protocol(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &g.proto);
        if (console) fw.add_protocol(h, EFI_CONSOLE_OUT_DEVICE_GUID, &console_token);
        return h;
    }
    efi_status configure() {
        // Zeroed on each call so fields from an earlier run cannot pass a later check.
        std::memset(&screen, 0, sizeof screen);
        return efi_configure_display(&screen, edid);
    }
    void request(const char* text) {
        // Cleared first so that a previous request's settings do not combine with the new one.
        efi_video_request = {};
        efi_parse_video_request(text);
    }
};

// Mode 1 is already current, so no SetMode happens; stride is 1056*4 = 4224 and the buffer size is
// 768*4224 bytes, with channels as size/position pairs red 8@0, green 8@8, blue 8@16, reserved
// 8@24.
TEST_F(Display, DescribesTheCurrentRgbMode) {
    gop_fake g({rgb(800, 600), rgb(1024, 768)}, 1);
    add(g);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_TRUE(g.sets.empty());
    EXPECT_EQ(screen.display_kind, 0x70);
    EXPECT_EQ(screen.gfx_width, 1024);
    EXPECT_EQ(screen.gfx_height, 768);
    EXPECT_EQ(screen.gfx_bpp, 32);
    EXPECT_EQ(screen.gfx_stride, (1024 + 32) * 4);
    EXPECT_EQ(screen.gfx_bytes, 768u * (1024 + 32) * 4);
    EXPECT_EQ(screen.gfx_addr_low, 0x80000000u);
    EXPECT_EQ(screen.gfx_addr_high, 0u);
    EXPECT_EQ(screen.gfx_caps, 1u);
    EXPECT_EQ(screen.gfx_pages, 1);
    const uint8_t layout[8] = {8, 0, 8, 8, 8, 16, 8, 24};
    EXPECT_EQ(std::memcmp(screen.gfx_channel_layout, layout, 8), 0);
    EXPECT_EQ(screen.text_cols, 0);  // nothing else is written
    EXPECT_EQ(fw.pool_live(), 0u);
}

// BGR swaps the red and blue positions; the 5-6-5 masks give red 5 bits at 11, green 6 at 5, blue
// 5 at 0, a depth of 16 and a stride of 672*2 = 1344.
TEST_F(Display, BgrAndBitMaskLayouts) {
    gop_fake g({rgb(640, 480, PixelBlueGreenRedReserved8BitPerColor),
                rgb(640, 480, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0})});
    add(g);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    const uint8_t bgr[8] = {8, 16, 8, 8, 8, 0, 8, 24};
    EXPECT_EQ(std::memcmp(screen.gfx_channel_layout, bgr, 8), 0);
    g.select(1);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    const uint8_t mask[8] = {5, 11, 6, 5, 5, 0, 0, 0};
    EXPECT_EQ(std::memcmp(screen.gfx_channel_layout, mask, 8), 0);
    EXPECT_EQ(screen.gfx_bpp, 16);
    EXPECT_EQ(screen.gfx_stride, (640 + 32) * 2);
}

// 0x800001000 splits into low 0x1000 and high 8, and the capability value rises from 1 to 3
// because the high half is nonzero.
TEST_F(Display, FramebufferAbove4GiB) {
    gop_fake g({rgb(640, 480)});
    g.mode.FrameBufferBase = 0x8'00000000ull + 0x1000;
    add(g);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(screen.gfx_addr_low, 0x1000u);
    EXPECT_EQ(screen.gfx_addr_high, 8u);
    EXPECT_EQ(screen.gfx_caps, 3u);
}

// A console-out handle wins over the first handle, but a BLT-only console is passed over for the
// next console.
TEST_F(Display, HandleChoice) {
    gop_fake first({rgb(640, 480)}), blt_console({rgb(800, 600, PixelBltOnly)}), console({rgb(1024, 768)});
    add(first);
    add(blt_console, true);
    add(console, true);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(screen.gfx_width, 1024);

    fake::firmware fw2;
    // Installing fw2 makes it the firmware that configure() talks to; there, the plain non-console
    // handle beats the BLT-only console.
    fw2.install();
    gop_fake only_blt({rgb(800, 600, PixelBltOnly)}), plain({rgb(640, 480)});
    efi_handle h = fw2.new_handle();
    fw2.add_protocol(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &only_blt.proto);
    fw2.add_protocol(h, EFI_CONSOLE_OUT_DEVICE_GUID, &console_token);
    fw2.add_protocol(fw2.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &plain.proto);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(screen.gfx_width, 640);  // a BLT-only console is never used
    EXPECT_EQ(fw2.pool_live(), 0u);
}

TEST_F(Display, NoUsableOutput) {
    // With no handle at all, or only a BLT-only one, the result is EFI_NOT_FOUND and display_kind
    // stays 0.
    EXPECT_EQ(configure(), EFI_NOT_FOUND);  // no handles at all
    gop_fake blt({rgb(800, 600, PixelBltOnly)});
    add(blt, true);
    EXPECT_EQ(configure(), EFI_NOT_FOUND);
    EXPECT_EQ(screen.display_kind, 0);
    EXPECT_EQ(fw.pool_live(), 0u);
}

TEST_F(Display, ModeNumberRequests) {
    gop_fake g({rgb(640, 480), rgb(800, 600), rgb(1024, 768, PixelBltOnly), rgb(1280, 1024)});
    add(g);
    struct row {
        const char* text;
        uint32_t mode;
        const char* message;
    };
    // Numbers may be hex; mode 4 equals MaxMode and is invalid, and mode 2 is BLT-only.
    const row rows[] = {
        {"mode=0", 0, ""},
        {"mode=1", 1, ""},
        {"mode=0x3", 3, ""},
        {"mode=4", 0, "EFI stub: ERROR: Requested mode is invalid\r\n"},
        {"mode=2", 0, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
    };
    for (const auto& r : rows) {
        g.select(0);
        g.sets.clear();
        fw.clear_console();
        request(r.text);
        ASSERT_EQ(configure(), EFI_SUCCESS);
        EXPECT_EQ(g.mode.Mode, r.mode) << r.text;
        // Asking for the mode that is already current causes no SetMode call.
        EXPECT_EQ(g.sets.size(), r.mode ? 1u : 0u) << r.text;
        EXPECT_EQ(fw.console_text(), r.message) << r.text;
    }
    g.select(0);
    // A failed query for the requested mode is reported and the current mode is kept.
    g.query_fails.insert(1);
    fw.clear_console();
    request("mode=1");
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(g.mode.Mode, 0u);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Couldn't get mode information\r\n");
    EXPECT_EQ(fw.pool_live(), 0u);
}

TEST_F(Display, ResolutionRequests) {
    efi_pixel_bitmask m24 = {0xff0000, 0x00ff00, 0x0000ff, 0};
    gop_fake g({rgb(1024, 768, PixelBlueGreenRedReserved8BitPerColor), rgb(1024, 768, PixelBitMask, m24),
                rgb(800, 600), rgb(1024, 768)});
    add(g);
    struct row {
        const char* text;
        uint32_t start, mode;
    };
    // The bit-mask mode has 8-bit masks without reserved bits, so its depth is 24; the RGB and BGR
    // modes count as 32.
    const row rows[] = {
        {"1024x768", 3, 3},       // the current mode fits: kept, though mode 0 fits too
        {"1024x768", 2, 0},       // otherwise the lowest-numbered fit
        {"1024x768-rgb", 2, 3},
        {"1024x768-bgr", 3, 0},
        {"1024x768-32", 2, 0},    // 32 matches every RGB or BGR mode
        {"1024x768-24", 0, 1},    // 24 only the bit-mask mode
        {"1024x768-16", 2, 2},    // no match: kept, silently
        {"1600x1200", 3, 3},
    };
    for (const auto& r : rows) {
        g.select(r.start);
        request(r.text);
        ASSERT_EQ(configure(), EFI_SUCCESS);
        EXPECT_EQ(g.mode.Mode, r.mode) << r.text << " from " << r.start;
    }
    EXPECT_TRUE(fw.console.empty());
    EXPECT_EQ(fw.pool_live(), 0u);
}

TEST_F(Display, AutoPicksTheLargestThenTheDeepest) {
    efi_pixel_bitmask m16 = {0xf800, 0x07e0, 0x001f, 0};
    // Mode 4 has the largest area but is BLT-only; among the 1280x1024 modes, mode 1 has depth 16
    // and modes 2 and 3 depth 32, so the lowest-numbered deepest, 2, wins.
    gop_fake g({rgb(800, 600), rgb(1280, 1024, PixelBitMask, m16), rgb(1280, 1024), rgb(1280, 1024),
                rgb(1920, 1080, PixelBltOnly)});
    add(g);
    request("auto");
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(g.mode.Mode, 2u);
}

// When no mode answers its query as usable, "auto" has nothing to choose:
// the mode stays as it is and the screen block describes it.
TEST_F(Display, AutoWithoutAUsableAnswerKeepsTheMode) {
    struct row {
        const char* why;
        std::set<uint32_t> failing;
    };
    // In the second row modes 0 and 2 answer, but both are BLT-only.
    const row rows[] = {
        {"every query fails", {0, 1, 2}},
        {"only the BLT-only modes answer", {1}},
    };
    for (const auto& r : rows) {
        gop_fake g({rgb(1920, 1080, PixelBltOnly), rgb(800, 600), rgb(1280, 1024, PixelBltOnly)}, 1);
        g.query_fails = r.failing;
        fake::firmware f;
        f.install();
        efi_handle h = f.new_handle();
        f.add_protocol(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &g.proto);
        request("auto");
        ASSERT_EQ(configure(), EFI_SUCCESS) << r.why;
        EXPECT_TRUE(g.sets.empty()) << r.why;
        EXPECT_EQ(g.mode.Mode, 1u) << r.why;
        EXPECT_EQ(screen.gfx_width, 800) << r.why;
        EXPECT_EQ(f.pool_live(), 0u) << r.why;
    }
}

TEST_F(Display, ListingWaitsForAKeyOrTenSeconds) {
    efi_pixel_bitmask m = {0xff0000, 0xff00, 0xff, 0};
    // Format 7 is none of the known formats, so mode 4 shows as "xxx" and is marked unusable like
    // the BLT-only mode 3.
    gop_fake g({rgb(640, 480), rgb(800, 600, PixelBlueGreenRedReserved8BitPerColor), rgb(1024, 768, PixelBitMask, m),
                rgb(1280, 1024, PixelBltOnly), rgb(1600, 1200, 7)},
               1);
    add(g);
    request("list");
    efi_log_level = 3;  // the listing has no level: "quiet" does not hide it
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(),
              "Available graphics modes are 0-4\r\n"
              "  * = current mode\r\n"
              "  - = unusable mode\r\n"
              "Mode   0   : Resolution 640x480-rgb\r\n"
              "Mode   1 * : Resolution 800x600-bgr\r\n"
              "Mode   2   : Resolution 1024x768-24\r\n"
              "Mode   3  -: Resolution 1280x1024-blt\r\n"
              "Mode   4  -: Resolution 1600x1200-xxx\r\n"
              "\r\nPress any key to continue (or wait 10 seconds)\r\n");
    // The wait timer is set once, for 100000000 units, and no event stays open; listing never
    // changes the mode.
    EXPECT_EQ(fw.timers_set, std::vector<uint64_t>{100000000});
    EXPECT_EQ(fw.events_open, 0);
    EXPECT_EQ(g.mode.Mode, 1u);
    EXPECT_TRUE(g.sets.empty());
    EXPECT_EQ(fw.pool_live(), 0u);
}

TEST_F(Display, ListingWithoutConsoleInput) {
    gop_fake g({rgb(640, 480)});
    add(g);
    // Installing again after clearing has_con_in applies the change to the firmware tables; the
    // wait then falls back to a single stall of 10000000.
    fw.has_con_in = false;
    fw.install();
    request("list");
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_NE(fw.console_text().find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"),
              std::string::npos);
    EXPECT_EQ(fw.stalls, std::vector<uint64_t>{10000000});
}

TEST_F(Display, KeyOrTimeout) {
    efi_input_key key{};
    fw.wait_index = 0;
    fw.keys.push_back({0, u'y'});
    EXPECT_EQ(efi_key_or_timeout(5, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');
    // A timeout of 5 gives a timer of 50, while 10 seconds for the listing gives 100000000, so the
    // argument and the timer use different units.
    EXPECT_EQ(fw.timers_set.back(), 50u);
    fw.wait_index = 1;
    EXPECT_EQ(efi_key_or_timeout(5, &key), EFI_TIMEOUT);
    fw.fail("SetTimer", 3, EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_key_or_timeout(5, &key), EFI_DEVICE_ERROR);
    fw.fail("WaitForEvent", 3, EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_key_or_timeout(5, &key), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.events_open, 0);  // closed on every path
    fw.fail("CreateEvent", 5, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_key_or_timeout(5, &key), EFI_OUT_OF_RESOURCES);
    // Four calls got an event and closed it; in the last one CreateEvent fails, so there is
    // nothing to close.
    EXPECT_EQ(fw.count("CloseEvent"), 4);
}

// SetMode is refused, so the error is printed and the screen block still describes the 640x480
// mode.
TEST_F(Display, FailedSetModeKeepsAWorkingMode) {
    gop_fake g({rgb(640, 480), rgb(800, 600)});
    g.set_status = EFI_DEVICE_ERROR;
    add(g);
    request("mode=1");
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to set requested mode\r\n");
    EXPECT_EQ(screen.gfx_width, 640);
}

TEST_F(Display, Edid) {
    gop_fake g({rgb(640, 480)});
    efi_handle h = add(g);
    edid_fake active(256, 0x11), discovered(128, 0x22), short_one(127, 0x33);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    // With no EDID protocol the area is zeroed, not left with its 0xee filler.
    EXPECT_EQ(edid[0], 0);  // none: zeros
    EXPECT_EQ(edid[127], 0);
    fw.add_protocol(h, EFI_EDID_DISCOVERED_PROTOCOL_GUID, &discovered.proto);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(edid[127], 0x22);
    // Putting the active protocol first in the handle's list makes it preferred over the
    // discovered one.
    fw.protocols[h].insert(fw.protocols[h].begin(), {EFI_EDID_ACTIVE_PROTOCOL_GUID, &active.proto});
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(edid[127], 0x11);
    // An active EDID that is too short is not copied, and the discovered one is not asked.
    fw.protocols[h][0].second = &short_one.proto;
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(edid[0], 0);
    // Null areas are left alone.
    EXPECT_EQ(efi_configure_display(nullptr, nullptr), EFI_SUCCESS);
}

TEST(DisplayMasks, SplitAndDepth) {
    struct row {
        uint32_t mask;
        uint8_t position, size;
    };
    // Position is the lowest set bit and size the span up to the highest, so 0x0f0f gives 0 and 12
    // and the gap inside it does not matter.
    const row rows[] = {{0, 0, 0}, {0xff, 0, 8}, {0xff00, 8, 8}, {0x80000000, 31, 1}, {0x0f0f, 0, 12}, {0x3e0, 5, 5}};
    for (const auto& r : rows) {
        uint8_t p = 9, s = 9;
        efi_split_color_mask(r.mask, &p, &s);
        EXPECT_EQ(p, r.position) << std::hex << r.mask;
        EXPECT_EQ(s, r.size) << std::hex << r.mask;
    }
    EXPECT_EQ(efi_gop_mode_depth(PixelRedGreenBlueReserved8BitPerColor, {}), 32);
    EXPECT_EQ(efi_gop_mode_depth(PixelBltOnly, {}), 32);
    EXPECT_EQ(efi_gop_mode_depth(PixelBitMask, {}), 0);
    // A bit-mask depth follows the highest set bit of all four masks together: 0xffffff gives 24,
    // 10-10-10-2 gives 32, and 5-5-5 gives 15.
    EXPECT_EQ(efi_gop_mode_depth(PixelBitMask, {0xff0000, 0xff00, 0xff, 0}), 24);
    EXPECT_EQ(efi_gop_mode_depth(PixelBitMask, {0x3ff00000, 0xffc00, 0x3ff, 0xc0000000}), 32);
    EXPECT_EQ(efi_gop_mode_depth(PixelBitMask, {0x7c00, 0x3e0, 0x1f, 0}), 15);
    EXPECT_TRUE(efi_str_has_prefix("efifb:auto", "efifb:"));
    // A string shorter than the prefix never matches.
    EXPECT_FALSE(efi_str_has_prefix("efifb", "efifb:"));
}

}  // namespace
