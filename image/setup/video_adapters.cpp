// The three adapters of the video selection: the card's text modes, the
// VESA BIOS extension, and BIOS mode numbers found by trying them.
#include "image/setup/bios.h"
#include "image/setup/console.h"
#include "image/setup/options.h"
#include "image/setup/realmode.h"
#include "image/setup/setup.h"
#include "image/setup/strings.h"
#include "image/setup/video.h"

namespace varnu::setup {

// The probe routines fill in modes and names. xmode_first and xmode_n give the VESA range 0x200 to
// 0x3ff and the BIOS range 0x100 to 0x17f. The BIOS entry is marked unsafe because its probe sets
// every untried mode.
video_adapter video_adapter_table[VIDEO_ADAPTERS] = {
    {"VGA", vga_set, vga_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vesa_set, vesa_probe, nullptr, 0, 0, VIDEO_FIRST_VESA, 0x200},
    {"BIOS", bios_set, bios_probe, nullptr, 0, 1, VIDEO_FIRST_BIOS, 0x80},
};

namespace {

// These references alias the table entries, so the probes write names and mode lists into the
// table itself.
video_adapter& vga_card = video_adapter_table[0];
video_adapter& vesa_card = video_adapter_table[1];
video_adapter& bios_card = video_adapter_table[2];

// The same VIDEO_8POINT gives 43 rows on EGA and 50 on VGA, since the 8x8 font divides a different
// number of scan lines.
video_mode_info cga_modes[] = {
    {VIDEO_80x25, 80, 25, 0},
};
video_mode_info ega_modes[] = {
    {VIDEO_80x25, 80, 25, 0},
    {VIDEO_8POINT, 80, 43, 0},
};
video_mode_info vga_modes[] = {
    {VIDEO_80x25, 80, 25, 0}, {VIDEO_8POINT, 80, 50, 0}, {VIDEO_80x43, 80, 43, 0}, {VIDEO_80x28, 80, 28, 0},
    {VIDEO_80x30, 80, 30, 0}, {VIDEO_80x34, 80, 34, 0}, {VIDEO_80x60, 80, 60, 0},
};

struct vga_kind {
    int count;
    const char* name;
    video_mode_info* modes;
};
// This table is indexed by adapter_kind, so its order must match ADAPTER_CGA, ADAPTER_EGA and
// ADAPTER_VGA.
const vga_kind vga_kind_tables[] = {
    {sizeof cga_modes / sizeof cga_modes[0], "CGA/MDA/HGC", cga_modes},
    {sizeof ega_modes / sizeof ega_modes[0], "EGA", ega_modes},
    {sizeof vga_modes / sizeof vga_modes[0], "VGA", vga_modes},
};

inline bios_reg_block int10(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    return bios_call(0x10, ax, bx, cx, dx);
}

constexpr uint16_t VBE_OK = 0x004f;

// VBE mode information (VBE 3.0, 4.4), offsets in the 256-byte block.
constexpr unsigned MI_ATTRIBUTES = 0x00, MI_BYTES_PER_LINE = 0x10, MI_X = 0x12, MI_Y = 0x14, MI_PLANES = 0x18,
                   MI_BPP = 0x19, MI_MEMORY_MODEL = 0x1b, MI_IMAGE_PAGES = 0x1d, MI_CHANNELS = 0x1f,
                   MI_PHYS_BASE = 0x28;
// VBE controller information (VBE 3.0, 4.3).
constexpr unsigned CI_VERSION = 0x04, CI_CAPABILITIES = 0x0a, CI_MODE_LIST = 0x0e, CI_TOTAL_MEMORY = 0x12;

constexpr uint16_t ATTR_TEXT_MASK = 0x15, ATTR_TEXT = 0x05;  // supported, BIOS output, text
constexpr uint16_t ATTR_GRAPHICS = 0x99;  // supported, colour, graphics, linear framebuffer
constexpr uint16_t VBE_LINEAR = 1u << 14;

// memcpy avoids unaligned loads, e.g. the 32-bit CI_MODE_LIST at 0x0e is not 4-aligned.
template <typename T>
T field(const uint8_t* block, unsigned off) {
    T v;
    __builtin_memcpy(&v, block + off, sizeof v);
    return v;
}

// The result is signed, so a cursor past the end reads as negative. Each mode entry takes 8 bytes,
// which is why the probes stop at 7 or less.
int32_t heap_free() { return (int32_t)(setup_heap_end - setup_heap_cursor); }

// Asks for a VBE mode's information into the mode buffer.
bool vesa_mode_info(uint16_t vbe_mode) {
    uint8_t* mi = video_state.vesa_mode_info;
    // Zeroing first leaves any field the BIOS does not fill as 0.
    setup_memset(mi, 0, sizeof video_state.vesa_mode_info);
    bios_reg_block in, out;
    bios_reg_block_init(&in);
    in.ax = 0x4f01;
    in.cx = vbe_mode;
    // ES comes from bios_reg_block_init as DS, so ES:DI addresses the buffer in our segment.
    in.di = rm::seg_off(mi);
    bios_service_invoke(0x10, &in, &out);
    return out.ax == VBE_OK;
}

// This reads the mode buffer, so vesa_mode_info must have just been called for the mode that was
// set, as vesa_set does.
void vesa_store_graphics_params() {
    video_state_block& s = setup_boot_page.video;
    const uint8_t* mi = video_state.vesa_mode_info;
    const uint8_t* ci = video_state.vesa_ctrl_info;
    s.display_kind = 0x23;  // VESA linear framebuffer
    s.vesa_mode_attrs = field<uint16_t>(mi, MI_ATTRIBUTES);
    s.gfx_stride = field<uint16_t>(mi, MI_BYTES_PER_LINE);
    s.gfx_width = field<uint16_t>(mi, MI_X);
    s.gfx_height = field<uint16_t>(mi, MI_Y);
    s.gfx_bpp = mi[MI_BPP];
    s.gfx_pages = mi[MI_IMAGE_PAGES];
    s.gfx_addr_low = field<uint32_t>(mi, MI_PHYS_BASE);
    __builtin_memcpy(s.gfx_channel_layout, mi + MI_CHANNELS, 8);
    s.gfx_bytes = field<uint16_t>(ci, CI_TOTAL_MEMORY);

    if (s.gfx_bpp <= 8) {
        // A palette mode: every colour component is as wide as the DAC.
        uint8_t dac = 6;
        if (field<uint32_t>(ci, CI_CAPABILITIES) & 1) {
            // BX 0x0800 asks for BL 0 (set) and BH 8 bits. On success BH returns the width the DAC
            // actually took.
            bios_reg_block out = int10(0x4f08, 0x0800);  // DAC width 8
            if (out.ax == VBE_OK) dac = out.bh;
        }
        // Each even byte gets the DAC width and each odd byte 0, replacing the copied layout.
        for (int i = 0; i < 8; i += 2) {
            s.gfx_channel_layout[i] = dac;
            s.gfx_channel_layout[i + 1] = 0;
        }
    }
    // If the call fails, the entry fields keep the zero of the zero-initialised page.
    bios_reg_block out = int10(0x4f0a, 0);
    if (out.ax == VBE_OK) {
        s.vesa_pm_entry_seg = out.es;
        s.vesa_pm_entry_off = out.di;
    }
}

// Writes at the heap cursor with no bound check of its own. Callers must first see heap_free()
// above 7.
void add_mode(uint16_t mode, uint16_t x, uint16_t y, uint16_t depth, int* n) {
    video_mode_info* mi = (video_mode_info*)rm::seg_ptr(setup_heap_cursor);
    *mi = {mode, x, y, depth};
    setup_heap_cursor += sizeof *mi;
    (*n)++;
}

}  // namespace

// ---------------------------------------------------------------------
// Register routines.

uint16_t vga_crtc_base() { return (port_in(0x3cc) & 1) ? 0x3d4 : 0x3b4; }

uint8_t video_reg_read_indexed(uint16_t port, uint8_t index) {
    port_out(index, port);
    return port_in((uint16_t)(port + 1));
}

// One 16-bit write sends the index in the low byte and the value in the high byte, e.g. value
// 0x3e, index 0x07 gives 0x3e07.
void video_reg_write_indexed(uint8_t value, uint16_t port, uint8_t index) {
    port_out16((uint16_t)(value << 8 | index), port);
}

void vga_font_8x8() {
    int10(0x1112, 0);           // 8x8 font
    int10(0x1200, 0x20);        // its print-screen routine
    int10(0x1201, 0x34);        // no cursor emulation
    int10(0x0100, 0, 0x0607);   // cursor on scan lines 6-7
}

void vga_font_8x14() {
    int10(0x1111, 0);           // 8x14 font
    int10(0x1201, 0x34);
    int10(0x0100, 0, 0x0b0c);
}

void vga_480_scanlines() {
    static const uint8_t regs[][2] = {
        {0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea}, {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04},
    };
    uint16_t crtc = vga_crtc_base();
    // Each pair is an index then a value, written in table order.
    for (auto& r : regs) video_reg_write_indexed(r[1], crtc, r[0]);
    uint8_t misc = port_in(0x3cc);
    // Keeps bits 0, 2 and 3 of the miscellaneous output register read at 0x3cc, ORs in 0xe2 and
    // writes the result at 0x3c2.
    port_out((uint8_t)((misc & 0x0d) | 0xe2), 0x3c2);
}

void vga_set_display_end(uint32_t lines) {
    uint16_t crtc = vga_crtc_base();
    video_reg_write_indexed(0x3e, crtc, 0x07);
    // Only the low 8 bits of lines - 1 go to register 0x12, e.g. 480 gives 479 = 0x1df and 0xdf is
    // written. Register 0x07 holds the higher bits.
    video_reg_write_indexed((uint8_t)(lines - 1), crtc, 0x12);
}

// ---------------------------------------------------------------------
// The card's text modes.

int vga_probe() {
    // AH 0x12 with BL 0x10 asks for EGA information, and the returned BX is kept in the page.
    bios_reg_block out = int10(0x1200, 0x10);
    setup_boot_page.video.ega_info = out.bx;
    // A card that leaves BL alone has no EGA BIOS.
    if (out.bl == 0x10) {
        video_state.adapter_kind = ADAPTER_CGA;
    } else {
        out = int10(0x1a00);
        if (out.al == 0x1a) {
            video_state.adapter_kind = ADAPTER_VGA;
            // Only a VGA sets display_kind here.
            setup_boot_page.video.display_kind = 1;  // VGA text
        } else {
            video_state.adapter_kind = ADAPTER_EGA;
        }
    }
    const vga_kind& k = vga_kind_tables[video_state.adapter_kind];
    vga_card.name = k.name;
    vga_card.modes = k.modes;
    return k.count;
}

int vga_set(video_mode_info* mode) {
    // Bit 7 of the mode read back says the last set kept the screen; a
    // monochrome screen is mode 7 either way.
    bios_reg_block out = int10(0x0f00);
    // Setting base mode 3 or 7 first means each case below starts from a standard 25-row screen.
    int10((out.al & 0x7f) == 7 ? 0x0007 : 0x0003);
    video_state.do_restore = 1;
    video_state.force_cols = mode->x;
    video_state.force_rows = mode->y;
    switch (mode->mode) {
    case VIDEO_8POINT:
        vga_font_8x8();
        break;
    case VIDEO_80x43:
        // After 350 lines are selected, mode 3 is set again, so the 8x8 font yields 43 rows.
        int10(0x1201, 0x30);  // 350 scan lines
        int10(0x0003);
        vga_font_8x8();
        break;
    case VIDEO_80x28:
        vga_font_8x14();
        break;
    case VIDEO_80x30:
        vga_480_scanlines();
        vga_set_display_end(480);
        break;
    case VIDEO_80x34:
        vga_480_scanlines();
        vga_font_8x14();
        // 34 rows of the 14-line font make 34 * 14 = 476 scan lines.
        vga_set_display_end(476);
        break;
    case VIDEO_80x60:
        vga_480_scanlines();
        vga_font_8x8();
        vga_set_display_end(480);
        break;
    default:
        break;
    }
    return 0;
}

// ---------------------------------------------------------------------
// VESA BIOS extension.

int vesa_probe() {
    // Rounds the cursor up to even, e.g. 0x1235 becomes 0x1236. The list grows from there through
    // add_mode.
    setup_heap_cursor = (setup_heap_cursor + 1) & ~1u;
    vesa_card.modes = (video_mode_info*)rm::seg_ptr(setup_heap_cursor);
    uint8_t* ci = video_state.vesa_ctrl_info;
    bios_reg_block in, out;
    bios_reg_block_init(&in);
    in.ax = 0x4f00;
    in.di = rm::seg_off(ci);
    bios_service_invoke(0x10, &in, &out);
    // A missing "VESA" signature or a version below 1.2 leaves no modes.
    if (out.ax != VBE_OK || memcmp(ci, "VESA", 4) || field<uint16_t>(ci, CI_VERSION) < 0x0102) return 0;

    // The mode list is a far pointer: segment in the high word, offset in the low word, ending at
    // 0xffff.
    uint32_t list = field<uint32_t>(ci, CI_MODE_LIST);
    uint16_t seg = (uint16_t)(list >> 16);
    uint32_t off = list & 0xffff;
    int n = 0;
    for (;; off += 2) {
        // FS is set on every pass, so each read uses the list's segment whatever the calls in the
        // loop leave behind.
        rm::set_fs(seg);
        uint16_t mode = rm::rdfs16(off);
        if (mode == 0xffff) break;
        if (heap_free() <= 7) break;
        // Only numbers up to 0x1ff are kept, so mode + 0x200 stays inside the VESA range of the
        // table.
        if (mode & ~0x1ff) continue;
        if (!vesa_mode_info(mode)) continue;
        const uint8_t* mi = video_state.vesa_mode_info;
        uint16_t attr = field<uint16_t>(mi, MI_ATTRIBUTES);
        uint16_t x = field<uint16_t>(mi, MI_X), y = field<uint16_t>(mi, MI_Y);
        if ((attr & ATTR_TEXT_MASK) == ATTR_TEXT) {
            add_mode(mode + VIDEO_FIRST_VESA, x, y, 0, &n);
        } else if ((attr & ATTR_GRAPHICS) == ATTR_GRAPHICS &&
                   (mi[MI_MEMORY_MODEL] == 4 || mi[MI_MEMORY_MODEL] == 6) && mi[MI_PLANES] == 1) {
            add_mode(mode + VIDEO_FIRST_VESA, x, y, mi[MI_BPP], &n);
        }
    }
    return n;
}

int vesa_set(video_mode_info* mode) {
    uint16_t vbe_mode = mode->mode - VIDEO_FIRST_VESA;
    // The mode information is read again because the buffer holds whichever mode was probed last.
    if (!vesa_mode_info(vbe_mode)) return -1;
    uint16_t attr = field<uint16_t>(video_state.vesa_mode_info, MI_ATTRIBUTES);
    bool graphic;
    if ((attr & ATTR_TEXT_MASK) == ATTR_TEXT) {
        graphic = false;
    } else if ((attr & ATTR_GRAPHICS) == ATTR_GRAPHICS) {
        graphic = true;
        vbe_mode |= VBE_LINEAR;
    } else {
        return -1;
    }
    bios_reg_block out = int10(0x4f02, vbe_mode);
    if (out.ax != VBE_OK) return -1;
    // graphic_mode changes only after the BIOS accepts the mode.
    video_state.graphic_mode = graphic;
    if (!graphic) {
        video_state.force_cols = mode->x;
        video_state.force_rows = mode->y;
        video_state.do_restore = 1;
    } else {
        vesa_store_graphics_params();
    }
    return 0;
}

void vesa_store_edid() {
    // The buffer is filled before any call, so it keeps this fill when VBE is below 2.0 or the
    // first call fails.
    setup_memset(setup_boot_page.display_edid, 0x13, sizeof setup_boot_page.display_edid);
    if (field<uint16_t>(video_state.vesa_ctrl_info, CI_VERSION) < 0x0200) return;
    bios_reg_block in, out;
    bios_reg_block_init(&in);
    in.ax = 0x4f15;  // display identification: capabilities
    in.bx = 0;
    in.cx = 0;
    in.es = 0;
    in.di = 0;
    bios_service_invoke(0x10, &in, &out);
    if (out.ax != VBE_OK) return;
    bios_reg_block_init(&in);
    in.ax = 0x4f15;  // read block 0
    // BL 1 reads the block, and DX 0 selects block 0 into display_edid.
    in.bl = 0x01;
    in.cx = 0;
    in.dx = 0;
    in.di = rm::seg_off(setup_boot_page.display_edid);
    bios_service_invoke(0x10, &in, nullptr);
}

// ---------------------------------------------------------------------
// BIOS mode numbers.

int bios_try_mode(uint8_t mode) {
    int10(mode);  // AH 0: set mode
    bios_reg_block out = int10(0x0f00);
    video_state.do_restore = 1;
    // Bit 7 of the read-back mode is dropped before comparing. On a mismatch the page's text_mode
    // is set back if it is not already current.
    uint8_t now = out.al & 0x7f;
    if (now == mode) return 0;
    if (now != setup_boot_page.video.text_mode) int10(setup_boot_page.video.text_mode);
    return -1;
}

int bios_set(video_mode_info* mode) { return bios_try_mode((uint8_t)mode->mode); }

int bios_probe() {
    // Needs vga_probe to have set adapter_kind first.
    if (video_state.adapter_kind != ADAPTER_EGA && video_state.adapter_kind != ADAPTER_VGA) return 0;
    uint8_t saved_mode = setup_boot_page.video.text_mode;
    uint16_t crtc = vga_crtc_base();
    setup_heap_cursor = (setup_heap_cursor + 1) & ~1u;
    bios_card.modes = (video_mode_info*)rm::seg_ptr(setup_heap_cursor);
    int n = 0;
    for (uint16_t mode = 0x14; mode <= 0x7f; mode++) {
        if (heap_free() <= 7) break;
        // Numbers that another adapter's list already holds are not set again.
        if (video_mode_known(mode + VIDEO_FIRST_BIOS)) continue;
        if (bios_try_mode((uint8_t)mode)) continue;
        // A graphics mode: attribute controller mode register bit 0, or
        // graphics controller miscellaneous register bit 0.
        port_out(0x10, 0x3c0);
        if (port_in(0x3c1) & 1) continue;
        if (video_reg_read_indexed(0x3ce, 0x06) & 1) continue;
        // A text mode leaves the cursor address at 0.
        if (video_reg_read_indexed(crtc, 0x0f) != 0) continue;
        rm::set_fs(0);
        // Columns come from the BIOS data area word at 0x44a, and rows from the byte at 0x484 plus
        // one, e.g. 24 gives 25.
        add_mode(mode + VIDEO_FIRST_BIOS, rm::rdfs16(0x44a), (uint16_t)(rm::rdfs8(0x484) + 1), 0, &n);
    }
    // Sets the mode that was current before the scan again.
    bios_try_mode(saved_mode);
    return n;
}

// Relies on each entry's nmodes; an adapter with nmodes 0 is skipped.
int video_mode_known(uint16_t mode) {
    for (auto& card : video_adapter_table)
        for (int i = 0; i < card.nmodes; i++)
            if (card.modes[i].mode == mode) return 1;
    return 0;
}

}  // namespace varnu::setup
