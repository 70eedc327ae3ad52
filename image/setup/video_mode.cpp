// Setting the requested video mode, the menu, and keeping the text on the
// screen across a change of text mode.
#include "image/setup/bios.h"
#include "image/setup/console.h"
#include "image/setup/options.h"
#include "image/setup/realmode.h"
#include "image/setup/setup.h"
#include "image/setup/video.h"

namespace varnu::setup {

// State shared across the mode change: video_store_mode_params sets text_seg, save_screen fills
// the saved_* fields and saved_data, and restore_screen reads them back once the new mode is in
// force.
video_state_record video_state;

namespace {

// BIOS data area (segment 0).
constexpr uint32_t BDA_COLUMNS = 0x44a;      // u16
constexpr uint32_t BDA_ROWS_MINUS_1 = 0x484;  // u8
constexpr uint32_t BDA_CHAR_HEIGHT = 0x485;   // u16 (the font height is its low byte)

// Wraps BIOS interrupt 0x10; any register not passed goes in as 0.
inline bios_reg_block int10(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    return bios_call(0x10, ax, bx, cx, dx);
}

// Rounds up to an even value, e.g. 5 gives 6 and 6 stays 6.
uint32_t align2(uint32_t v) { return (v + 1) & ~1u; }

void save_screen() {
    video_state_record& v = video_state;
    const video_state_block& s = setup_boot_page.video;
    v.saved_cols = s.text_cols;
    v.saved_rows = s.text_rows;
    v.saved_curx = s.cursor_col;
    v.saved_cury = s.cursor_row;
    // Each cell is two bytes (character, attribute), so an 80x25 screen of 2000 cells needs 4512
    // free bytes here; with less, nothing is saved and saved_data keeps its earlier value.
    int32_t free = (int32_t)(setup_heap_end - setup_heap_cursor);
    int32_t cells = (int32_t)(v.saved_cols * v.saved_rows);
    if (free < 2 * (cells + 256)) return;
    setup_heap_cursor = align2(setup_heap_cursor);
    uint32_t size = (uint32_t)cells * 2;
    // The copy starts at offset 0 of the text segment (0xb000 or 0xb800), which
    // video_store_mode_params must already have set.
    rm::set_fs((uint16_t)v.text_seg);
    copy_from_fs(rm::seg_ptr(setup_heap_cursor), 0, size);
    v.saved_data = setup_heap_cursor;
    setup_heap_cursor += size;
}

void restore_screen() {
    video_state_record& v = video_state;
    video_state_block& s = setup_boot_page.video;
    // Restores only when asked to, only in a text mode, and only after save_screen stored a copy.
    if (!v.do_restore || v.graphic_mode || !v.saved_data) return;
    uint32_t cols = s.text_cols, rows = s.text_rows;
    // The copy width is the narrower of the two screens: restoring 80 saved columns into a
    // 40-column mode copies 40 cells per row and then skips all 80 saved cells.
    uint32_t xs = v.saved_cols < cols ? v.saved_cols : cols;
    const uint8_t* src = (const uint8_t*)rm::seg_ptr(v.saved_data);
    uint32_t dst = 0;
    rm::set_fs((uint16_t)v.text_seg);
    for (uint32_t y = 0; y < rows; y++) {
        // A row past the saved ones is blanked in full; a saved row is padded on the right when
        // the new mode is wider.
        uint32_t blank = cols;
        if (y < v.saved_rows) {
            copy_to_fs(dst, src, xs * 2);
            dst += xs * 2;
            src += v.saved_cols * 2;
            blank = cols - xs;
        }
        // 0x0720 is stored little-endian: character byte 0x20 first, attribute 0x07 second.
        for (; blank; blank--, dst += 2) rm::wrfs16(dst, 0x0720);  // a space in attribute 7
    }
    uint32_t curx = v.saved_curx, cury = v.saved_cury;
    // The saved cursor is clamped into the new screen, e.g. row 40 becomes 24 in a 25-row mode.
    if (curx >= cols) curx = cols - 1;
    if (cury >= rows) cury = rows - 1;
    // AH=2 sets the cursor on page 0 (BH) with the row in DH and the column in DL.
    int10(0x0200, 0, 0, (uint16_t)((cury & 0xff) << 8 | (curx & 0xff)));
    // Reads the cursor back so the boot page holds the position the BIOS really uses.
    video_store_cursor();
}

// The vertical display end for the font height and rows now in force.
void recalc_vertical() {
    rm::set_fs(0);
    uint32_t font = rm::rdfs8(BDA_CHAR_HEIGHT);
    uint32_t rows = video_state.force_rows ? video_state.force_rows : rm::rdfs8(BDA_ROWS_MINUS_1) + 1u;
    // The last scan line is counted from 0: an 8-line font with 50 rows gives 399 (0x18f).
    uint32_t lines = font * rows - 1;
    uint16_t crtc = vga_crtc_base();
    uint8_t protect = video_reg_read_indexed(crtc, 0x11);
    // Bit 7 of CRTC register 0x11 write-protects registers 0 to 7; it must be cleared or the write
    // to overflow register 0x07 has no effect.
    video_reg_write_indexed(protect & ~0x80, crtc, 0x11);  // write protection off
    video_reg_write_indexed((uint8_t)lines, crtc, 0x12);
    uint8_t overflow = video_reg_read_indexed(crtc, 0x07);
    // Bit 8 of lines goes to overflow bit 1 and bit 9 to bit 6; mask 0xbd clears just those two.
    // For 399 only bit 8 is set, so 0x02 is or-ed in.
    overflow &= 0xbd;
    overflow |= (lines >> (8 - 1)) & 0x02;
    overflow |= (lines >> (9 - 6)) & 0x40;
    video_reg_write_indexed(overflow, crtc, 0x07);
}

// The first entry in table order wins. m can match an entry's menu position, which counts only
// entries with a nonzero size, its mode number, or its size packed as rows<<8 | columns. Failing
// all of these, m can fall in an adapter's extra range. Returns -1 when nothing matches.
int raw_set_mode(uint16_t m) {
    int position = 0;
    for (auto& card : video_adapter_table) {
        for (int i = 0; i < card.nmodes; i++) {
            video_mode_info* mi = &card.modes[i];
            bool counts = mi->x || mi->y;
            if ((m == position && counts) || m == mi->mode || m == (uint16_t)((mi->y << 8) | mi->x))
                return card.set_mode(mi);
            if (counts) position++;
        }
    }
    for (auto& card : video_adapter_table) {
        if (m >= card.xmode_first && m < card.xmode_first + card.xmode_n) {
            video_mode_info extra = {m, 0, 0, 0};
            return card.set_mode(&extra);
        }
    }
    return -1;
}

void display_menu() {
    int nmodes = 0;
    for (auto& card : video_adapter_table) nmodes += card.nmodes;
    // The layout counts every entry, shown or not: more than 19 gives three columns per line.
    int per_line = nmodes > 19 ? 3 : 1;
    for (int i = 0; i < per_line; i++) setup_puts("Mode: Resolution:  Type: ");
    setup_putc('\n');
    int col = 0;
    char key = '0';
    for (auto& card : video_adapter_table) {
        for (int i = 0; i < card.nmodes; i++) {
            const video_mode_info* mi = &card.modes[i];
            if (!mi->x || !mi->y) continue;
            char rest[16];
            // rest is "rows" or "rows x depth", so together with x it reads as one resolution.
            if (mi->depth) setup_sprintf(rest, "%dx%d", mi->y, mi->depth);
            else setup_sprintf(rest, "%d", mi->y);
            setup_printf("%c %03X %4dx%-7s %-6s", key, mi->mode, mi->x, rest, card.name);
            if (++col >= per_line) {
                setup_putc('\n');
                col = 0;
            }
            // Keys run 0-9 then a-z; after 'z', every further entry gets a blank key.
            if (key == '9') key = 'a';
            else if (key == 'z' || key == ' ') key = ' ';
            else key++;
        }
    }
    if (col) setup_putc('\n');
}

// Or-ing with 0x20 folds upper-case letters to lower case.
bool is_alnum(uint8_t c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

uint16_t mode_menu() {
    setup_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    kbd_flush();
    for (;;) {
        uint8_t key = kbd_read_key_timeout();
        // A key of 0 comes from the timeout and, like a space, keeps the current mode.
        if (key == ' ' || key == 0) return VIDEO_CURRENT;
        if (key == '\r') break;
        setup_putc('\a');
    }
    for (;;) {
        display_menu();
        setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
        char typed[4];
        int n = 0;
        for (;;) {
            uint8_t key = kbd_read_key();
            if (key == '\r') {
                setup_putc('\n');
                break;
            }
            if (key == '\b') {
                if (n > 0) {
                    setup_putc('\b');
                    setup_putc(' ');
                    setup_putc('\b');
                    n--;
                }
            } else if (is_alnum(key) && n < (int)sizeof typed) {
                typed[n++] = (char)key;
                setup_putc(key);
            }
        }
        // An empty entry keeps the current mode.
        if (!n) return VIDEO_CURRENT;
        // Hexadecimal, with letters past 'f' running on to 35, so a menu
        // key typed alone reads as its position.
        uint32_t v = 0;
        for (int i = 0; i < n; i++) {
            // Letters run on past 'f', so "g" reads as 16 and "1A" as 26.
            uint8_t c = (uint8_t)typed[i] | 0x20;
            v = v * 16 + (c <= '9' ? c - '0' : c - 'a' + 10u);
        }
        if (v != 0x1ccb7) return (uint16_t)v;  // "scan"
        // The unsafe adapters are probed (at most once), and the menu is shown again with what
        // they add.
        video_probe_adapters(1);
    }
}

}  // namespace

void video_store_cursor() {
    bios_reg_block out = int10(0x0300);
    video_state_block& s = setup_boot_page.video;
    s.cursor_col = out.dl;
    s.cursor_row = out.dh;
    // The cursor counts as hidden when CH bit 5 is set or its end scan line lies above its start.
    if ((out.ch & 0x20) || (out.cl & 0x1f) < (out.ch & 0x1f)) s.text_flags |= 1;  // hidden
}

void video_store_mode_params() {
    video_store_cursor();
    bios_reg_block out = int10(0x0f00);
    video_state_block& s = setup_boot_page.video;
    s.text_mode = out.al & 0x7f;
    s.text_page = out.bh;
    // Mode 7 is the monochrome text mode, whose buffer lies at segment 0xb000.
    video_state.text_seg = s.text_mode == 7 ? 0xb000 : 0xb800;
    rm::set_fs(0);
    s.char_height = rm::rdfs16(BDA_CHAR_HEIGHT);
    s.text_cols = (uint8_t)(video_state.force_cols ? video_state.force_cols : rm::rdfs16(BDA_COLUMNS));
    if (video_state.force_rows) s.text_rows = (uint8_t)video_state.force_rows;
    else if (video_state.adapter_kind == ADAPTER_EGA || video_state.adapter_kind == ADAPTER_VGA)
        s.text_rows = (uint8_t)(rm::rdfs8(BDA_ROWS_MINUS_1) + 1);
    else s.text_rows = 25;
}

void video_probe_adapters(int unsafe) {
    // probed is indexed by the unsafe flag, so each kind of probe runs at most once.
    if (video_state.probed[unsafe]) return;
    video_state.probed[unsafe] = 1;
    for (auto& card : video_adapter_table)
        if (card.unsafe == (uint32_t)unsafe) card.nmodes = card.probe ? card.probe() : 0;
}

int video_set_mode(uint16_t mode) {
    if (mode == VIDEO_CURRENT) return 0;
    if (mode == VIDEO_NORMAL) mode = VIDEO_80x25;
    else if (mode == VIDEO_EXTENDED) mode = VIDEO_8POINT;
    // The recalc flag is stripped before the lookup and applied only when the mode was set.
    int r = raw_set_mode(mode & ~VIDEO_RECALC);
    if (r == 0 && (mode & VIDEO_RECALC)) recalc_vertical();
    return r;
}

void pick_video_mode() {
    uint16_t mode = setup_boot_page.hdr.video_mode_request;
    // The heap is reset before save_screen takes its buffer from it.
    setup_heap_cursor = rm::data_end();
    // Must run before save_screen, which needs the size, cursor and text segment of the screen as
    // it is.
    if (!video_state.graphic_mode) video_store_mode_params();
    save_screen();
    video_probe_adapters(0);
    for (;;) {
        if (mode == VIDEO_ASK) mode = mode_menu();
        if (!video_set_mode(mode)) break;
        setup_printf("Undefined video mode number: %x\n", mode);
        // A mode that cannot be set is reported, and the menu is offered until one can.
        mode = VIDEO_ASK;
    }
    setup_boot_page.hdr.video_mode_request = mode;
    vesa_store_edid();
    // Reads the new mode's size first, since restore_screen fits the saved text to it.
    if (!video_state.graphic_mode) video_store_mode_params();
    restore_screen();
}

}  // namespace varnu::setup
