/*
 * Sends text both to the first serial port and to the VGA text screen, with the screen position
 * kept in col and row for every output call. console_init must run first: it sets up the port and
 * clears the screen. The hardware cursor moves only after a newline or at the end of each put
 * call, not for every character.
 */
#include "tests/loader/console.h"

#include "runtime/hw.h"

namespace varnu::testkit {

namespace {

constexpr uint16_t com1 = 0x3f8;
constexpr uint32_t cols = 80;
constexpr uint32_t rows = 25;
constexpr uint8_t attribute = 0x07;  // light grey on black

volatile uint16_t* const text_memory = reinterpret_cast<volatile uint16_t*>(0xb8000);
uint32_t col;
uint32_t row;

void serial_out(char c) {
    // Waits until the line status register shows room to send, but gives up after 100000 polls so
    // a missing port cannot hang output; the byte is written either way.
    for (int spin = 0; spin < 100000 && !(hw::inb(com1 + 5) & 0x20); ++spin) {
    }
    hw::outb(com1, (uint8_t)c);
}

void screen_scroll() {
    for (uint32_t i = 0; i < (rows - 1) * cols; ++i) text_memory[i] = text_memory[i + cols];
    for (uint32_t i = (rows - 1) * cols; i < rows * cols; ++i) text_memory[i] = attribute << 8 | ' ';
}

void screen_out(char c) {
    if (c == '\n') {
        col = 0;
        if (++row == rows) {
            screen_scroll();
            row = rows - 1;
        }
        return;
    }
    text_memory[row * cols + col] = (uint16_t)(attribute << 8 | (uint8_t)c);
    // A full line wraps through the newline path, which also scrolls at the bottom row.
    if (++col == cols) screen_out('\n');
}

// Moves the hardware cursor to where the next character goes.
void screen_cursor() {
    uint16_t pos = (uint16_t)(row * cols + col);
    hw::outb(0x3d4, 0x0e);
    hw::outb(0x3d5, (uint8_t)(pos >> 8));
    hw::outb(0x3d4, 0x0f);
    hw::outb(0x3d5, (uint8_t)pos);
}

}  // namespace

void console_init() {
    hw::outb(com1 + 1, 0x00);  // no interrupts
    hw::outb(com1 + 3, 0x80);  // divisor latch
    hw::outb(com1 + 0, 0x01);  // 115200 baud
    hw::outb(com1 + 1, 0x00);
    hw::outb(com1 + 3, 0x03);  // 8N1
    hw::outb(com1 + 2, 0xc7);  // FIFOs on and cleared
    hw::outb(com1 + 4, 0x03);  // DTR, RTS
    for (uint32_t i = 0; i < rows * cols; ++i) text_memory[i] = attribute << 8 | ' ';
    col = row = 0;
    screen_cursor();
}

void put_char(char c) {
    // Only the serial side gets a carriage return before each newline.
    if (c == '\n') serial_out('\r');
    serial_out(c);
    screen_out(c);
    if (c == '\n') screen_cursor();
}

void put_n(const char* s, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) put_char(s[i]);
    screen_cursor();
}

void put(const char* s) {
    while (*s) put_char(*s++);
    screen_cursor();
}

void put_hex(uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    put("0x");
    // Skips leading zero digits but stops at shift 0, so at least one digit prints: 0 gives 0x0,
    // and 0x1a0 starts at shift 8 and prints 1, a, 0.
    int shift = 60;
    while (shift > 0 && !((v >> shift) & 0xf)) shift -= 4;
    for (; shift >= 0; shift -= 4) put_char(digits[(v >> shift) & 0xf]);
    screen_cursor();
}

void put_dec(uint32_t v) {
    // Ten bytes hold the largest uint32_t; digits are stored least significant first and printed
    // in reverse, so 305 is stored as 5, 0, 3.
    char buf[10];
    int n = 0;
    do {
        buf[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) put_char(buf[--n]);
    screen_cursor();
}

uint8_t console_col() { return (uint8_t)col; }
uint8_t console_row() { return (uint8_t)row; }

}  // namespace varnu::testkit
