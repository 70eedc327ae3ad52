// The setup console: screen and serial mirror, the serial option forms,
// the formatter, and the keyboard wait.
#include "image/setup/console.h"

#include <cstdarg>

#include "setup_test.h"

using namespace varnu::setup;
using namespace varnu::setup::test;

namespace {

struct Console : SetupTest {};

std::string fmt(const char* f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    int n = setup_vsprintf(buf, f, ap);
    va_end(ap);
    EXPECT_EQ(n, (int)std::strlen(buf)) << f;
    return buf;
}

}  // namespace

TEST_F(Console, NewlineIsCrLfOnScreenAndSerial) {
    early_serial_port = 0x2f8;
    hw().port_readers[0x2f8 + 5] = [] { return 0x20u; };
    setup_puts("a\nb");
    EXPECT_EQ(rmm().tty, "a\r\nb");
    EXPECT_EQ(writes_to(0x2f8), (std::vector<uint32_t>{'a', '\r', '\n', 'b'}));
    for (auto& c : rmm().calls_to(0x10)) {
        EXPECT_EQ(c.in.ah, 0x0e);
        EXPECT_EQ(c.in.bx, 0x0007);
        EXPECT_EQ(c.in.cx, 1);
    }
}

TEST_F(Console, SerialNeverWaitsForEver) {
    early_serial_port = 0x3f8;
    int polls = 0;
    hw().port_readers[0x3fd] = [&] { polls++; return 0u; };  // never ready
    setup_putc('x');
    EXPECT_EQ(polls, 0xffff);
    EXPECT_EQ(writes_to(0x3f8), (std::vector<uint32_t>{'x'}));
}

TEST_F(Console, SerialOptionForms) {
    struct {
        const char* line;
        uint32_t port;
        uint32_t divisor;  // 0: no port
    } cases[] = {
        {"earlyprintk=serial", 0x3f8, 12},
        {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
        {"earlyprintk=ttyS0,38400", 0x3f8, 3},
        {"earlyprintk=ttyS7", 0x3f8, 12},
        {"earlyprintk=serial,0x2f8,57600", 0x2f8, 2},
        {"earlyprintk=serial,0x0,115200", 0x3f8, 12},
        {"earlyprintk=vga", 0, 0},
        {"earlyprintk=vga console=uart,io,0x2f8,19200", 0x2f8, 6},
        {"console=uart8250,io,0x3f8,115200n8", 0x3f8, 1},
        {"console=ttyS0", 0, 0},
        {"console=uart,io,0x2f8 earlyprintk=serial,ttyS0,9600", 0x3f8, 12},  // earlyprintk wins
        {"earlyprintk=serial,ttyS1 earlyprintk=ttyS0,57600", 0x3f8, 2},     // the last one is read
        // "ttyS" without a unit: the terminator is not stepped over.
        {"earlyprintk=ttyS", 0x3f8, 12},
        // A rate that is no number falls back to 9600 instead of dividing by 0.
        {"console=uart,io,0x3f8,fast", 0x3f8, 12},
        // A port that is no number, or 0: no mirror, and no port is read
        // back (port 0 is the DMA controller's).
        {"console=uart,io,com1", 0, 0},
        {"console=uart8250,io,0", 0, 0},
        {"console=uart,io,,115200", 0, 0},
        // A number above 0xffff names no port: it is taken as text that is
        // no number, not cut to the port of its low bits (0 for 0x10000).
        {"console=uart,io,0x10000", 0, 0},
        {"console=uart,io,0x10000,115200", 0, 0},
        {"console=uart8250,io,0x10000", 0, 0},
        {"console=uart,io,0x1000002f8,115200", 0, 0},
        // The earlyprintk form falls back to 0x3f8 with the position left at
        // the number, so the rate is read from it again: 65536, divisor 1.
        {"earlyprintk=serial,0x10000,115200", 0x3f8, 1},
    };
    for (auto& c : cases) {
        fake::reset_setup();
        fake::put_cmdline(0x20000, c.line);
        early_serial_select();
        EXPECT_EQ(early_serial_port, c.port) << c.line;
        if (!c.port) {
            EXPECT_TRUE(hw().port_writes.empty()) << c.line;
            EXPECT_TRUE(hw().port_reads.empty()) << c.line;
            continue;
        }
        // Only the chosen UART's registers are reached.
        for (const auto* accesses : {&hw().port_writes, &hw().port_reads})
            for (const auto& a : *accesses)
                EXPECT_TRUE(a.port >= c.port && a.port < c.port + 8) << c.line << ": port 0x" << std::hex << a.port;
        // 8N1, no interrupts, no FIFO, DTR and RTS, then the divisor
        // through the latch.
        auto lcr = writes_to(c.port + 3);
        ASSERT_EQ(lcr.size(), 3u) << c.line;
        EXPECT_EQ(lcr[0], 0x03u);
        EXPECT_EQ(lcr[1] & 0x80, 0x80u);
        EXPECT_EQ(lcr[2] & 0x80, 0u);
        EXPECT_EQ(writes_to(c.port + 2), (std::vector<uint32_t>{0}));
        EXPECT_EQ(writes_to(c.port + 4), (std::vector<uint32_t>{3}));
        EXPECT_EQ(writes_to(c.port), (std::vector<uint32_t>{c.divisor & 0xff})) << c.line;
        EXPECT_EQ(writes_to(c.port + 1), (std::vector<uint32_t>{0, c.divisor >> 8})) << c.line;
    }
}

TEST_F(Console, ConsoleFormReadsTheProgrammedRate) {
    struct {
        uint32_t latch;
        uint32_t divisor;
    } cases[] = {{3, 3}, {0, 12}};  // a latch of 0 gives the default 9600
    for (auto& c : cases) {
        fake::reset_setup();
        fake::put_cmdline(0x20000, "console=uart,io,0x2f8");
        hw().port_queue[0x2f8] = {c.latch & 0xff};
        hw().port_queue[0x2f9] = {c.latch >> 8};
        hw().port_queue[0x2fb] = {0x03, 0x03};
        early_serial_select();
        EXPECT_EQ(early_serial_port, 0x2f8u);
        EXPECT_EQ(writes_to(0x2f8), (std::vector<uint32_t>{c.divisor})) << c.latch;
    }
}

TEST_F(Console, NoSerialForAnUnreadableLine) {
    fake::put_cmdline(0x20000, "earlyprintk=serial");
    setup_boot_page.hdr.cmdline_addr_lo = 0x100000;
    early_serial_select();
    EXPECT_EQ(early_serial_port, 0u);
    EXPECT_TRUE(hw().port_writes.empty());
}

TEST(SetupFormat, Conversions) {
    EXPECT_EQ(fmt("%c %03X %4dx%-7s %-6s", 'a', 0x10f, 80, "25", "VGA"), "a 10F   80x25      VGA   ");
    EXPECT_EQ(fmt("%5%"), "%");
    EXPECT_EQ(fmt("%q"), "%q");
    EXPECT_EQ(fmt("%-5d|", 42), "42   |");
    EXPECT_EQ(fmt("%#x", 255), "0xff");
    EXPECT_EQ(fmt("%#X", 255), "0XFF");
    EXPECT_EQ(fmt("%#o", 8), "010");
    EXPECT_EQ(fmt("%+d", 5), "+5");
    EXPECT_EQ(fmt("% d", 5), " 5");
    EXPECT_EQ(fmt("%.3d", 7), "007");
    EXPECT_EQ(fmt("%p", (void*)0x1234), "00001234");
    EXPECT_EQ(fmt("%hd", 0x1ffff), "-1");
    EXPECT_EQ(fmt("%hu", 0x1ffff), "65535");
    EXPECT_EQ(fmt("%llx", 255), "%lx");
    EXPECT_EQ(fmt("%.0d", 0), "0");
    EXPECT_EQ(fmt("%#o", 0), "00");
    EXPECT_EQ(fmt("%#x", 0), "0x0");
    EXPECT_EQ(fmt("%d", -2147483647 - 1), "-2147483648");
    EXPECT_EQ(fmt("%u", 4294967295u), "4294967295");
    EXPECT_EQ(fmt("%08x", 0xbeef), "0000beef");
    EXPECT_EQ(fmt("%-08x|", 0xbeef), "beef    |");
    EXPECT_EQ(fmt("%*d", 4, 1), "   1");
    EXPECT_EQ(fmt("%*d|", -4, 1), "1   |");
    EXPECT_EQ(fmt("%.*s", 2, "abc"), "ab");
    EXPECT_EQ(fmt("%.*d", -3, 5), "5");
    EXPECT_EQ(fmt("%3c|%-3c|", 'x', 'y'), "  x|y  |");
    EXPECT_EQ(fmt("%5s|%-5s|", "ab", "cd"), "   ab|cd   |");
    EXPECT_EQ(fmt("%"), "%");
    int32_t n = 0;
    EXPECT_EQ(fmt("abc%n", &n), "abc");
    EXPECT_EQ(n, 3);
    char buf[16];
    EXPECT_EQ(format_number(buf, 42, 10, 5, -1, FMT_ZEROPAD) - buf, 5);
    EXPECT_EQ(std::string(buf, 5), "00042");
}

TEST_F(Console, PrintfIsBoundedByItsBuffer) {
    std::string longtext(3000, 'z');
    int n = setup_printf("%s!", longtext.c_str());
    EXPECT_EQ(n, 3001);
    EXPECT_EQ(rmm().tty, std::string(SETUP_PRINTF_BUFFER - 1, 'z'));
}

TEST_F(Console, KeyWaitGivesUpAfterThirtySeconds) {
    int rtc_reads = 0;
    rmm().bios[0x16] = [](bios_reg_block& r) {
        if (r.ah == 0x01) r.eflags |= FLAG_ZF;  // no key
    };
    rmm().bios[0x1a] = [&](bios_reg_block& r) { r.dh = (uint8_t)(rtc_reads++ / 3); };
    EXPECT_EQ(kbd_read_key_timeout(), 0);
    EXPECT_EQ(rtc_reads, 1 + 30 * 3);

    // A key ends the wait.
    fake::reset_setup();
    int polls = 0;
    rmm().bios[0x16] = [&](bios_reg_block& r) {
        if (r.ah == 0x01) {
            if (++polls < 5) r.eflags |= FLAG_ZF;
            else r.eflags &= ~FLAG_ZF;
        } else if (r.ah == 0x00) {
            r.ax = 0x1c0d;
        }
    };
    EXPECT_EQ(kbd_read_key_timeout(), 0x0d);
}
