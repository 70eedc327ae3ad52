/*
 * Character output for the setup program: each character goes to the BIOS teletype and, once
 * early_serial_select has set early_serial_port, also to a 16550 UART. Formatted output runs
 * through format into a fmt_sink, bounded or not, and setup_printf sends the result through
 * setup_puts. The serial port comes from "earlyprintk" first, then from "console", and
 * early_serial_init writes early_serial_port last. Keyboard and clock reads are single BIOS calls
 * made through bios_call.
 */
#include "image/setup/console.h"

#include "image/setup/bios.h"
#include "image/setup/options.h"
#include "image/setup/setup.h"
#include "image/setup/strings.h"
#include "runtime/hw.h"

namespace varnu::setup {

port_slots setup_port_slots;
// I/O base of the serial mirror; 0 means none, and setup_putc then writes to the BIOS only.
uint32_t early_serial_port;
// Indexed by the ttyS unit digit: "1" gives 0x2f8, any other character gives 0x3f8.
const uint32_t serial_port_bases[2] = {0x3f8, 0x2f8};

// These take the value before the port, the reverse of the hw calls they wrap.
uint8_t setup_inb(uint16_t port) { return hw::inb(port); }
void setup_outb(uint8_t value, uint16_t port) { hw::outb(port, value); }
void setup_outw(uint16_t value, uint16_t port) { hw::outw(port, value); }

namespace {

// 16550 registers, offsets from the I/O base.
constexpr uint16_t UART_DATA = 0, UART_IER = 1, UART_FCR = 2, UART_LCR = 3, UART_MCR = 4, UART_LSR = 5;
constexpr uint8_t LCR_8N1 = 0x03, LCR_DLAB = 0x80, MCR_DTR_RTS = 0x03, LSR_THRE = 0x20;
constexpr uint32_t UART_CLOCK = 115200;  // the divisor's base rate
constexpr uint32_t DEFAULT_BAUD = 9600;
// Numbers above this do not fit the 16-bit I/O port space and are rejected.
constexpr uint64_t max_port = 0xffff;

void serial_putc(uint8_t c) {
    uint16_t port = (uint16_t)early_serial_port;
    // Polls for an empty transmit register at most 0xffff times, then writes anyway, so a port
    // that never reports ready cannot stall output for good.
    for (uint32_t tries = 0xffff; tries; tries--) {
        if (port_in(port + UART_LSR) & LSR_THRE) break;
        hw::pause();
    }
    port_out(c, port + UART_DATA);
}

}  // namespace

void setup_putc(int c) {
    // The carriage return goes out first, so both the screen and the serial line return to column
    // 0.
    if (c == '\n') setup_putc('\r');
    bios_call(0x10, 0x0e00 | (uint8_t)c, 0x0007, 0x0001);  // teletype, page 0, colour 7
    if (early_serial_port) serial_putc((uint8_t)c);
}

extern "C" SETUP_STACK_ARGS void setup_puts(const char* s) {
    while (*s) setup_putc((uint8_t)*s++);
}

// ---------------------------------------------------------------------
// Formatted output.

namespace {

// The output of one formatting run; a bounded one keeps size - 1
// characters and counts every character.
struct fmt_sink {
    // n counts every character, kept or dropped; a bounded sink stores only while n < size - 1,
    // leaving room for the terminator. With size 4, "hello" keeps "hel" and n ends at 5.
    char* buf;
    uint32_t size;  // 0: unbounded
    uint32_t n;
    void put(char c) {
        if (!size || n < size - 1) buf[n] = c;
        n++;
    }
};

// Digits go into tmp least significant first and come out reversed; width is reduced by sign,
// prefix and digits, and what remains is padding. Trace 255, base 16, width 8,
// ZEROPAD|SPECIAL|SMALL: width 6 after the prefix, digits "ff" leave 4, giving "0x0000ff".
void emit_number(fmt_sink& o, uint32_t value, int base, int width, int precision, int flags) {
    static const char digits[] = "0123456789ABCDEF";
    char tmp[36];
    // OR-ing 0x20 lowers 'A' to 'F' and 'X' and leaves '0' to '9' unchanged, as those already have
    // the bit.
    char locase = (flags & FMT_SMALL) ? 0x20 : 0;
    // Left alignment pads on the right with spaces, so zero padding is dropped.
    if (flags & FMT_LEFT) flags &= ~FMT_ZEROPAD;
    char pad = (flags & FMT_ZEROPAD) ? '0' : ' ';
    char sign = 0;
    if (flags & FMT_SIGN) {
        if ((int32_t)value < 0) {
            sign = '-';
            // Negated as unsigned, so 0x80000000 stays 0x80000000 and prints as 2147483648 after
            // the '-'.
            value = 0u - value;
            width--;
        } else if (flags & FMT_PLUS) {
            sign = '+';
            width--;
        } else if (flags & FMT_SPACE) {
            sign = ' ';
            width--;
        }
    }
    if (flags & FMT_SPECIAL) {
        if (base == 16) width -= 2;
        else if (base == 8) width--;
    }
    int i = 0;
    if (value == 0) {
        tmp[i++] = '0';
    } else {
        while (value) {
            tmp[i++] = (char)(digits[value % (uint32_t)base] | locase);
            value /= (uint32_t)base;
        }
    }
    // Precision is a minimum digit count; any shortfall is filled with zeros before the digits.
    if (i > precision) precision = i;
    width -= precision;
    if (!(flags & (FMT_ZEROPAD | FMT_LEFT)))
        while (width-- > 0) o.put(' ');
    if (sign) o.put(sign);
    if (flags & FMT_SPECIAL) {
        if (base == 8) {
            o.put('0');
        } else if (base == 16) {
            o.put('0');
            o.put((char)('X' | locase));
        }
    }
    if (!(flags & FMT_LEFT))
        while (width-- > 0) o.put(pad);
    while (i < precision--) o.put('0');
    while (i-- > 0) o.put(tmp[i]);
    while (width-- > 0) o.put(' ');
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int skip_atoi(const char** s) {
    int i = 0;
    while (is_digit(**s)) i = i * 10 + *((*s)++) - '0';
    return i;
}

void format(fmt_sink& o, const char* fmt, va_list ap) {
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            o.put(*fmt);
            continue;
        }
        int flags = 0;
        for (;;) {
            fmt++;  // also skips the first '%'
            if (*fmt == '-') flags |= FMT_LEFT;
            else if (*fmt == '+') flags |= FMT_PLUS;
            else if (*fmt == ' ') flags |= FMT_SPACE;
            else if (*fmt == '#') flags |= FMT_SPECIAL;
            else if (*fmt == '0') flags |= FMT_ZEROPAD;
            else break;
        }
        int width = -1;
        if (is_digit(*fmt)) {
            width = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            fmt++;
            width = va_arg(ap, int);
            // A negative '*' width means left alignment at its magnitude.
            if (width < 0) {
                width = -width;
                flags |= FMT_LEFT;
            }
        }
        int precision = -1;
        if (*fmt == '.') {
            fmt++;
            if (is_digit(*fmt)) {
                precision = skip_atoi(&fmt);
            } else if (*fmt == '*') {
                fmt++;
                precision = va_arg(ap, int);
            } else {
                precision = 0;
            }
            if (precision < 0) precision = 0;
        }
        int qualifier = -1;
        // Only 'h' changes the value read; 'l' and 'L' are consumed and the argument is still read
        // as 32 bits.
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') qualifier = *fmt++;

        int base = 10;
        switch (*fmt) {
        case 'c':
            // width counts the character itself, so the pre-decrement makes a width of 3 give two
            // spaces.
            if (!(flags & FMT_LEFT))
                while (--width > 0) o.put(' ');
            o.put((char)(uint8_t)va_arg(ap, int));
            while (--width > 0) o.put(' ');
            continue;
        case 's': {
            const char* s = va_arg(ap, const char*);
            // A precision caps how many bytes of the string are scanned and printed.
            int len = (int)strnlen(s, precision < 0 ? (size_t)-1 : (size_t)precision);
            if (!(flags & FMT_LEFT))
                while (len < width--) o.put(' ');
            for (int i = 0; i < len; i++) o.put(*s++);
            while (len < width--) o.put(' ');
            continue;
        }
        case 'p':
            // Without a width, %p prints eight zero-padded hex digits of the pointer's low 32
            // bits.
            if (width == -1) {
                width = 8;
                flags |= FMT_ZEROPAD;
            }
            emit_number(o, (uint32_t)(uintptr_t)va_arg(ap, void*), 16, width, precision, flags);
            continue;
        case 'n':
            *va_arg(ap, int32_t*) = (int32_t)o.n;
            continue;
        case '%':
            o.put('%');
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= FMT_SMALL;
            [[fallthrough]];
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= FMT_SIGN;
            break;
        case 'u':
            break;
        default:
            // An unknown conversion is echoed with its '%'; at the string's end fmt steps back, so
            // the loop's increment lands on the terminator and the loop ends.
            o.put('%');
            if (*fmt) o.put(*fmt);
            else fmt--;
            continue;
        }
        uint32_t v = va_arg(ap, uint32_t);
        // 'h' keeps 16 bits, sign-extended for d and i, so 0xffff with %hd prints -1.
        if (qualifier == 'h') v = (flags & FMT_SIGN) ? (uint32_t)(int32_t)(int16_t)v : (uint16_t)v;
        emit_number(o, v, base, width, precision, flags);
    }
    // The terminator goes at n, or at size - 1 when output was cut.
    if (o.size) o.buf[o.n < o.size ? o.n : o.size - 1] = 0;
    else o.buf[o.n] = 0;
}

}  // namespace

// Writes no terminator; the result points just past the last character written.
char* format_number(char* out, uint32_t value, int base, int width, int precision, int flags) {
    fmt_sink o{out, 0, 0};
    emit_number(o, value, base, width, precision, flags);
    return out + o.n;
}

// Unbounded: buf must hold the whole output and its terminator; the count excludes the terminator.
int setup_vsprintf(char* buf, const char* fmt, va_list ap) {
    fmt_sink o{buf, 0, 0};
    format(o, fmt, ap);
    return (int)o.n;
}

// Returns the length the full output would have, even when it was cut to size - 1 characters.
int setup_vsnprintf(char* buf, int size, const char* fmt, va_list ap) {
    fmt_sink o{buf, (uint32_t)size, 0};
    format(o, fmt, ap);
    return (int)o.n;
}

int setup_sprintf(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = setup_vsprintf(buf, fmt, ap);
    va_end(ap);
    return n;
}

int setup_printf(const char* fmt, ...) {
    char buf[SETUP_PRINTF_BUFFER];
    va_list ap;
    va_start(ap, fmt);
    // Output beyond the buffer is cut before printing, but the returned count is the full length.
    int n = setup_vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    setup_puts(buf);
    return n;
}

// ---------------------------------------------------------------------
// Serial port.

void early_serial_init(uint32_t port, uint32_t baud) {
    uint16_t p = (uint16_t)port;
    // Eight data bits, no parity and one stop bit, with interrupts and FIFOs off and DTR and RTS
    // raised.
    port_out(LCR_8N1, p + UART_LCR);
    port_out(0, p + UART_IER);
    port_out(0, p + UART_FCR);
    port_out(MCR_DTR_RTS, p + UART_MCR);
    // 115200 divided by the rate: 9600 gives 12, 115200 gives 1.
    int32_t divisor = (int32_t)UART_CLOCK / (int32_t)baud;
    uint8_t lcr = port_in(p + UART_LCR);
    // With DLAB set, the data and interrupt-enable offsets reach the divisor latch's low and high
    // bytes.
    port_out(lcr | LCR_DLAB, p + UART_LCR);
    port_out((uint8_t)divisor, p + UART_DATA);
    port_out((uint8_t)(divisor >> 8), p + UART_IER);
    port_out(lcr & ~LCR_DLAB, p + UART_LCR);
    // Set last, so characters are mirrored only to a port that has been configured.
    early_serial_port = port;
}

namespace {

// The rate the UART already runs at, from its divisor latch.
uint32_t probe_baud(uint16_t port) {
    uint8_t lcr = port_in(port + UART_LCR);
    port_out(lcr | LCR_DLAB, port + UART_LCR);
    // Read through DLAB as in early_serial_init: a latch of 1 reads back as 115200.
    uint32_t lo = port_in(port + UART_DATA);
    uint32_t hi = port_in(port + UART_IER);
    port_out(lcr, port + UART_LCR);
    uint32_t divisor = hi << 8 | lo;
    // A latch of 0 gives no rate; the port then runs at the default one.
    return divisor ? UART_CLOCK / divisor : DEFAULT_BAUD;
}

// "earlyprintk=serial[,0xPORT|,ttySn][,baud]" or "earlyprintk=ttySn[,baud]".
void select_from_earlyprintk() {
    char arg[32];
    if (option_value("earlyprintk", arg, sizeof arg) <= 0) return;
    uint32_t port = 0;
    int pos = 0;
    // Only after "serial," is pos 7, so a hex port is accepted only in that form; a value such as
    // "vga" leaves port 0 and sets up nothing.
    if (!strncmp(arg, "serial", 6)) {
        port = 0x3f8;
        pos = 6;
    }
    if (arg[pos] == ',') pos++;
    // "serial,0x2f8,115200" gives port 0x2f8, then pos stops at ",115200" and the rate is read
    // after the comma.
    if (pos == 7 && !strncmp(arg + pos, "0x", 2)) {
        const char* end;
        uint64_t number = strtoull(arg + pos, &end, 16);
        // A number above 0xffff names no port: it reads as text that is no
        // number, not as the port its low 16 bits would reach.
        if (number == 0 || number > max_port || end == arg + pos) {
            port = 0x3f8;
        } else {
            port = (uint32_t)number;
            pos = (int)(end - arg);
        }
    } else if (!strncmp(arg + pos, "ttyS", 4)) {
        pos += 4;
        port = serial_port_bases[arg[pos] == '1' ? 1 : 0];
        // The unit digit is stepped over, the terminator is not: the
        // bytes after it are no part of the value.
        if (arg[pos]) pos++;
    }
    if (arg[pos] == ',') pos++;
    const char* end;
    uint32_t baud = (uint32_t)strtoull(arg + pos, &end, 0);
    // A missing, unparsable or zero rate becomes 9600.
    if (baud == 0 || end == arg + pos) baud = DEFAULT_BAUD;
    if (port) early_serial_init(port, baud);
}

// "console=uart8250,io,PORT[,baud]" or "console=uart,io,PORT[,baud]".
void select_from_console() {
    char optstr[64];
    if (option_value("console", optstr, sizeof optstr) <= 0) return;
    const char* options = optstr;
    // Only these two I/O-port forms are read; any other console value leaves the mirror off.
    if (!strncmp(options, "uart8250,io,", 12)) options += 12;
    else if (!strncmp(options, "uart,io,", 8)) options += 8;
    else return;
    const char* end;
    uint64_t port = strtoull(options, &end, 0);
    // A port that is no number reads as 0: no mirror then, and no read-back
    // of a divisor either, which would reach the DMA controller at 0. A
    // number above 0xffff names no port either; cut to 16 bits it would
    // reach that controller too.
    if (!port || port > max_port) return;
    uint32_t baud;
    // An explicit rate after the port wins; otherwise the rate the UART already runs at is kept.
    if (*end == ',') baud = (uint32_t)strtoull(end + 1, nullptr, 0);
    else baud = probe_baud((uint16_t)port);
    // A rate that is no number would divide by zero: the default instead.
    if (baud == 0) baud = DEFAULT_BAUD;
    early_serial_init((uint32_t)port, baud);
}

}  // namespace

void early_serial_select() {
    // An unreadable command line sets up no mirror.
    if (cmdline_unreadable()) return;
    select_from_earlyprintk();
    // "console" is consulted only when "earlyprintk" set up no port.
    if (!early_serial_port) select_from_console();
}

// ---------------------------------------------------------------------
// Keyboard and clock.

int kbd_key_waiting() { return (bios_call(0x16, 0x0100).eflags & FLAG_ZF) ? 0 : 1; }

uint8_t kbd_read_key() { return bios_call(0x16, 0x0000).al; }

// Reads keys until the BIOS status call reports none waiting through the zero flag.
void kbd_flush() {
    while (kbd_key_waiting()) kbd_read_key();
}

// Only compared for change, so the encoding the BIOS returns in DH does not matter here.
uint8_t rtc_read_seconds() { return bios_call(0x1a, 0x0200).dh; }

uint8_t kbd_read_key_timeout() {
    // Returns 0 after the seconds value has changed 30 times; the first change may come at once,
    // so the wait is between 29 and 30 seconds.
    int count = 30;
    uint8_t last = rtc_read_seconds();
    for (;;) {
        if (kbd_key_waiting()) return kbd_read_key();
        uint8_t now = rtc_read_seconds();
        if (now != last) {
            last = now;
            if (--count == 0) return 0;
        }
    }
}

}  // namespace varnu::setup
