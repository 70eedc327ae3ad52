// A display card with its BIOS, for the video tests: the registers the
// setup program reads and writes (miscellaneous output, CRT controller,
// attribute and graphics controllers), the INT 10h services that set modes
// and fonts and keep the BIOS data area as the IBM VGA BIOS documents them,
// the VBE extension, and the keyboard and clock the mode prompt waits on.
// Port accesses reach the card through the setup program's port slots;
// every write is also logged by the fake machine (writes_to, port_writes).
#pragma once
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fake_bios.h"
#include "image/setup/console.h"

namespace varnu::setup::test {

enum class card_kind { cga, ega, vga };

struct vbe_mode {
    uint16_t number, attrs, x, y;
    uint8_t bpp, model, planes;
    uint8_t font = 0;  // text modes: the character height
};

// A mode number of the card's own BIOS beyond the standard 0x00-0x13, as
// SVGA BIOSes have them. What the mode leaves in the registers tells a
// text mode from a graphics one.
struct oem_mode {
    uint8_t number;
    uint16_t cols;
    uint8_t rows, font;
    bool attr_graphics = false;  // attribute controller mode register, bit 0
    bool gc_graphics = false;    // graphics controller miscellaneous register, bit 0
    uint8_t cursor_low = 0;      // CRT register 0x0f after the mode set
};

// The card's registers.
struct vga_registers {
    uint8_t misc = 0x67;
    uint8_t crtc_index = 0, crtc[0x19] = {};
    uint8_t gc_index = 0, gc[9] = {};
    uint8_t attr_index = 0, attr[0x15] = {};
    bool attr_data_next = false;  // the attribute controller's index/data flip-flop

    // The CRT controller answers at 0x3d4 with the colour addresses
    // selected (miscellaneous output bit 0), else at 0x3b4, and only there.
    uint16_t crtc_port() const { return (misc & 1) ? 0x3d4 : 0x3b4; }
    uint32_t vertical_display_end() const {
        return crtc[0x12] | (uint32_t)(crtc[0x07] >> 1 & 1) << 8 | (uint32_t)(crtc[0x07] >> 6 & 1) << 9;
    }
    uint32_t char_lines() const { return (crtc[0x09] & 0x1f) + 1u; }

    void write_crtc(uint8_t index, uint8_t v) {
        if (index >= sizeof crtc) return;
        // Register 0x11 bit 7 protects registers 0-7, all but the line
        // compare bit (4) of the overflow register.
        if (index <= 7 && (crtc[0x11] & 0x80)) {
            if (index == 7) crtc[7] = (uint8_t)((crtc[7] & ~0x10) | (v & 0x10));
            return;
        }
        crtc[index] = v;
    }
    bool write(uint16_t port, uint8_t v) {
        if (port == crtc_port()) crtc_index = v;
        else if (port == crtc_port() + 1) write_crtc(crtc_index, v);
        else if (port == 0x3c2) misc = v;
        else if (port == 0x3ce) gc_index = v;
        else if (port == 0x3cf) { if (gc_index < sizeof gc) gc[gc_index] = v; }
        else if (port == 0x3c0) {
            if (!attr_data_next) attr_index = v & 0x1f;
            else if (attr_index < sizeof attr) attr[attr_index] = v;
            attr_data_next = !attr_data_next;
        } else return port >= 0x3b0 && port <= 0x3df;
        return true;
    }
    bool read(uint16_t port, uint8_t* v) {
        if (port == 0x3cc) *v = misc;
        else if (port == crtc_port() + 1) *v = crtc_index < sizeof crtc ? crtc[crtc_index] : 0;
        else if (port == 0x3cf) *v = gc_index < sizeof gc ? gc[gc_index] : 0;
        else if (port == 0x3c1) *v = attr_index < sizeof attr ? attr[attr_index] : 0;
        else if (port == 0x3da) { attr_data_next = false; *v = 0; }
        else if (port >= 0x3b0 && port <= 0x3df) *v = 0xff;  // nothing decodes it
        else return false;
        return true;
    }
};

struct fake_vga {
    fake::real_machine& m;
    card_kind kind;
    vga_registers regs;
    uint8_t mode = 3;
    uint16_t vbe_version = 0x0300;
    std::vector<vbe_mode> vbe = {
        {0x101, 0x9b, 640, 480, 8, 4, 1},
        {0x111, 0x9b, 640, 480, 16, 6, 1},
        {0x108, 0x07, 80, 60, 0, 0, 1, 8},  // text
        {0x112, 0x9b, 640, 480, 24, 5, 1},  // direct colour with model 5: not listed
        {0x113, 0x9b, 640, 480, 8, 4, 4},   // four planes: not listed
        {0x2ff, 0x9b, 640, 480, 8, 4, 1},   // above 0x1ff: never listed
    };
    std::vector<oem_mode> oem;
    // Where an unknown BIOS mode number leaves the card: -1 where it was
    // (the usual answer), else the mode that BIOS sets instead.
    int unknown_lands_in = -1;
    std::vector<uint16_t> set_modes;  // INT 10h AH=00h and VBE 4F02h, in order
    std::deque<uint8_t> keys;
    uint8_t rtc = 0;
    bool waiting = false;
    uint32_t scan_lines = 400;  // for the next text mode set (AX=1201h BL=30h)
    bool cursor_emulation = true;

    static fake_vga*& active() {
        static fake_vga* a;
        return a;
    }
    static uint8_t in8(uint16_t port) {
        uint8_t v;
        if (active() && active()->regs.read(port, &v)) return v;
        return setup_inb(port);
    }
    static void out8(uint8_t v, uint16_t port) {
        setup_outb(v, port);
        if (active()) active()->regs.write(port, v);
    }
    // A 16-bit OUT to a byte-wide register pair: low byte at the port,
    // high byte at the next one.
    static void out16(uint16_t v, uint16_t port) {
        setup_outw(v, port);
        if (active()) {
            active()->regs.write(port, (uint8_t)v);
            active()->regs.write((uint16_t)(port + 1), (uint8_t)(v >> 8));
        }
    }

    fake_vga(fake::real_machine& mm, card_kind k = card_kind::vga, uint8_t start_mode = 3) : m(mm), kind(k) {
        active() = this;
        setup_port_slots = {in8, out8, out16};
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
        set_mode(start_mode);
        set_modes.clear();
        set_cursor(5, 7);
        // A screen full of text to save and restore.
        for (int i = 0; i < 80 * 25; i++) {
            m.mem[text_base() + 2 * i] = (uint8_t)('A' + i % 26);
            m.mem[text_base() + 2 * i + 1] = 0x1f;
        }
    }
    ~fake_vga() {
        if (active() == this) active() = nullptr;
    }

    uint32_t text_base() const { return mode == 7 ? 0xb0000 : 0xb8000; }
    uint16_t bda16(uint32_t at) const { return (uint16_t)(m.mem[at] | m.mem[at + 1] << 8); }
    void set_bda16(uint32_t at, uint16_t v) { std::memcpy(&m.mem[at], &v, 2); }
    void set_cursor(uint8_t col, uint8_t row) {
        m.mem[0x450] = col;
        m.mem[0x451] = row;
    }
    const vbe_mode* find_vbe(uint16_t n) const {
        for (auto& v : vbe)
            if (v.number == (n & 0x1ff)) return &v;
        return nullptr;
    }

    // Programs the registers and the BIOS data area for a text screen of
    // cols x rows characters, font lines high.
    void program_text(uint16_t cols, uint32_t rows, uint32_t font, bool mono, bool clear) {
        uint32_t lines = rows * font;
        uint32_t vde = lines - 1;
        uint8_t polarity = lines == 350 ? 0x80 : lines == 480 ? 0xc0 : 0x40;
        regs.misc = (uint8_t)(polarity | 0x20 | 0x04 | 0x02 | (mono ? 0 : 1));
        std::memset(regs.crtc, 0, sizeof regs.crtc);
        regs.crtc[0x06] = 0xbf;
        regs.crtc[0x07] = (uint8_t)(0x1d | (vde >> 8 & 1) << 1 | (vde >> 9 & 1) << 6);
        regs.crtc[0x09] = (uint8_t)(0x40 | (font - 1));
        regs.crtc[0x0a] = (uint8_t)(font - 3);
        regs.crtc[0x0b] = (uint8_t)(font - 2);
        regs.crtc[0x10] = 0x9c;
        regs.crtc[0x11] = 0x8e;  // the mode tables leave the protection on
        regs.crtc[0x12] = (uint8_t)vde;
        regs.crtc[0x15] = 0x96;
        regs.crtc[0x16] = 0xb9;
        regs.attr[0x10] = mono ? 0x0e : 0x0c;
        regs.gc[6] = mono ? 0x0a : 0x0e;
        regs.attr_data_next = false;
        set_bda16(0x44a, cols);
        set_cursor(0, 0);
        set_bda16(0x460, mono ? 0x0b0c : 0x0607);
        set_bda16(0x463, regs.crtc_port());
        if (kind == card_kind::cga) {
            // A CGA BIOS keeps neither the rows nor the character height.
            m.mem[0x484] = 0;
            set_bda16(0x485, 0);
        } else {
            m.mem[0x484] = (uint8_t)(rows - 1);
            set_bda16(0x485, (uint16_t)font);
        }
        if (clear)
            for (uint32_t i = 0; i < cols * rows; i++) set_bda16(text_base() + 2 * i, 0x0720);
    }

    // INT 10h AH=00h.
    void set_mode(uint8_t al) {
        uint8_t n = al & 0x7f;
        bool clear = !(al & 0x80);
        set_modes.push_back(n);
        auto find_oem = [this](uint8_t k) -> const oem_mode* {
            for (auto& e : oem)
                if (e.number == k) return &e;
            return nullptr;
        };
        const oem_mode* o = find_oem(n);
        // The standard text modes: 0 and 1 are 40 columns, 2, 3 and 7 80.
        bool standard_text = n <= 3 || n == 7;
        if (!standard_text && !o) {
            if (unknown_lands_in < 0) return;
            n = (uint8_t)unknown_lands_in;
            o = find_oem(n);
        }
        mode = n;
        m.mem[0x449] = n;
        m.mem[0x487] = (uint8_t)((m.mem[0x487] & 0x7f) | (clear ? 0 : 0x80));
        if (o) {
            program_text(o->cols, o->rows, o->font, false, clear);
            regs.attr[0x10] = o->attr_graphics ? 0x01 : 0x0c;
            regs.gc[6] = o->gc_graphics ? 0x05 : 0x0e;
            regs.crtc[0x0f] = o->cursor_low;
            return;
        }
        uint32_t lines = kind == card_kind::cga ? 200 : kind == card_kind::ega ? 350 : scan_lines;
        uint32_t font = lines == 400 ? 16 : lines == 350 ? 14 : 8;
        program_text(n <= 1 ? 40 : 80, lines / font, font, n == 7, clear);
    }

    // INT 10h AX=11x1h/11x2h/11x4h: load the 8x14, 8x8 or 8x16 font. The
    // forms 11h, 12h and 14h recompute the screen from the lines shown:
    // rows = lines / character height, and the CRT registers to match.
    void load_font(uint8_t al) {
        uint32_t font = (al & 0x0f) == 1 ? 14 : (al & 0x0f) == 2 ? 8 : (al & 0x0f) == 4 ? 16 : 0;
        if (!font || !(al & 0x10)) return;
        uint32_t rows = (regs.vertical_display_end() + 1) / font;
        regs.crtc[0x09] = (uint8_t)((regs.crtc[0x09] & 0xe0) | (font - 1));
        regs.crtc[0x0a] = (uint8_t)(font - 3);
        regs.crtc[0x0b] = (uint8_t)(font - 2);
        regs.crtc[0x12] = (uint8_t)(rows * font - 1);
        m.mem[0x484] = (uint8_t)(rows - 1);
        set_bda16(0x485, (uint16_t)font);
    }

    void int10(bios_reg_block& r) {
        bool vga = kind == card_kind::vga, ega_or_vga = kind != card_kind::cga;
        switch (r.ah) {
        case 0x00:
            set_mode(r.al);
            return;
        case 0x01:
            set_bda16(0x460, r.cx);
            if (!cursor_emulation) {
                regs.crtc[0x0a] = r.ch;
                regs.crtc[0x0b] = r.cl;
            }
            return;
        case 0x02:
            set_cursor(r.dl, r.dh);
            return;
        case 0x03:
            r.dl = m.mem[0x450];
            r.dh = m.mem[0x451];
            r.cx = bda16(0x460);
            return;
        case 0x0e:
            m.tty += (char)r.al;
            return;
        case 0x0f:
            r.al = (uint8_t)(mode | (m.mem[0x487] & 0x80));
            r.ah = (uint8_t)bda16(0x44a);
            r.bh = 0;
            return;
        case 0x11:
            if (ega_or_vga) load_font(r.al);
            return;
        case 0x12:
            if (!ega_or_vga) return;  // no EGA BIOS: the registers come back as they went
            if (r.bl == 0x10) {
                r.bh = mode == 7;
                r.bl = 3;  // 256 KiB
                r.cx = 0x0009;
            } else if (r.bl == 0x20) {
                r.al = 0x12;
            } else if (vga && r.bl == 0x30 && r.al <= 2) {
                scan_lines = r.al == 0 ? 200 : r.al == 1 ? 350 : 400;
                r.al = 0x12;
            } else if (vga && r.bl == 0x34 && r.al <= 1) {
                cursor_emulation = r.al == 0;
                r.al = 0x12;
            }
            return;
        case 0x1a:
            if (vga && r.al == 0) {
                r.al = 0x1a;
                r.bl = mode == 7 ? 7 : 8;
                r.bh = 0;
            }
            return;
        case 0x4f:
            if (vga) vbe_call(r);
            return;
        }
    }

    void vbe_call(bios_reg_block& r) {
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
            const vbe_mode* v = find_vbe(r.cx);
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
            mi[0x16] = v->font ? 8 : 0;
            mi[0x17] = v->font;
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
        case 0x02: {
            const vbe_mode* v = find_vbe(r.bx);
            // The linear framebuffer (bit 14) only for modes that have one
            // (attribute bit 7).
            if (!v || ((r.bx & 0x4000) && !(v->attrs & 0x80))) {
                r.ax = 0x014f;
                return;
            }
            set_modes.push_back(r.bx);
            if (!(v->attrs & 0x10)) program_text(v->x, v->y, v->font, false, !(r.bx & 0x8000));
            r.ax = 0x004f;
            return;
        }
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

}  // namespace varnu::setup::test
