// The setup program's console: characters go to the screen through the
// BIOS teletype service and, when the command line asks for it, are
// mirrored to a 16550-compatible serial port. Also its own small formatter,
// the keyboard and clock services, and the port slots through which every
// port access of the setup program goes.
#pragma once
#include <stdarg.h>

#include "image/setup/layout.h"
#include "runtime/types.h"

namespace varnu::setup {

struct port_slots {
    uint8_t (*in_byte)(uint16_t port);
    void (*out_byte)(uint8_t value, uint16_t port);
    void (*out_word)(uint16_t value, uint16_t port);
};
extern port_slots setup_port_slots;

uint8_t setup_inb(uint16_t port);
void setup_outb(uint8_t value, uint16_t port);
void setup_outw(uint16_t value, uint16_t port);

// Through the slots.
inline uint8_t port_in(uint16_t port) { return setup_port_slots.in_byte(port); }
inline void port_out(uint8_t value, uint16_t port) { setup_port_slots.out_byte(value, port); }
inline void port_out16(uint16_t value, uint16_t port) { setup_port_slots.out_word(value, port); }

// I/O base of the serial mirror; 0: none.
extern "C" uint32_t early_serial_port;
extern const uint32_t serial_port_bases[2];

void setup_putc(int c);
extern "C" SETUP_STACK_ARGS void setup_puts(const char* s);

// Formatting flags.
enum : int {
    FMT_ZEROPAD = 1,
    FMT_SIGN = 2,
    FMT_PLUS = 4,
    FMT_SPACE = 8,
    FMT_LEFT = 16,
    FMT_SMALL = 32,
    FMT_SPECIAL = 64,
};

// Size of setup_printf's buffer; longer texts are cut to fit it.
constexpr int SETUP_PRINTF_BUFFER = 1024;

int setup_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int setup_sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int setup_vsprintf(char* buf, const char* fmt, va_list ap);
// As setup_vsprintf, writing at most size - 1 characters and the NUL; the
// result is the full length.
int setup_vsnprintf(char* buf, int size, const char* fmt, va_list ap);
char* format_number(char* out, uint32_t value, int base, int width, int precision, int flags);

void early_serial_init(uint32_t port, uint32_t baud);
void early_serial_select();

int kbd_key_waiting();
uint8_t kbd_read_key();
void kbd_flush();
uint8_t rtc_read_seconds();
uint8_t kbd_read_key_timeout();

}  // namespace varnu::setup
