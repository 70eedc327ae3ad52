// The setup program's start-up steps, A20 gate and switch to protected
// mode, and setup_main's order of steps over a scripted BIOS.
#include "image/setup/console.h"
#include "image/setup/layout.h"
#include "image/setup/options.h"
#include "setup_test.h"

namespace varnu::setup {
extern uint32_t a20_slow_passes;
extern uint32_t a20_attempts;
}  // namespace varnu::setup

using varnu::boot_header;
using varnu::e820_range;
using varnu::HDRS_MAGIC;
using namespace varnu::setup;
using namespace varnu::setup::test;

namespace {

struct Main : SetupTest {
    void SetUp() override {
        SetupTest::SetUp();
        // Both counts are reset for each test; the failure tests below lower them so that runs
        // where A20 never opens end quickly.
        a20_slow_passes = 0x200000;
        a20_attempts = 255;
    }
    // A20 turns on once the port 0x92 write with bit 1 set has happened.
    void a20_by_port92() {
        // A20 counts as on as soon as the machine's write log holds a port 0x92 write with bit 1
        // set.
        rmm().a20_on = [] {
            for (auto& w : varnu::fake::the_machine().port_writes)
                if (w.port == 0x92 && (w.value & 2)) return true;
            return false;
        };
    }
    bool any_write_to(uint16_t port) { return !writes_to(port).empty(); }
};

}  // namespace

TEST_F(Main, RegisterBlockStartsWithCarrySet) {
    rmm().fs = 0x1234;
    rmm().gs = 0x5678;
    bios_reg_block r;
    // The 0xcc fill shows that bios_reg_block_init writes every field it sets rather than relying
    // on zeroed memory.
    std::memset(&r, 0xcc, sizeof r);
    bios_reg_block_init(&r);
    EXPECT_EQ(r.eflags, FLAG_CF);
    EXPECT_EQ(r.ds, 0x1000);
    EXPECT_EQ(r.es, 0x1000);
    EXPECT_EQ(r.fs, 0x1234);
    EXPECT_EQ(r.gs, 0x5678);
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx | r.esi | r.edi | r.ebp | r.esp_slot, 0u);
    // ax, al and ah alias the low bytes of eax.
    r.eax = 0x12345678;
    EXPECT_EQ(r.ax, 0x5678);
    EXPECT_EQ(r.al, 0x78);
    EXPECT_EQ(r.ah, 0x56);
}

TEST_F(Main, KeyboardControllerWait) {
    // Ready at once.
    hw().port_queue[0x64] = {0x00};
    EXPECT_EQ(kbc_wait_ready(), 0);
    // Output to drain first, then busy, then ready.
    fake::reset_setup();
    // Status 0x01 makes the wait read port 0x60 to drain output. Then comes 0x02 (busy), then 0x00
    // (ready): three status reads plus one data read.
    hw().port_queue[0x64] = {0x01, 0x02, 0x00};
    EXPECT_EQ(kbc_wait_ready(), 0);
    EXPECT_EQ(hw().port_reads.size(), 4u);  // three status reads and one data read
    // No controller: 0xff on every read gives up after 32 of them.
    fake::reset_setup();
    EXPECT_EQ(kbc_wait_ready(), -1);
    int status_reads = 0;
    for (auto& r : hw().port_reads) status_reads += r.port == 0x64;
    EXPECT_EQ(status_reads, 32);
    // Busy for ever.
    fake::reset_setup();
    // A controller that stays busy is given up on after 100000 reads.
    hw().port_readers[0x64] = [] { return 0x02u; };
    EXPECT_EQ(kbc_wait_ready(), -1);
    EXPECT_EQ(hw().port_reads.size(), 100000u);
}

TEST_F(Main, A20CheckRestoresTheVectorWord) {
    // a20_check writes to the word at 0x200 and must put back the original bytes whether A20 is on
    // or off.
    std::memcpy(&rmm().mem[0x200], "\x11\x22\x33\x44", 4);
    EXPECT_NE(a20_check(32), 0u);  // on: the two addresses differ
    EXPECT_EQ(0, std::memcmp(&rmm().mem[0x200], "\x11\x22\x33\x44", 4));
    rmm().a20_on = [] { return false; };
    EXPECT_EQ(a20_check(32), 0u);
    EXPECT_EQ(0, std::memcmp(&rmm().mem[0x200], "\x11\x22\x33\x44", 4));
}

TEST_F(Main, A20AlreadyOnNeedsNoMethod) {
    EXPECT_EQ(a20_gate_open(), 0);
    EXPECT_TRUE(rmm().calls.empty());
    EXPECT_FALSE(any_write_to(0x92) || any_write_to(0x64) || any_write_to(0x60));
}

TEST_F(Main, A20ThroughTheBios) {
    bool on = false;
    rmm().a20_on = [&] { return on; };
    // A single AX=2401h call opens the gate, and no port is touched: the BIOS method is tried
    // before the keyboard controller and port 0x92.
    rmm().bios[0x15] = [&](bios_reg_block& r) { on = r.ax == 0x2401; };
    EXPECT_EQ(a20_gate_open(), 0);
    EXPECT_EQ(rmm().calls_to(0x15).size(), 1u);
    EXPECT_FALSE(any_write_to(0x92) || any_write_to(0x64));
}

TEST_F(Main, A20ThroughTheKeyboardController) {
    // Status 0 makes the controller always ready. The gate opens once 0xdf reaches port 0x60 after
    // command 0xd1, and 0xff is written to 0x64 afterwards.
    hw().port_readers[0x64] = [] { return 0u; };
    rmm().a20_on = [] {
        auto d = writes_to(0x60);
        return !d.empty() && d.back() == 0xdf;
    };
    EXPECT_EQ(a20_gate_open(), 0);
    EXPECT_EQ(writes_to(0x64), (std::vector<uint32_t>{0xd1, 0xff}));
    EXPECT_EQ(writes_to(0x60), (std::vector<uint32_t>{0xdf}));
    EXPECT_FALSE(any_write_to(0x92));
}

TEST_F(Main, A20WithoutControllerGoesToPort92) {
    a20_slow_passes = 64;
    a20_by_port92();
    // The value read from 0x92 has bit 0 set, but the single write is 0x02: bit 1 is set and bit 0
    // is cleared.
    hw().port_queue[0x92] = {0x01};  // fast reset bit set: must be cleared
    EXPECT_EQ(a20_gate_open(), 0);
    EXPECT_FALSE(any_write_to(0x64) || any_write_to(0x60));
    EXPECT_EQ(writes_to(0x92), (std::vector<uint32_t>{0x02}));
}

TEST_F(Main, A20ThatNeverOpensStopsTheBoot) {
    a20_slow_passes = 4;
    // Each of the three attempts makes one BIOS call and one port 0x92 write, and then
    // a20_gate_open returns -1.
    a20_attempts = 3;
    rmm().a20_on = [] { return false; };
    hw().port_readers[0x64] = [] { return 0u; };
    EXPECT_EQ(a20_gate_open(), -1);
    EXPECT_EQ(writes_to(0x92).size(), 3u);
    EXPECT_EQ(rmm().calls_to(0x15).size(), 3u);

    fake::reset_setup();
    a20_slow_passes = 4;
    a20_attempts = 3;
    rmm().a20_on = [] { return false; };
    setup_port_slots = {setup_inb, setup_outb, setup_outw};
    // When the gate stays closed, leave_real_mode prints its message and halts instead of
    // switching.
    EXPECT_THROW(leave_real_mode(), varnu::fake::halted);
    EXPECT_EQ(rmm().tty, "A20 gate not responding, unable to boot...\r\n");
}

TEST_F(Main, OldCommandLineProtocol) {
    struct {
        uint32_t addr;
        uint16_t magic, off;
        uint32_t expect;
    } cases[] = {
        {0, 0xa33f, 0x4000, 0x10000 + 0x4000},
        {0, 0xa33f, 0x8000, 0x90000 + 0x8000},
        {0, 0xa33e, 0x4000, 0},
        {0x20000, 0xa33f, 0x4000, 0x20000},  // the new field wins
    };
    for (auto& c : cases) {
        fake::reset_setup();
        uint8_t* seg = &rmm().mem[0x10000];
        std::memcpy(seg + 0x20, &c.magic, 2);
        std::memcpy(seg + 0x22, &c.off, 2);
        setup_boot_page.hdr.cmdline_addr_lo = c.addr;
        setup_boot_page.hdr.realmode_block_span = 0x8000;
        adopt_old_cmdline();
        EXPECT_EQ(setup_boot_page.hdr.cmdline_addr_lo, c.expect) << std::hex << c.off;
    }
}

TEST_F(Main, Heap) {
    struct {
        uint8_t flags;
        uint16_t limit;
        uint32_t sp;
        uint32_t end;
    } cases[] = {
        {0x81, 0xfe00, 0xfff0, 0xfff0 - SETUP_STACK_RESERVE},  // below the stack
        {0x81, 0x9000, 0xfff0, 0x9200},                         // the loader's limit
        {0x01, 0xfe00, 0xfff0, 0x8000},                         // no heap granted
        {0x81, 0x9000, 0x8400, 0x8000},                         // a stack below the data: no heap
    };
    for (auto& c : cases) {
        fake::reset_setup();
        rmm().sp = c.sp;
        setup_boot_page.hdr.image_state_bits = c.flags;
        setup_boot_page.hdr.setup_scratch_limit = c.limit;
        setup_heap_init();
        EXPECT_EQ(setup_heap_end, c.end) << std::hex << c.limit << " " << c.sp;
        EXPECT_EQ(setup_heap_cursor, 0x8000u);
        EXPECT_EQ(rmm().tty, (c.flags & 0x80) ? ""
                                              : "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
    }
}

TEST_F(Main, SwitchToProtectedMode) {
    setup_boot_page.hdr.entry32_address = 0x123456;
    try {
        leave_real_mode();
        FAIL() << "returned";
    } catch (fake::jumped& j) {
        EXPECT_EQ(j.entry, 0x123456u);
        // The boot page is passed as a linear address: segment 0x1000's base, 0x10000, plus the
        // page's offset.
        EXPECT_EQ(j.page, 0x10000u + rm::seg_off(&setup_boot_page));
    }
    // Bit 7 written to CMOS index port 0x70 disables NMI.
    EXPECT_EQ(writes_to(0x70), (std::vector<uint32_t>{0x80}));
    EXPECT_EQ(writes_to(0xf0), (std::vector<uint32_t>{0}));
    EXPECT_EQ(writes_to(0xf1), (std::vector<uint32_t>{0}));
    // The slave PIC is fully masked, and the master is masked except IRQ2, the cascade line.
    EXPECT_EQ(writes_to(0xa1), (std::vector<uint32_t>{0xff}));
    EXPECT_EQ(writes_to(0x21), (std::vector<uint32_t>{0xfb}));
    EXPECT_EQ(rmm().idt.limit, 0);
    EXPECT_EQ(rmm().idt.base, 0u);
    // A limit of 0x27 covers 40 bytes, five 8-byte descriptors.
    EXPECT_EQ(rmm().gdt.limit, 0x27);
    // The table, read at the linear address the descriptor names.
    const uint8_t* gdt = rmm().at(0x1000, rmm().gdt.base - 0x10000);
    static const uint8_t expected[40] = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0xff, 0xff, 0, 0, 0, 0x9b, 0xcf, 0, 0xff, 0xff, 0, 0, 0, 0x93, 0xcf, 0,
        0x67, 0, 0, 0x10, 0, 0x89, 0, 0,
    };
    EXPECT_EQ(std::vector<uint8_t>(gdt, gdt + 40), std::vector<uint8_t>(expected, expected + 40));
    EXPECT_EQ(hw().halts, 0);
}

TEST_F(Main, LoaderCallbackReplacesInterruptsOff) {
    setup_boot_page.hdr.pre_switch_callback = 0x9000'0123;
    EXPECT_THROW(leave_real_mode(), fake::jumped);
    // With a loader callback set, the callback is called with its address and no NMI write to port
    // 0x70 follows.
    EXPECT_EQ(rmm().callbacks, (std::vector<uint32_t>{0x90000123}));
    EXPECT_TRUE(writes_to(0x70).empty());
}

namespace {

// A small but complete BIOS for a run of setup_main.
void install_pc(fake::real_machine& m, std::vector<uint32_t>& order) {
    fake::install_text_screen();
    auto screen = m.bios[0x10];
    // Teletype output (AH=0Eh) is not logged, so the order log shows only screen calls that change
    // state.
    m.bios[0x10] = [&order, screen](bios_reg_block& r) {
        if (r.ah != 0x0e) order.push_back(0x1000 | r.ah);
        screen(r);
    };
    m.bios[0x15] = [&order, &m](bios_reg_block& r) {
        // Each int 15h call is logged as 0x1500 plus AH. E820 returns a single entry with EBX 0,
        // which ends the walk after one call.
        order.push_back(0x1500 | (r.ax >> 8));
        if (r.ax == 0xe820) {
            e820_range e{0, 0x9fc00, 1};
            std::memcpy(m.at(r.es, r.di), &e, sizeof e);
            r.eax = 0x534d4150;
            r.ebx = 0;
            r.eflags &= ~FLAG_CF;
        }
    };
    m.bios[0x16] = [&order](bios_reg_block& r) { order.push_back(0x1600 | r.ah); };
    m.bios[0x13] = [&order](bios_reg_block& r) { order.push_back(0x1300 | r.ah); };
}

void install_fit_cpu() {
    auto& m = varnu::fake::the_machine();
    m.set_cpuid(0, {0xd, 0x756e6547, 0x6c65746e, 0x49656e69});
    m.set_cpuid(1, {0x000306a9, 0, 0, 0x0700a169 | 1});
    m.set_cpuid(0x80000000, {0x80000008, 0, 0, 0});
    // Bit 29 of EDX in extended leaf 0x80000001 is the long-mode flag; UnfitProcessorStops clears
    // it to make the fitness check fail.
    m.set_cpuid(0x80000001, {0, 0, 0, 1u << 29});
}

void put_header(uint16_t video_mode, const std::string& cmdline) {
    boot_header h{};
    h.header_magic = HDRS_MAGIC;
    h.video_mode_request = video_mode;
    h.image_state_bits = 0x81;
    h.setup_scratch_limit = 0xfe00;
    h.entry32_address = 0x100000;
    // The header is copied to offset 0x1f1 of segment 0x1000, and the command line is copied to
    // 0x20000 with its terminator.
    std::memcpy(&fake::rm_machine().mem[0x10000 + 0x1f1], &h, sizeof h);
    std::memcpy(&fake::rm_machine().mem[0x20000], cmdline.c_str(), cmdline.size() + 1);
    // These four bytes form 0x20000 little-endian, the value the test later expects in
    // cmdline_addr_lo.
    std::memcpy(&fake::rm_machine().mem[0x10000 + 0x228], "\x00\x00\x02\x00", 4);
}

}  // namespace

TEST_F(Main, MainRunsItsStepsInOrder) {
    std::vector<uint32_t> order;
    install_pc(rmm(), order);
    install_fit_cpu();
    put_header(0x0f04, "debug edd=on quiet");
    try {
        setup_main();
        FAIL() << "returned";
    } catch (fake::jumped& j) {
        EXPECT_EQ(j.entry, 0x100000u);
    }
    EXPECT_EQ(rmm().tty, "early console in setup code\r\n");
    EXPECT_EQ(setup_boot_page.hdr.header_magic, HDRS_MAGIC);
    EXPECT_EQ(setup_boot_page.hdr.cmdline_addr_lo, 0x20000u);
    EXPECT_EQ(setup_boot_page.e820_count, 1);
    EXPECT_EQ(setup_boot_page.hdr.video_mode_request, 0x0f04);
    // Long mode announced before the memory queries, the keyboard before
    // the speed step, the disks before the screen.
    auto pos = [&](uint32_t what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
    // The logged codes are 0x1500 or 0x1300 plus AH, and 0x1600 or 0x1000 plus AH. This chain
    // fixes the order EC, E8, 88, keyboard 02, E9, disk 41, then screen 12h.
    EXPECT_LT(pos(0x15ec), pos(0x15e8));
    EXPECT_LT(pos(0x15e8), pos(0x1588));
    EXPECT_LT(pos(0x1588), pos(0x1602));
    EXPECT_LT(pos(0x1602), pos(0x15e9));
    EXPECT_LT(pos(0x15e9), pos(0x1341));
    EXPECT_LT(pos(0x1341), pos(0x1012));
    // A position below the log's size shows that the 12h screen call happened at all.
    EXPECT_LT(pos(0x1012), (long)order.size());
    // The first int 15h call must be AX=EC00h with BX=2.
    auto ec00 = rmm().calls_to(0x15)[0].in;
    EXPECT_EQ(ec00.ax, 0xec00);
    EXPECT_EQ(ec00.bx, 2);
}

TEST_F(Main, UnfitProcessorStops) {
    std::vector<uint32_t> order;
    install_pc(rmm(), order);
    install_fit_cpu();
    hw().set_cpuid(0x80000001, {0, 0, 0, 0});
    put_header(0xffff, "");
    EXPECT_THROW(setup_main(), varnu::fake::halted);
    EXPECT_EQ(rmm().tty,
              "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
              "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
    // The boot halts after the fitness message, before any disk probe.
    EXPECT_TRUE(rmm().calls_to(0x13).empty());
}
