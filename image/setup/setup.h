// The 16-bit setup program: what a BIOS-era boot loader runs in real mode.
// It fills its own boot parameter page from the BIOS, opens the A20 line,
// switches to 32-bit protected mode and enters the image's 32-bit entry
// with the page's linear address in ESI.
#pragma once
#include "image/setup/bios.h"
#include "runtime/loader_info_page.h"

namespace varnu::setup {

// The page handed to the 32-bit entry; zero-initialised, so every field
// that no step writes is zero.
extern loader_info_page setup_boot_page;

// The setup heap: offsets in our segment, from the end of the
// zero-initialised data up to setup_heap_end. Equal values: no heap.
extern uint32_t setup_heap_end;
extern uint32_t setup_heap_cursor;

// Writes 0 to the delay port 0x80 through the port slots.
void setup_io_delay();

// 0 when the 8042 keyboard controller accepts input, -1 when it does not
// or is absent.
int32_t kbc_wait_ready();
// Non-zero when the A20 line is on, tested with `passes` writes.
uint32_t a20_check(uint32_t passes);
// 0 when the A20 line is on, -1 when every method failed.
int32_t a20_gate_open();

// The old command-line protocol and the header copy (the first steps of
// setup_main), apart for the tests.
void copy_loaded_header();
void adopt_old_cmdline();
void setup_heap_init();

[[noreturn]] void leave_real_mode();

}  // namespace varnu::setup

extern "C" [[noreturn]] void setup_main();
extern "C" [[noreturn]] void setup_halt_forever();
