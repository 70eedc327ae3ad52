// Video mode selection and the adapters, over a scripted VGA BIOS with a
// VBE extension.
#include "image/setup/console.h"
#include "image/setup/video.h"
#include "setup_test.h"

#include <deque>
#include <memory>

using namespace varnu::setup;
using namespace varnu::setup::test;

namespace {

struct vbe_mode {
    uint16_t number, attrs, x, y;
    uint8_t bpp, model, planes;
};

// A VGA card with a VBE BIOS. Text memory at 0xb8000; the BIOS data area
// follows the mode; the keyboard hands out queued keys.
struct fake_vga {
    fake::real_machine& m;
    uint8_t mode = 3;
    uint8_t cur_x = 5, cur_y = 7;
    uint16_t vbe_version = 0x0300;
    bool cga = false, ega = false;
    std::vector<vbe_mode> vbe = {
        {0x101, 0x9b, 640, 480, 8, 4, 1},
        {0x111, 0x9b, 640, 480, 16, 6, 1},
        {0x108, 0x07, 80, 60, 0, 0, 1},    // text
        {0x112, 0x9b, 640, 480, 24, 5, 1},  // direct colour with model 5: not listed
        {0x113, 0x9b, 640, 480, 8, 4, 4},   // four planes: not listed
        {0x2ff, 0x9b, 640, 480, 8, 4, 1},   // above 0x1ff: never listed
    };
    std::vector<uint16_t> set_modes;  // INT 10h AH=00h and VBE 4F02h, in order
    std::deque<uint8_t> keys;
    uint8_t rtc = 0;
    bool waiting = false;

    explicit fake_vga(fake::real_machine& mm) : m(mm) {
        m.bios[0x10] = [this](bios_reg_block& r) { int10(r); };
        m.bios[0x16] = [this](bios_reg_block& r) {
            if (r.ah == 0x01) {
                // Typed keys arrive once the prompt waits for them, after
                // it emptied the buffer.
                if (keys.empty() || !waiting) r.eflags |= FLAG_ZF;
                else r.eflags &= ~FLAG_ZF;
            } else if (r.ah == 0x00) {
                r.al = keys.empty() ? 0 : keys.front();
                if (!keys.empty()) keys.pop_front();
            }
        };
        m.bios[0x1a] = [this](bios_reg_block& r) {
            waiting = true;
            r.dh = rtc++;
        };
        set_bda(80, 25, 16);
        // A screen full of text to save and restore.
        for (int i = 0; i < 80 * 25; i++) {
            m.mem[0xb8000 + 2 * i] = (uint8_t)('A' + i % 26);
            m.mem[0xb8000 + 2 * i + 1] = 0x1f;
        }
    }
    void set_bda(uint16_t cols, uint8_t rows, uint8_t font) {
        std::memcpy(&m.mem[0x44a], &cols, 2);
        m.mem[0x484] = rows - 1;
        m.mem[0x485] = font;
        m.mem[0x486] = 0;
    }
    const vbe_mode* find(uint16_t n) {
        for (auto& v : vbe)
            if (v.number == (n & 0x1ff)) return &v;
        return nullptr;
    }
    void int10(bios_reg_block& r) {
        switch (r.ah) {
        case 0x00:
            mode = r.al & 0x7f;
            set_modes.push_back(mode);
            set_bda(80, 25, 16);
            return;
        case 0x02:
            cur_x = r.dl;
            cur_y = r.dh;
            return;
        case 0x03:
            r.dl = cur_x;
            r.dh = cur_y;
            r.cx = 0x0607;
            return;
        case 0x0e:
            m.tty += (char)r.al;
            return;
        case 0x0f:
            r.al = mode;
            r.ah = 80;
            r.bh = 0;
            return;
        case 0x11:
            if (r.al == 0x12) set_bda(80, 50, 8);
            if (r.al == 0x11) set_bda(80, 28, 14);
            return;
        case 0x12:
            if (r.bl == 0x10 && !cga) r.bx = ega ? 0x0003 : 0x0003;
            return;
        case 0x1a:
            if (!cga && !ega) r.al = 0x1a;
            return;
        case 0x4f:
            vbe_call(r);
            return;
        }
    }
    void vbe_call(bios_reg_block& r) {
        if (cga || ega) return;
        switch (r.al) {
        case 0x00: {
            uint8_t* ci = m.at(r.es, r.di);
            std::memcpy(ci, "VESA", 4);
            std::memcpy(ci + 4, &vbe_version, 2);
            uint32_t caps = 1;
            std::memcpy(ci + 0x0a, &caps, 4);
            // The mode list in segment 0xc000.
            uint32_t list = 0xc0000100;
            std::memcpy(ci + 0x0e, &list, 4);
            uint16_t mem = 256;
            std::memcpy(ci + 0x12, &mem, 2);
            uint32_t at = 0xc0100;
            for (auto& v : vbe) {
                std::memcpy(&m.mem[at], &v.number, 2);
                at += 2;
            }
            std::memcpy(&m.mem[at], "\xff\xff", 2);
            r.ax = 0x004f;
            return;
        }
        case 0x01: {
            const vbe_mode* v = find(r.cx);
            if (!v || r.cx > 0x1ff) {
                r.ax = 0x014f;
                return;
            }
            uint8_t* mi = m.at(r.es, r.di);
            std::memcpy(mi, &v->attrs, 2);
            uint16_t stride = (uint16_t)(v->x * ((v->bpp + 7) / 8));
            std::memcpy(mi + 0x10, &stride, 2);
            std::memcpy(mi + 0x12, &v->x, 2);
            std::memcpy(mi + 0x14, &v->y, 2);
            mi[0x18] = v->planes;
            mi[0x19] = v->bpp;
            mi[0x1b] = v->model;
            mi[0x1d] = 3;
            const uint8_t chans[8] = {5, 11, 6, 5, 5, 0, 0, 0};
            std::memcpy(mi + 0x1f, chans, 8);
            uint32_t base = 0xfd000000;
            std::memcpy(mi + 0x28, &base, 4);
            r.ax = 0x004f;
            return;
        }
        case 0x02:
            if (!find(r.bx)) {
                r.ax = 0x014f;
                return;
            }
            set_modes.push_back(r.bx);
            r.ax = 0x004f;
            return;
        case 0x08:
            r.ax = 0x004f;
            r.bh = 8;
            return;
        case 0x0a:
            r.ax = 0x004f;
            r.es = 0xc000;
            r.di = 0x1234;
            return;
        case 0x15:
            if (r.bl == 0) {
                r.ax = 0x004f;
            } else {
                uint8_t* e = m.at(r.es, r.di);
                std::memcpy(e, "\x00\xff\xff\xff\xff\xff\xff\x00", 8);
                r.ax = 0x004f;
            }
            return;
        }
    }
};

struct Video : SetupTest {
    std::unique_ptr<fake_vga> vga;
    void SetUp() override {
        SetupTest::SetUp();
        vga = std::make_unique<fake_vga>(rmm());
        setup_port_slots = {setup_inb, setup_outb, setup_outw};
        setup_heap_end = 0xf000;  // a generous heap from 0x8000
        hw().port_readers[0x3cc] = [] { return 0x67u; };  // colour: CRTC at 0x3d4
    }
    void pick(uint16_t request) {
        setup_boot_page.hdr.video_mode_request = request;
        pick_video_mode();
    }
    std::string screen_row(int row) {
        std::string s;
        for (int c = 0; c < 80; c++) s += (char)rmm().mem[0xb8000 + (row * 80 + c) * 2];
        return s;
    }
    std::string row_of(int row) {
        std::string s;
        for (int c = 0; c < 80; c++) s += (char)('A' + (row * 80 + c) % 26);
        return s;
    }
};

}  // namespace

TEST_F(Video, NormalModeSetAgainAndScreenRestored) {
    // Scribble over the screen as a mode set would clear it.
    auto& m = rmm();
    auto clear = [&] { std::memset(&m.mem[0xb8000], 0, 80 * 25 * 2); };
    rmm().bios[0x10] = [this, clear](bios_reg_block& r) {
        if (r.ah == 0x00) clear();
        vga->int10(r);
    };
    pick(0xffff);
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
    pick(0x0f04);
    EXPECT_TRUE(vga->set_modes.empty());
    EXPECT_EQ(video_state.do_restore, 0u);
    EXPECT_EQ(setup_boot_page.hdr.video_mode_request, 0x0f04);
}

TEST_F(Video, To80x50SavedRowsAndBlankRest) {
    vga->cur_y = 40 % 25;
    pick(0x0f01);
    EXPECT_EQ(setup_boot_page.video.text_rows, 50);
    EXPECT_EQ(setup_boot_page.video.char_height, 8);
    EXPECT_EQ(screen_row(24), row_of(24));
    for (int r = 25; r < 50; r++) {
        EXPECT_EQ(screen_row(r), std::string(80, ' ')) << r;
        EXPECT_EQ(rmm().mem[0xb8000 + r * 160 + 1], 0x07);
    }
}

TEST_F(Video, RecalcVerticalDisplayEnd) {
    hw().port_readers[0x3d5] = [] { return 0xffu; };
    pick(0x8f01);
    // 8 x 50 - 1 = 399 scan lines: 0x12 = 0x8f; overflow bit 8 -> bit 1, bit 9 clear.
    std::vector<uint32_t> crtc = writes_to(0x3d4);
    auto has = [&](uint32_t w) { return std::find(crtc.begin(), crtc.end(), w) != crtc.end(); };
    EXPECT_TRUE(has(0x7f11));            // write protection off
    EXPECT_TRUE(has(0x8f12));
    EXPECT_TRUE(has(((0xff & 0xbd) | 0x02) << 8 | 0x07));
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
        bool cga, ega;
        const char* name;
        int count;
        uint8_t display_kind;
    } cases[] = {{true, false, "CGA/MDA/HGC", 1, 0}, {false, true, "EGA", 2, 0}, {false, false, "VGA", 7, 1}};
    for (auto& c : cases) {
        fake::reset_setup();
        SetUp();
        vga->cga = c.cga;
        vga->ega = c.ega;
        EXPECT_EQ(vga_probe(), c.count) << c.name;
        EXPECT_STREQ(video_adapter_table[0].name, c.name);
        EXPECT_EQ(setup_boot_page.video.display_kind, c.display_kind) << c.name;
    }
}

TEST_F(Video, MonochromeStaysMono) {
    vga->mode = 7;
    pick(0x0f00);
    EXPECT_EQ(vga->set_modes, (std::vector<uint16_t>{7}));
    fake::reset_setup();
    SetUp();
    vga->mode = 7;
    pick(0x0f02);
    EXPECT_EQ(vga->set_modes, (std::vector<uint16_t>{7, 3}));  // 80x43 always sets mode 3
}

TEST_F(Video, NoHeapNoSavedScreenNoVesaList) {
    setup_heap_end = setup_heap_cursor = 0x8000;
    pick(0x0f01);
    EXPECT_EQ(video_state.saved_data, 0u);
    EXPECT_EQ(video_adapter_table[1].nmodes, 0);
    EXPECT_EQ(setup_boot_page.video.text_rows, 50);  // text modes need no heap
}

TEST_F(Video, BiosScanTriesEachUnknownModeOnce) {
    video_store_mode_params();
    video_probe_adapters(0);
    // Only modes 0x20 and 0x21 take; everything else falls back.
    rmm().bios[0x10] = [this](bios_reg_block& r) {
        if (r.ah == 0x00 && r.al != 0x20 && r.al != 0x21 && r.al != 3) {
            vga->set_modes.push_back(r.al);
            return;  // refused: the mode stays
        }
        vga->int10(r);
    };
    hw().port_readers[0x3c1] = [] { return 0u; };
    hw().port_readers[0x3cf] = [] { return 0u; };
    hw().port_readers[0x3d5] = [] { return 0u; };
    vga->set_modes.clear();
    video_probe_adapters(1);
    EXPECT_EQ(video_adapter_table[2].nmodes, 2);
    EXPECT_EQ(video_adapter_table[2].modes[0].mode, 0x120);
    EXPECT_EQ(video_adapter_table[2].modes[1].mode, 0x121);
    EXPECT_EQ(video_adapter_table[2].modes[1].y, 25);
    // 0x14..0x7f tried once each, plus the fall-backs to mode 3 and the
    // final return to it.
    int tries = 0;
    for (auto m : vga->set_modes) tries += m != 3;
    EXPECT_EQ(tries, 0x7f - 0x14 + 1) << ::testing::PrintToString(vga->set_modes);
    EXPECT_EQ(vga->set_modes.back(), 3);
    // A second scan probes nothing new.
    size_t calls = rmm().calls.size();
    video_probe_adapters(1);
    EXPECT_EQ(rmm().calls.size(), calls);
}
