// Video mode selection and the adapters, over a display card whose BIOS,
// registers and VBE extension answer as the IBM VGA and VBE documents
// describe them (fake_vga.h).
#include "image/setup/console.h"
#include "image/setup/video.h"
#include "fake_vga.h"
#include "setup_test.h"

#include <algorithm>
#include <memory>

using namespace varnu::setup;
using namespace varnu::setup::test;
using varnu::fake::port_access;

namespace {

struct Video : SetupTest {
    std::unique_ptr<fake_vga> vga;
    void SetUp() override {
        SetupTest::SetUp();
        card(card_kind::vga);
        setup_heap_end = 0xf000;  // a generous heap from 0x8000
    }
    void TearDown() override { vga.reset(); }
    // A new card of the kind, in the BIOS mode given, with a screen of text.
    void card(card_kind kind, uint8_t mode = 3) {
        vga.reset();
        vga = std::make_unique<fake_vga>(rmm(), kind, mode);
    }
    void pick(uint16_t request) {
        setup_boot_page.hdr.video_mode_request = request;
        pick_video_mode();
    }
    std::string screen_row(int row, int cols = 80, uint32_t base = 0xb8000) {
        std::string s;
        for (int c = 0; c < cols; c++) s += (char)rmm().mem[base + (row * cols + c) * 2];
        return s;
    }
    // The text the screen held before the setup program ran.
    std::string row_of(int row) {
        std::string s;
        for (int c = 0; c < 80; c++) s += (char)('A' + (row * 80 + c) % 26);
        return s;
    }
};

// One INT 10h call as the card received it.
struct int10_call {
    uint16_t ax, bx = 0, cx = 0;
    bool operator==(const int10_call&) const = default;
};
void PrintTo(const int10_call& c, std::ostream* os) {
    *os << std::hex << "{ax " << c.ax << " bx " << c.bx << " cx " << c.cx << "}";
}

// INT 10h calls an earlier program made, straight to the card: they are
// not among the calls the setup program made.
void earlier_calls(fake_vga& card, const std::vector<int10_call>& calls) {
    for (auto& c : calls) {
        bios_reg_block r{};
        r.ax = c.ax, r.bx = c.bx, r.cx = c.cx;
        card.int10(r);
    }
}

// The INT 10h calls that change the screen (mode, cursor shape, font,
// alternate select), leaving out the queries and the VBE probe.
std::vector<int10_call> screen_calls() {
    std::vector<int10_call> r;
    for (auto& c : fake::rm_machine().calls_to(0x10)) {
        uint8_t ah = c.in.ah;
        if (ah == 0x00 || ah == 0x01 || ah == 0x11 || (ah == 0x12 && c.in.bl != 0x10))
            r.push_back({c.in.ax, c.in.bx, c.in.cx});
    }
    return r;
}

// Writes to the display card's ports, in order.
std::vector<port_access> card_writes() {
    std::vector<port_access> r;
    for (auto& w : varnu::fake::the_machine().port_writes)
        if (w.port >= 0x3b0 && w.port <= 0x3df) r.push_back(w);
    return r;
}

}  // namespace

TEST_F(Video, NormalModeSetAgainAndScreenRestored) {
    pick(0xffff);  // the mode set clears the screen; the saved text comes back
    EXPECT_EQ(vga->set_modes, (std::vector<uint16_t>{3}));
    EXPECT_EQ(setup_boot_page.hdr.video_mode_request, 0xffff);
    EXPECT_EQ(screen_row(0), row_of(0));
    EXPECT_EQ(screen_row(24), row_of(24));
    EXPECT_EQ(rmm().mem[0xb8001], 0x1f);
    EXPECT_EQ(setup_boot_page.video.cursor_col, 5);
    EXPECT_EQ(setup_boot_page.video.cursor_row, 7);
    EXPECT_EQ(setup_boot_page.video.text_cols, 80);
    EXPECT_EQ(setup_boot_page.video.text_rows, 25);
    EXPECT_EQ(setup_boot_page.video.text_mode, 3);
    EXPECT_EQ(setup_boot_page.video.display_kind, 1);
    EXPECT_EQ(setup_boot_page.video.char_height, 16);
}

TEST_F(Video, KeepCurrentMode) {
    // Nothing is set or restored; the page describes the screen as it is,
    // its rows read from the BIOS data area once the card is known to keep
    // them there (an EGA or a VGA), not the 25 recorded before the probe.
    struct {
        const char* name;
        card_kind kind;
        std::vector<int10_call> before;  // an earlier program's INT 10h calls after mode 3
        uint8_t rows;
        uint16_t font;
    } cases[] = {
        {"VGA 80x25", card_kind::vga, {}, 25, 16},
        {"VGA left at 80x50", card_kind::vga, {{0x1112}}, 50, 8},
        // The 8x8 font on the EGA's 350 lines.
        {"EGA left at 80x43", card_kind::ega, {{0x1112}}, 43, 8},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        card(c.kind);
        earlier_calls(*vga, c.before);
        vga->set_cursor(5, 7);
        pick(0x0f04);
        EXPECT_TRUE(vga->set_modes.empty());
        EXPECT_TRUE(screen_calls().empty());
        EXPECT_TRUE(card_writes().empty());
        EXPECT_EQ(video_state.do_restore, 0u);
        const varnu::video_state_block& s = setup_boot_page.video;
        EXPECT_EQ(setup_boot_page.hdr.video_mode_request, 0x0f04);
        EXPECT_EQ(s.text_mode, 3);
        EXPECT_EQ(s.text_cols, 80);
        EXPECT_EQ(s.text_rows, c.rows);
        EXPECT_EQ(s.char_height, c.font);
        EXPECT_EQ(vga->regs.vertical_display_end() + 1, (uint32_t)c.rows * c.font);
        EXPECT_EQ(screen_row(0), row_of(0));
        EXPECT_EQ(screen_row(24), row_of(24));
        EXPECT_EQ(s.cursor_col, 5);
        EXPECT_EQ(s.cursor_row, 7);
    }
}

namespace {

const int10_call set3{0x0003}, set7{0x0007}, lines350{0x1201, 0x30};
const std::vector<int10_call> font8x8 = {{0x1112}, {0x1200, 0x20}, {0x1201, 0x34}, {0x0100, 0, 0x0607}};
const std::vector<int10_call> font8x14 = {{0x1111}, {0x1201, 0x34}, {0x0100, 0, 0x0b0c}};

template <typename T>
std::vector<T> cat(std::initializer_list<std::vector<T>> parts) {
    std::vector<T> r;
    for (auto& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

// One CRT register written with a 16-bit OUT (index low, value high), and
// one index written alone before the data port is read.
port_access crt(uint16_t port, uint8_t index, uint8_t value) { return {port, (uint32_t)(value << 8 | index), 2}; }
port_access crt_index(uint16_t port, uint8_t index) { return {port, index, 1}; }

// 480 scan lines: the CRT timing with the protection off first, then the
// sync polarity of 480 lines in the miscellaneous output register.
std::vector<port_access> lines480(uint16_t port, uint8_t misc) {
    return {crt(port, 0x11, 0x0c), crt(port, 0x06, 0x0b), crt(port, 0x07, 0x3e), crt(port, 0x10, 0xea),
            crt(port, 0x12, 0xdf), crt(port, 0x15, 0xe7), crt(port, 0x16, 0x04), {0x3c2, misc, 1}};
}
std::vector<port_access> display_end(uint16_t port, uint8_t end_low) {
    return {crt(port, 0x07, 0x3e), crt(port, 0x12, end_low)};
}
// The display end recomputed for bit 15 of the request: the protection
// register read and cleared, the end's low byte, the overflow register read
// and rewritten.
std::vector<port_access> recalc(uint16_t port, uint8_t protect, uint8_t end_low, uint8_t overflow) {
    return {crt_index(port, 0x11), crt(port, 0x11, protect), crt(port, 0x12, end_low), crt_index(port, 0x07),
            crt(port, 0x07, overflow)};
}

struct text_mode_case {
    const char* name;
    card_kind kind;
    uint8_t start_mode;
    uint16_t request;
    std::vector<int10_call> calls;
    std::vector<port_access> writes;
    uint8_t text_mode, cols, rows;
    uint16_t font;
    uint8_t misc;  // the miscellaneous output register at the end
    // The screen an earlier program left: INT 10h calls after the start
    // mode, and the cursor (column, row); where the cursor ends up.
    std::vector<int10_call> before = {};
    uint8_t cursor[2] = {5, 7}, want_cursor[2] = {5, 7};
};

}  // namespace

// The card's text modes, from the request to the screen the kernel gets:
// the BIOS calls and register writes of each mode, the page's text fields,
// and a screen whose rows times character height is exactly the lines it
// shows, with the saved text back on it.
TEST_F(Video, TextModes) {
    const auto vga_ = card_kind::vga;
    const text_mode_case cases[] = {
        {"80x25", vga_, 3, 0x0f00, {set3}, {}, 3, 80, 25, 16, 0x67},
        {"normal", vga_, 3, 0xffff, {set3}, {}, 3, 80, 25, 16, 0x67},
        {"80x50", vga_, 3, 0x0f01, cat({{set3}, font8x8}), {}, 3, 80, 50, 8, 0x67},
        {"extended", vga_, 3, 0xfffe, cat({{set3}, font8x8}), {}, 3, 80, 50, 8, 0x67},
        {"80x43", vga_, 3, 0x0f02, cat({{set3, lines350, set3}, font8x8}), {}, 3, 80, 43, 8, 0xa7},
        {"80x28", vga_, 3, 0x0f03, cat({{set3}, font8x14}), {}, 3, 80, 28, 14, 0x67},
        {"80x30", vga_, 3, 0x0f05, {set3}, cat({lines480(0x3d4, 0xe7), display_end(0x3d4, 0xdf)}), 3, 80, 30, 16,
         0xe7},
        {"80x34", vga_, 3, 0x0f06, cat({{set3}, font8x14}), cat({lines480(0x3d4, 0xe7), display_end(0x3d4, 0xdb)}),
         3, 80, 34, 14, 0xe7},
        {"80x60", vga_, 3, 0x0f07, cat({{set3}, font8x8}), cat({lines480(0x3d4, 0xe7), display_end(0x3d4, 0xdf)}),
         3, 80, 60, 8, 0xe7},
        // Bit 15: the display end recomputed from the character height and
        // the rows, 8 x 50 - 1 = 399, 16 x 30 - 1 = 479, 14 x 34 - 1 = 475.
        {"80x50 recalc", vga_, 3, 0x8f01, cat({{set3}, font8x8}), recalc(0x3d4, 0x0e, 0x8f, 0x1f), 3, 80, 50, 8,
         0x67},
        {"80x30 recalc", vga_, 3, 0x8f05, {set3},
         cat({lines480(0x3d4, 0xe7), display_end(0x3d4, 0xdf), recalc(0x3d4, 0x0c, 0xdf, 0x3e)}), 3, 80, 30, 16,
         0xe7},
        {"80x34 recalc", vga_, 3, 0x8f06, cat({{set3}, font8x14}),
         cat({lines480(0x3d4, 0xe7), display_end(0x3d4, 0xdb), recalc(0x3d4, 0x0c, 0xdb, 0x3e)}), 3, 80, 34, 14,
         0xe7},
        // A monochrome screen stays monochrome, its CRT controller at 0x3b4,
        // also when its mode was set without clearing (AH=0Fh then reports
        // bit 7); 80x43 always sets mode 3.
        {"mono 80x25", vga_, 7, 0x0f00, {set7}, {}, 7, 80, 25, 16, 0x66},
        {"mono kept uncleared", vga_, 0x87, 0x0f00, {set7}, {}, 7, 80, 25, 16, 0x66},
        {"mono 80x60", vga_, 7, 0x0f07, cat({{set7}, font8x8}),
         cat({lines480(0x3b4, 0xe6), display_end(0x3b4, 0xdf)}), 7, 80, 60, 8, 0xe6},
        {"mono 80x43", vga_, 7, 0x0f02, cat({{set7, lines350, set3}, font8x8}), {}, 3, 80, 43, 8, 0xa7},
        // An EGA shows 350 lines: its 8x8 font gives 43 rows.
        {"EGA 80x43", card_kind::ega, 3, 0x0f01, cat({{set3}, font8x8}), {}, 3, 80, 43, 8, 0xa7},
        // A CGA keeps no rows or character height in the BIOS data area.
        {"CGA 80x25", card_kind::cga, 3, 0x0f00, {set3}, {}, 3, 80, 25, 0, 0},
        // A screen left at 80x50: its first 25 rows are saved, and a cursor
        // below row 24 ends on the last row of 80x25, in its column.
        {"80x25 from 80x50, cursor one row past", vga_, 3, 0x0f00, {set3}, {}, 3, 80, 25, 16, 0x67, {{0x1112}},
         {79, 25}, {79, 24}},
        {"80x25 from 80x50, cursor on its last row", vga_, 3, 0x0f00, {set3}, {}, 3, 80, 25, 16, 0x67, {{0x1112}},
         {0, 49}, {0, 24}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        card(c.kind, c.start_mode);
        earlier_calls(*vga, c.before);
        vga->set_cursor(c.cursor[0], c.cursor[1]);
        pick(c.request);

        EXPECT_EQ(screen_calls(), c.calls);
        EXPECT_EQ(card_writes(), c.writes);
        const varnu::video_state_block& s = setup_boot_page.video;
        EXPECT_EQ(setup_boot_page.hdr.video_mode_request, c.request);
        EXPECT_EQ(s.text_mode, c.text_mode);
        EXPECT_EQ(s.text_cols, c.cols);
        EXPECT_EQ(s.text_rows, c.rows);
        EXPECT_EQ(s.char_height, c.font);
        if (c.kind != card_kind::cga) {
            EXPECT_EQ(vga->regs.vertical_display_end() + 1, (uint32_t)c.rows * c.font);
            EXPECT_EQ(vga->regs.char_lines(), c.font);
            EXPECT_EQ(vga->regs.misc, c.misc);
        }
        // The saved 25 rows in the new mode's text memory, the rest blank
        // (a space in attribute 7), the cursor where it was.
        uint32_t base = vga->text_base();
        EXPECT_EQ(base, c.text_mode == 7 ? 0xb0000u : 0xb8000u);
        EXPECT_EQ(screen_row(0, 80, base), row_of(0));
        EXPECT_EQ(screen_row(24, 80, base), row_of(24));
        EXPECT_EQ(rmm().mem[base + 1], 0x1f);
        for (int r = 25; r < c.rows; r++) {
            EXPECT_EQ(screen_row(r, 80, base), std::string(80, ' ')) << r;
            EXPECT_EQ(rmm().mem[base + r * 160 + 1], 0x07) << r;
        }
        EXPECT_EQ(s.cursor_col, c.want_cursor[0]);
        EXPECT_EQ(s.cursor_row, c.want_cursor[1]);
    }
}

TEST_F(Video, RecalcClearsOnlyTheDisplayEndBits) {
    // A BIOS that leaves every bit of the protection and overflow
    // registers set: the recompute clears the protection alone, and in the
    // overflow register only the display end's bits 8 (bit 1) and 9 (bit 6)
    // change, each to what the lines ask for. The rows come from the
    // forced rows of a card mode, or from the BIOS data area after a BIOS
    // mode number.
    struct {
        const char* name;
        uint16_t request;
        uint8_t end_low, overflow;
    } cases[] = {
        // 8 x 50 - 1 = 399 = 0x18f: bit 8 set, bit 9 clear.
        {"80x50, 399 lines", 0x8f01, 0x8f, 0xbf},
        // 8 x 25 - 1 = 199 = 0xc7: neither bit.
        {"200 lines", 0x8150, 0xc7, 0xbd},
        // 16 x 37 - 1 = 591 = 0x24f: bit 9 set, bit 8 clear.
        {"800x600 text, 592 lines", 0x8151, 0x4f, 0xfd},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        vga->oem = {{0x50, 80, 25, 8}, {0x51, 100, 37, 16}};
        rmm().bios[0x10] = [this](bios_reg_block& r) {
            bool mode_set = r.ah == 0x00;
            vga->int10(r);
            if (mode_set) vga->regs.crtc[0x11] = vga->regs.crtc[0x07] = 0xff;
        };
        pick(c.request);
        EXPECT_EQ(setup_boot_page.hdr.video_mode_request, c.request);
        EXPECT_EQ(vga->regs.crtc[0x11], 0x7f);
        EXPECT_EQ(vga->regs.crtc[0x12], c.end_low);
        EXPECT_EQ(vga->regs.crtc[0x07], c.overflow);
    }
}

TEST_F(Video, UndefinedModeAsksAgain) {
    vga->keys = {' '};
    pick(0x0777);
    EXPECT_EQ(rmm().tty,
              "Undefined video mode number: 777\r\n"
              "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n");
    EXPECT_EQ(setup_boot_page.hdr.video_mode_request, 0x0f04);
}

TEST_F(Video, PromptTimeoutAndBell) {
    pick(0xfffd);  // no key for 30 seconds
    EXPECT_EQ(setup_boot_page.hdr.video_mode_request, 0x0f04);
    EXPECT_TRUE(vga->set_modes.empty());

    fake::reset_setup();
    SetUp();
    vga->keys = {'x', ' '};
    pick(0xfffd);
    EXPECT_NE(rmm().tty.find("\a"), std::string::npos);
    EXPECT_EQ(setup_boot_page.hdr.video_mode_request, 0x0f04);
}

TEST_F(Video, MenuSelections) {
    struct {
        std::vector<uint8_t> keys;
        uint16_t request;
        std::vector<uint16_t> set;
    } cases[] = {
        {{'\r', '\r'}, 0x0f04, {}},
        {{'\r', '2', '\r'}, 0x0002, {3, 3}},                // third entry: 80x43
        {{'\r', '0', 'f', '0', '1', '\r'}, 0x0f01, {3}},    // by number
        {{'\r', '0', 'F', '0', '1', '7', '\r'}, 0x0f01, {3}},  // a fifth character is ignored
        {{'\r', '9', '\b', '1', '\r'}, 0x0001, {3}},          // backspace
        {{'\r', '8', '\r'}, 0x0008, {0x4111}},              // the ninth entry, 640x480x16
    };
    for (auto& c : cases) {
        fake::reset_setup();
        SetUp();
        vga->keys.assign(c.keys.begin(), c.keys.end());
        pick(0xfffd);
        EXPECT_EQ(setup_boot_page.hdr.video_mode_request, c.request);
        EXPECT_EQ(vga->set_modes, c.set) << c.request;
    }
    // The menu as shown: seven VGA modes, then the listed VESA ones.
    const std::string& tty = rmm().tty;
    EXPECT_NE(tty.find("Mode: Resolution:  Type: \r\n0 F00   80x25      VGA   \r\n"), std::string::npos) << tty;
    EXPECT_NE(tty.find("6 F07   80x60      VGA   \r\n7 301  640x480x8   VESA  \r\n8 311  640x480x16  VESA  \r\n"
                       "9 308   80x60      VESA  \r\n"),
              std::string::npos)
        << tty;
    EXPECT_EQ(tty.find("312"), std::string::npos);
    EXPECT_EQ(tty.find("313"), std::string::npos);
    EXPECT_EQ(tty.find("4FF"), std::string::npos);
}

TEST_F(Video, ModeNumberByResolution) {
    // (rows << 8) | columns, cut to 16 bits: for 1680x1050 that is 0x1e90,
    // where a sum would give 0x2090.
    struct {
        uint16_t request;
        std::vector<uint16_t> set;
        uint16_t kept;
    } cases[] = {
        {0x1e90, {0x4130}, 0x1e90},
        {0x2090, {}, 0x0f04},  // no such mode: asked again, then a space
    };
    for (auto& c : cases) {
        fake::reset_setup();
        SetUp();
        vga->vbe.push_back({0x130, 0x9b, 1680, 1050, 16, 6, 1});
        vga->keys = {' '};
        pick(c.request);
        EXPECT_EQ(vga->set_modes, c.set) << std::hex << c.request;
        EXPECT_EQ(setup_boot_page.hdr.video_mode_request, c.kept) << std::hex << c.request;
    }
}

TEST_F(Video, ExtraRangeReachesTheAdapter) {
    // 0x0250 is in no list but within the VESA numbers: handed to vesa_set
    // for VBE mode 0x50, which this BIOS does not know.
    vga->keys = {' '};
    pick(0x0250);
    auto calls = rmm().calls_to(0x10);
    bool asked = false;
    for (auto& c : calls) asked |= c.in.ax == 0x4f01 && c.in.cx == 0x50;
    EXPECT_TRUE(asked);
    EXPECT_NE(rmm().tty.find("Undefined video mode number: 250"), std::string::npos);
}

TEST_F(Video, VesaGraphicsMode) {
    pick(0x0311);
    EXPECT_EQ(vga->set_modes, (std::vector<uint16_t>{0x4111}));
    const varnu::video_state_block& s = setup_boot_page.video;
    EXPECT_EQ(s.display_kind, 0x23);
    EXPECT_EQ(s.gfx_width, 640);
    EXPECT_EQ(s.gfx_height, 480);
    EXPECT_EQ(s.gfx_bpp, 16);
    EXPECT_EQ(s.gfx_stride, 1280);
    EXPECT_EQ(s.gfx_addr_low, 0xfd000000u);
    EXPECT_EQ(s.gfx_bytes, 256u);
    EXPECT_EQ(s.gfx_pages, 3);
    EXPECT_EQ(s.vesa_mode_attrs, 0x9b);
    EXPECT_EQ(s.vesa_pm_entry_seg, 0xc000);
    EXPECT_EQ(s.vesa_pm_entry_off, 0x1234);
    EXPECT_EQ(0, std::memcmp(s.gfx_channel_layout, "\x05\x0b\x06\x05\x05\x00\x00\x00", 8));
    // The text fields keep what they had before the change; no restore.
    EXPECT_EQ(s.text_rows, 25);
    EXPECT_EQ(0, std::memcmp(setup_boot_page.display_edid, "\x00\xff\xff\xff\xff\xff\xff\x00", 8));
}

TEST_F(Video, PaletteModeDacWidth) {
    pick(0x0301);
    EXPECT_EQ(0, std::memcmp(setup_boot_page.video.gfx_channel_layout, "\x08\x00\x08\x00\x08\x00\x08\x00", 8));

    // A DAC that cannot switch: 6 bits.
    fake::reset_setup();
    SetUp();
    rmm().bios[0x10] = [this](bios_reg_block& r) {
        if (r.ax == 0x4f08) return;  // unsupported
        vga->int10(r);
    };
    pick(0x0301);
    EXPECT_EQ(0, std::memcmp(setup_boot_page.video.gfx_channel_layout, "\x06\x00\x06\x00\x06\x00\x06\x00", 8));
}

TEST_F(Video, OldVbeListsNothingAndHasNoEdid) {
    vga->vbe_version = 0x0101;
    video_probe_adapters(0);
    EXPECT_EQ(video_adapter_table[1].nmodes, 0);
    vesa_store_edid();
    EXPECT_EQ(std::vector<uint8_t>(setup_boot_page.display_edid, setup_boot_page.display_edid + 128),
              std::vector<uint8_t>(128, 0x13));
}

TEST_F(Video, AdapterKinds) {
    struct {
        card_kind kind;
        const char* name;
        int count;
        uint8_t display_kind;
    } cases[] = {{card_kind::cga, "CGA/MDA/HGC", 1, 0}, {card_kind::ega, "EGA", 2, 0}, {card_kind::vga, "VGA", 7, 1}};
    for (auto& c : cases) {
        SetUp();
        card(c.kind);
        EXPECT_EQ(vga_probe(), c.count) << c.name;
        EXPECT_STREQ(video_adapter_table[0].name, c.name);
        EXPECT_EQ(setup_boot_page.video.display_kind, c.display_kind) << c.name;
    }
}

TEST_F(Video, NoHeapNoSavedScreenNoVesaList) {
    // The screen is saved only with room for it and 256 more cells, twice
    // over: 2 x (80 x 25 + 256) = 4512 bytes. The VESA list takes 8 bytes
    // an entry from what is left and stops when fewer than 8 remain; the
    // card's text modes need no heap.
    struct {
        const char* name;
        uint32_t heap;
        bool saved;
        int vesa;
    } cases[] = {
        {"no heap", 0, false, 0},
        {"just the reserve", 4512, true, 3},
        {"a byte short of the reserve", 4511, false, 3},
        {"three entries", 24, false, 3},
        {"a byte short of three entries", 23, false, 2},
        {"one entry", 8, false, 1},
        {"a byte short of one entry", 7, false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        setup_heap_end = 0x8000 + c.heap;
        pick(0x0f01);
        EXPECT_EQ(video_state.saved_data, c.saved ? 0x8000u : 0u);
        const video_adapter& vesa = video_adapter_table[1];
        EXPECT_EQ(vesa.nmodes, c.vesa);
        uint32_t list = 0x8000 + (c.saved ? 80 * 25 * 2 : 0);
        EXPECT_EQ((void*)vesa.modes, varnu::setup::rm::seg_ptr(list));
        EXPECT_EQ(setup_heap_cursor, list + 8u * c.vesa);
        EXPECT_EQ(setup_boot_page.video.text_rows, 50);
        // Without a saved screen the mode set's blank screen stays.
        EXPECT_EQ(screen_row(0), c.saved ? row_of(0) : std::string(80, ' '));
        EXPECT_EQ(screen_row(24), c.saved ? row_of(24) : std::string(80, ' '));
    }
}

TEST_F(Video, BiosScanListsTextModesTriedOnce) {
    // The scan stops, before trying the next number, once fewer than 8
    // heap bytes are left: room for one entry ends it after the first text
    // mode, and 7 bytes try nothing.
    struct {
        const char* name;
        uint32_t heap;  // left after the VESA list
        int listed;
        int last_tried;
    } cases[] = {
        {"room", 0x1000, 2, 0x7f},
        {"one entry", 8, 1, 0x20},
        {"a byte short of one entry", 7, 0, 0x13},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        vga->oem = {
            {0x20, 80, 25, 16},
            {0x21, 132, 43, 8},
            {0x5f, 80, 30, 16, true, true},          // graphics
            {0x60, 80, 30, 16, false, true},         // graphics by the graphics controller alone
            {0x61, 80, 30, 16, true, false},         // by the attribute controller alone
            {0x62, 80, 25, 16, false, false, 0x50},  // the cursor address not at 0
        };
        video_store_mode_params();
        video_probe_adapters(0);
        setup_heap_end = setup_heap_cursor + c.heap;
        vga->set_modes.clear();
        video_probe_adapters(1);
        const video_adapter& bios = video_adapter_table[2];
        ASSERT_EQ(bios.nmodes, c.listed);
        if (c.listed >= 1) {
            EXPECT_EQ(bios.modes[0].mode, 0x120);
        }
        if (c.listed >= 2) {
            EXPECT_EQ(bios.modes[1].mode, 0x121);
            EXPECT_EQ(bios.modes[1].x, 132);
            EXPECT_EQ(bios.modes[1].y, 43);
            EXPECT_EQ(bios.modes[1].depth, 0);
        }
        // 0x14 up to the last number tried once each, with mode 3 set again
        // after a mode that took, and last.
        std::vector<int> tries(0x80);
        for (auto m : vga->set_modes) tries.at(m)++;
        for (int m = 0x14; m <= 0x7f; m++) EXPECT_EQ(tries[m], m <= c.last_tried) << std::hex << m;
        ASSERT_FALSE(vga->set_modes.empty());
        EXPECT_EQ(vga->set_modes.back(), 3);
        EXPECT_EQ(vga->mode, 3);
        // A second scan probes nothing new.
        size_t calls = rmm().calls.size();
        video_probe_adapters(1);
        EXPECT_EQ(rmm().calls.size(), calls);
    }
}

TEST_F(Video, VesaTextModes) {
    // A VBE text mode is set without the linear framebuffer bit, becomes
    // the text screen the kernel gets, and the saved text comes back; one
    // the display cannot show (attribute bit 0 clear) is neither listed
    // nor set.
    struct {
        uint16_t request;
        std::vector<uint16_t> set;
        uint16_t kept;
        uint8_t rows;
        uint16_t font;
    } cases[] = {
        {0x0308, {0x108}, 0x0308, 60, 8},
        {0x0309, {}, 0x0f04, 25, 16},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.request);
        SetUp();
        vga->vbe.push_back({0x109, 0x06, 132, 25, 0, 0, 1, 16});
        vga->keys = {' '};
        pick(c.request);
        EXPECT_EQ(vga->set_modes, c.set);
        EXPECT_EQ(setup_boot_page.hdr.video_mode_request, c.kept);
        const video_adapter& vesa = video_adapter_table[1];
        ASSERT_EQ(vesa.nmodes, 3);
        EXPECT_EQ(vesa.modes[2].mode, 0x308);
        EXPECT_EQ(vesa.modes[2].depth, 0);

        const varnu::video_state_block& s = setup_boot_page.video;
        EXPECT_EQ(video_state.graphic_mode, 0u);
        EXPECT_EQ(s.display_kind, 1);  // still the VGA text screen
        EXPECT_EQ(s.gfx_width, 0);
        EXPECT_EQ(s.text_cols, 80);
        EXPECT_EQ(s.text_rows, c.rows);
        EXPECT_EQ(s.char_height, c.font);
        EXPECT_EQ(video_state.force_rows, c.rows == 60 ? 60u : 0u);
        EXPECT_EQ(screen_row(0), row_of(0));
        EXPECT_EQ(screen_row(24), row_of(24));
        for (int r = 25; r < c.rows; r++) EXPECT_EQ(screen_row(r), std::string(80, ' ')) << r;
        EXPECT_EQ(s.cursor_col, 5);
        EXPECT_EQ(s.cursor_row, 7);
        EXPECT_EQ(rmm().tty.find("Undefined video mode number: 309") != std::string::npos, c.request == 0x0309);
    }
}

TEST_F(Video, BiosModeByNumber) {
    // A number in the BIOS range that no list holds (nothing was scanned)
    // goes to the card's BIOS as it is. A number the BIOS does not take
    // leaves the screen in the mode it had: set again where the BIOS went
    // elsewhere. The saved screen comes back cut to the new width, the
    // cursor kept inside the new screen.
    struct {
        const char* name;
        uint16_t request;
        int lands_in;
        std::vector<uint16_t> set;
        uint16_t kept;
        uint8_t text_mode, cols, rows;
        uint16_t font;
        uint8_t cursor[2] = {5, 7}, want_cursor[2] = {5, 7};  // column, row
    } cases[] = {
        {"taken", 0x0154, -1, {0x54}, 0x0154, 0x54, 132, 43, 8},
        {"refused, mode kept", 0x0177, -1, {0x77}, 0x0f04, 3, 80, 25, 16},
        {"refused, another mode set", 0x0177, 0x5f, {0x77, 0x03}, 0x0f04, 3, 80, 25, 16},
        // Narrower than the saved screen: each row's first 40 characters,
        // nothing blanked or written past the screen, and a cursor in
        // column 40 moved to the last column (row 24 is still on screen).
        {"40 columns", 0x0101, -1, {0x01}, 0x0101, 1, 40, 25, 16, {40, 24}, {39, 24}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        vga->oem = {{0x54, 132, 43, 8}, {0x5f, 80, 30, 16, true, true}};
        vga->unknown_lands_in = c.lands_in;
        vga->keys = {' '};
        vga->set_cursor(c.cursor[0], c.cursor[1]);
        // The text window as the last mode set left it.
        std::vector<uint8_t> after_set;
        rmm().bios[0x10] = [&](bios_reg_block& r) {
            bool mode_set = r.ah == 0x00;
            vga->int10(r);
            if (mode_set) after_set.assign(&rmm().mem[0xb8000], &rmm().mem[0xc0000]);
        };
        pick(c.request);
        EXPECT_EQ(vga->set_modes, c.set);
        EXPECT_EQ(vga->mode, c.text_mode);
        EXPECT_EQ(setup_boot_page.hdr.video_mode_request, c.kept);
        const varnu::video_state_block& s = setup_boot_page.video;
        EXPECT_EQ(s.text_mode, c.text_mode);
        EXPECT_EQ(s.text_cols, c.cols);
        EXPECT_EQ(s.text_rows, c.rows);
        EXPECT_EQ(s.char_height, c.font);
        bool undefined = rmm().tty.find("Undefined video mode number: 177\r\n") != std::string::npos;
        EXPECT_EQ(undefined, c.request == 0x0177);
        // The saved rows at the start of the screen, cut to its width or
        // blanked out to it, then blank rows; the text memory past the
        // screen as the mode set left it.
        for (int r = 0; r < c.rows; r++) {
            std::string want = r < 25 ? row_of(r) : std::string(80, ' ');
            want.resize(c.cols, ' ');
            EXPECT_EQ(screen_row(r, c.cols), want) << r;
        }
        ASSERT_EQ(after_set.size(), 0x8000u);
        size_t screen_end = (size_t)c.cols * c.rows * 2;
        EXPECT_TRUE(std::equal(after_set.begin() + screen_end, after_set.end(), &rmm().mem[0xb8000 + screen_end]));
        EXPECT_EQ(s.cursor_col, c.want_cursor[0]);
        EXPECT_EQ(s.cursor_row, c.want_cursor[1]);
    }
}

TEST_F(Video, MenuScanListsBiosModes) {
    // Four more VBE text modes make 14 entries (one menu column); the scan
    // finds six BIOS text modes (20 entries: three columns), a second scan
    // in capitals probes nothing new, and the key h picks the 18th entry.
    for (auto v : std::vector<vbe_mode>{{0x109, 0x07, 132, 25, 0, 0, 1, 16},
                                        {0x10a, 0x07, 132, 43, 0, 0, 1, 8},
                                        {0x10b, 0x07, 132, 50, 0, 0, 1, 8},
                                        {0x10c, 0x07, 132, 60, 0, 0, 1, 8}})
        vga->vbe.push_back(v);
    vga->oem = {
        {0x14, 132, 25, 16}, {0x23, 132, 30, 16}, {0x33, 132, 44, 8},
        {0x54, 132, 43, 8},  {0x55, 132, 25, 16}, {0x56, 132, 50, 8},
        {0x5f, 80, 30, 16, true, true},  // graphics: not listed
    };
    const char* keys = "\rscan\rSCAN\rh\r";
    vga->keys.assign(keys, keys + std::strlen(keys));
    pick(0xfffd);

    const std::string& tty = rmm().tty;
    const std::string header = "Mode: Resolution:  Type: ";
    auto count = [&](const std::string& what) {
        int n = 0;
        for (size_t at = tty.find(what); at != std::string::npos; at = tty.find(what, at + 1)) n++;
        return n;
    };
    const std::string three = header + header + header + "\r\n0 F00";
    EXPECT_EQ(count("sec\r\n" + header + "\r\n0 F00"), 1) << tty;
    EXPECT_EQ(count("modes: scan\r\n" + three), 1) << tty;
    EXPECT_EQ(count("modes: SCAN\r\n" + three), 1) << tty;
    EXPECT_EQ(count("d 30C  132x60      VESA  e 114  132x25      BIOS  \r\n"), 2) << tty;
    EXPECT_EQ(count("f 123  132x30      BIOS  g 133  132x44      BIOS  h 154  132x43      BIOS  \r\n"), 2) << tty;
    EXPECT_EQ(count("i 155  132x25      BIOS  j 156  132x50      BIOS  \r\n"
                    "Enter a video mode or \"scan\" to scan for additional modes: h\r\n"),
              1)
        << tty;
    EXPECT_EQ(tty.find("15F"), std::string::npos);

    std::vector<int> tries(0x80);
    for (auto m : vga->set_modes)
        if (m < 0x80) tries[m]++;
    for (int m = 0x14; m <= 0x7f; m++) EXPECT_EQ(tries[m], m == 0x54 ? 2 : 1) << std::hex << m;  // 0x54 chosen too
    ASSERT_FALSE(vga->set_modes.empty());
    EXPECT_EQ(vga->set_modes.back(), 0x54);

    const varnu::video_state_block& s = setup_boot_page.video;
    EXPECT_EQ(setup_boot_page.hdr.video_mode_request, 0x0011);
    EXPECT_EQ(s.text_mode, 0x54);
    EXPECT_EQ(s.text_cols, 132);
    EXPECT_EQ(s.text_rows, 43);
    EXPECT_EQ(s.char_height, 8);
}
