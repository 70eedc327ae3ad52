// The decompressor side's text console on the VGA text screen, the port
// access slots through which all of its port I/O goes, and the two ways of
// reporting trouble: a framed warning that returns and a fatal halt that
// never does. Output shows only while the console has a size.
#pragma once
#include "runtime/types.h"

namespace varnu {

extern int32_t screen_cols;         // 0: no console
extern int32_t screen_rows;         // 0: no console
extern uint64_t text_buffer_addr;   // character, attribute, cell after cell
// Size of the text memory at text_buffer_addr.
constexpr int32_t text_window_size = 0x8000;
extern uint16_t crtc_port;          // CRT controller index port; data port is next

struct io_access_slots_t {
    uint8_t (*read_byte)(uint16_t port);
    void (*write_byte)(uint8_t value, uint16_t port);
    void (*write_word)(uint16_t value, uint16_t port);
};
extern io_access_slots_t io_access_slots;

uint8_t port_read_byte(uint16_t port);
void port_write_byte(uint8_t value, uint16_t port);
void port_write_word(uint16_t value, uint16_t port);

// Points the console at the page's screen and fills the slots with the
// native port functions, as the extraction driver does before any output.
struct loader_info_page;
void console_setup_from_page(const loader_info_page* page);

void scroll_text_screen();
void screen_write_string(const char* text);
void screen_write_number(uint64_t value, uint32_t base, int min_digits);
void console_print(const char* text);
void console_print_hex(uint64_t value);
void console_print_dec(uint64_t value);
void print_warning_block(const char* message);
extern "C" [[noreturn]] void fatal_halt(const char* message);

}  // namespace varnu
