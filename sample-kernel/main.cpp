// The sample kernel: what the boot image hands over to in the boot tests.
// It reports on the serial port and leaves QEMU through the isa-debug-exit
// device. It runs at its physical address on the image's identity map, so
// it is compiled position independent and touches its data only through
// RIP-relative addresses.
#include "runtime/hw.h"
#include "sample-kernel/probes.h"

namespace {

constexpr uint16_t serial_port = 0x3f8;     // COM1
constexpr uint16_t debug_exit_port = 0xf4;  // QEMU's isa-debug-exit
// QEMU exits with status (value << 1) | 1: 0x10 gives 33.
constexpr uint32_t exit_success = 0x10;

// 115200 baud, 8 data bits, no parity, one stop bit, FIFOs on.
void serial_init() {
    using namespace varnu::hw;
    outb(serial_port + 1, 0x00);  // no interrupts
    outb(serial_port + 3, 0x80);  // divisor latch
    outb(serial_port + 0, 0x01);  // divisor 1
    outb(serial_port + 1, 0x00);
    outb(serial_port + 3, 0x03);  // 8N1, latch off
    outb(serial_port + 2, 0xc7);  // FIFOs on and cleared
    outb(serial_port + 4, 0x03);  // DTR, RTS
}

void serial_putc(char c) {
    using namespace varnu::hw;
    for (int spin = 0; spin < 100000 && !(inb(serial_port + 5) & 0x20); ++spin) {
    }
    outb(serial_port, (uint8_t)c);
}

void serial_puts(const char* s) {
    for (; *s; ++s) {
        if (*s == '\n') serial_putc('\r');
        serial_putc(*s);
    }
}

void serial_puthex(uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    serial_puts("0x");
    for (int shift = 60; shift >= 0; shift -= 4) serial_putc(digits[(v >> shift) & 0xf]);
}

[[noreturn]] void qemu_exit(uint32_t code) {
    varnu::hw::outl(debug_exit_port, code);
    for (;;) asm volatile("cli; hlt");
}

}  // namespace

// A compiler-made absolute reference: a constant pointer in data.
extern "C" const char* const kernel_banner_ref;
const char* const kernel_banner_ref = "varnu sample kernel";

extern "C" [[noreturn]] void kernel_main(const void* boot_page) {
    serial_init();
    // Physical addresses, through RIP-relative addressing.
    serial_puts("varnu sample kernel: entered at ");
    serial_puthex((uint64_t)(uintptr_t)kernel_start);
    serial_puts(", boot page at ");
    serial_puthex((uint64_t)(uintptr_t)boot_page);
    serial_puts("\n");
    qemu_exit(exit_success);
}
