#include "runtime/console.h"

#include "runtime/boot_page.h"
#include "runtime/hw.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"

namespace varnu {

// The console is in use before the image moves itself, so its state is
// initialised data even where the value is 0.
VARNU_INIT_DATA int32_t screen_cols = 0;
VARNU_INIT_DATA int32_t screen_rows = 0;
VARNU_INIT_DATA uint64_t text_buffer_addr = 0;
VARNU_INIT_DATA uint16_t crtc_port = 0;
VARNU_INIT_DATA io_access_slots_t io_access_slots = {nullptr, nullptr, nullptr};

uint8_t port_read_byte(uint16_t port) { return hw::inb(port); }
void port_write_byte(uint8_t value, uint16_t port) { hw::outb(port, value); }
void port_write_word(uint16_t value, uint16_t port) { hw::outw(port, value); }

void console_setup_from_page(const loader_info_page* page) {
    if (page->video.text_mode == 7) {
        crtc_port = 0x3b4;
        text_buffer_addr = 0xb0000;
    } else {
        crtc_port = 0x3d4;
        text_buffer_addr = 0xb8000;
    }
    screen_rows = page->video.text_rows;
    screen_cols = page->video.text_cols;
    // Text memory is a 32 KiB window. A page that claims a larger screen
    // (the bytes allow 255 x 255 cells) would have every scroll and the last
    // rows written over whatever lies beyond it, the video BIOS among them:
    // such a screen is taken as none.
    if (screen_rows * screen_cols * 2 > text_window_size) screen_rows = screen_cols = 0;
    io_access_slots = {port_read_byte, port_write_byte, port_write_word};
}

static bool console_has_size() { return screen_rows && screen_cols; }

static uint8_t* text_cell(int32_t index) { return phys_ptr<uint8_t>(text_buffer_addr) + 2 * (int64_t)index; }

void scroll_text_screen() {
    uint8_t* screen = text_cell(0);
    memmove(screen, screen + 2 * screen_cols, (size_t)(screen_rows - 1) * screen_cols * 2);
    uint8_t* last = text_cell((screen_rows - 1) * screen_cols);
    for (int32_t i = 0; i < screen_cols; i++) last[2 * i] = ' ';
}

void screen_write_string(const char* text) {
    video_state_block& v = active_loader_page->video;
    int32_t x = v.cursor_col, y = v.cursor_row;
    // The page's writer keeps the cursor on the screen; a page that does not
    // would have us write outside the text buffer, so hold it to the screen.
    if (x >= screen_cols) x = screen_cols - 1;
    if (y >= screen_rows) y = screen_rows - 1;
    for (; *text; ++text) {
        bool new_row = *text == '\n';
        if (!new_row) {
            text_cell(y * screen_cols + x)[0] = (uint8_t)*text;
            new_row = ++x == screen_cols;
        }
        if (new_row) {
            x = 0;
            if (y + 1 < screen_rows)
                y++;
            else
                scroll_text_screen();
        }
    }
    v.cursor_col = (uint8_t)x;
    v.cursor_row = (uint8_t)y;
    uint32_t pos = (uint32_t)(y * screen_cols + x);
    io_access_slots.write_byte(14, crtc_port);
    io_access_slots.write_byte((uint8_t)(pos >> 8), crtc_port + 1);
    io_access_slots.write_byte(15, crtc_port);
    io_access_slots.write_byte((uint8_t)pos, crtc_port + 1);
}

void screen_write_number(uint64_t value, uint32_t base, int min_digits) {
    char buf[80];
    int pos = 79;
    buf[pos] = 0;
    int written = 0;
    for (;;) {
        uint64_t before = value;
        uint32_t d = (uint32_t)(value % base);
        value /= base;
        buf[--pos] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
        written++;
        if (!(before >= base || written < min_digits) || pos == 0) break;
    }
    if (console_has_size()) screen_write_string(buf + pos);
}

void console_print(const char* text) {
    if (console_has_size()) screen_write_string(text);
}

void console_print_hex(uint64_t value) { screen_write_number(value, 16, 16); }
void console_print_dec(uint64_t value) { screen_write_number(value, 10, 1); }

void print_warning_block(const char* message) {
    console_print("\n\n");
    console_print(message);
    console_print("\n\n");
}

void fatal_halt(const char* message) {
    print_warning_block(message);
    console_print(" -- System halted");
    for (;;) hw::halt();
}

}  // namespace varnu
