// The test loader's output: every line goes to the first serial port, where
// the boot tests read it, and to the VGA text screen, where the image's own
// messages follow on from the cursor the loader leaves behind.
#pragma once
#include <stdint.h>

namespace varnu::testkit {

void console_init();
void put(const char* s);
void put_n(const char* s, uint32_t n);
void put_hex(uint64_t v);   // 0x-prefixed, no leading zeros
void put_dec(uint32_t v);
void put_char(char c);
uint8_t console_col();
uint8_t console_row();

}  // namespace varnu::testkit
