// The setup program's main routine, its A20 gate and the switch to 32-bit
// protected mode.
#include "image/setup/setup.h"

#include "image/setup/console.h"
#include "image/setup/cpu_fitness.h"
#include "image/setup/firmware_queries.h"
#include "image/setup/layout.h"
#include "image/setup/options.h"
#include "image/setup/realmode.h"
#include "image/setup/video.h"
#include "runtime/hw.h"

namespace varnu::setup {

loader_info_page setup_boot_page;
uint32_t setup_heap_end;
uint32_t setup_heap_cursor;

// Passes of the slow A20 tests, after a method that may take time to act,
// and the attempts over all methods; settable in host tests.
VARNU_BUILD_WORD uint32_t a20_slow_passes = 0x200000;
VARNU_BUILD_WORD uint32_t a20_attempts = 255;

namespace {

// The descriptor table of the switch: null, null, flat 32-bit code, flat
// data, and a task-state segment the 32-bit entry never uses but that the
// task register must name. LTR marks the TSS busy in the table, so it is
// writable.
alignas(16) uint64_t setup_gdt[5] = {
    0,
    0,
    0x00cf9b000000ffffull,  // 0x10: code, base 0, 4 GiB, 32-bit
    0x00cf93000000ffffull,  // 0x18: data, base 0, 4 GiB
    0x0000890010000067ull,  // 0x20: TSS, base 0x1000, limit 0x67
};
rm_table_pointer setup_gdt_descriptor;
const rm_table_pointer setup_null_idt = {0, 0};

// The old command-line protocol: a magic word at offset 0x20 of our
// segment and the line's offset at 0x22.
constexpr uint32_t OLD_CMDLINE_MAGIC_OFFSET = 0x20, OLD_CMDLINE_OFFSET = 0x22;
constexpr uint16_t OLD_CMDLINE_MAGIC = 0xa33f;
constexpr uint32_t OLD_CMDLINE_HIGH_SEGMENT = 0x9000;

// The 8042 keyboard controller.
constexpr uint16_t KBC_DATA = 0x60, KBC_STATUS = 0x64;
constexpr uint8_t KBC_OUTPUT_FULL = 0x01, KBC_INPUT_FULL = 0x02;
constexpr uint8_t KBC_WRITE_OUTPUT = 0xd1, KBC_OUTPUT_A20_ON = 0xdf, KBC_NULL_COMMAND = 0xff;
constexpr uint16_t PORT_SYSTEM_CONTROL_A = 0x92;  // bit 1: A20, bit 0: fast reset

}  // namespace

void bios_reg_block_init(bios_reg_block* r) {
    __builtin_memset(r, 0, sizeof *r);
    r->eflags = FLAG_CF;
    r->ds = rm::ds();
    r->es = rm::ds();
    r->fs = rm::fs();
    r->gs = rm::gs();
}

__attribute__((noinline)) bios_reg_block bios_call(uint8_t vector, uint32_t eax, uint32_t ebx, uint32_t ecx,
                                                   uint32_t edx) {
    bios_reg_block in, out;
    bios_reg_block_init(&in);
    in.eax = eax;
    in.ebx = ebx;
    in.ecx = ecx;
    in.edx = edx;
    bios_service_invoke(vector, &in, &out);
    return out;
}

void setup_io_delay() { port_out(0, 0x80); }

int32_t kbc_wait_ready() {
    int bad_reads = 32;
    for (uint32_t pass = 0; pass < 100000; pass++) {
        setup_io_delay();
        uint8_t status = port_in(KBC_STATUS);
        if (status == 0xff && --bad_reads == 0) return -1;  // no controller
        if (status == 0xff || (status & KBC_OUTPUT_FULL)) {
            setup_io_delay();
            port_in(KBC_DATA);  // drop what it has for us
        } else if (!(status & KBC_INPUT_FULL)) {
            return 0;
        }
    }
    return -1;
}

uint32_t a20_check(uint32_t passes) {
    // Linear 0x200 and 0x100200 are the same byte while addresses wrap.
    rm::set_fs(0x0000);
    rm::set_gs(0xffff);
    uint32_t saved = rm::rdfs32(0x200);
    uint32_t result = 0;
    for (uint32_t pass = 1; pass <= passes; pass++) {
        uint32_t written = saved + pass;
        rm::wrfs32(0x200, written);
        setup_io_delay();
        uint32_t seen = rm::rdgs32(0x210);
        if (seen != written) {
            result = seen ^ written;
            break;
        }
    }
    rm::wrfs32(0x200, saved);
    return result;
}

namespace {

void a20_through_bios() { bios_call(0x15, 0x2401); }

void a20_through_kbc() {
    kbc_wait_ready();
    port_out(KBC_WRITE_OUTPUT, KBC_STATUS);
    kbc_wait_ready();
    port_out(KBC_OUTPUT_A20_ON, KBC_DATA);
    kbc_wait_ready();
    port_out(KBC_NULL_COMMAND, KBC_STATUS);  // some controllers need it
    kbc_wait_ready();
}

void a20_through_port92() {
    uint8_t v = port_in(PORT_SYSTEM_CONTROL_A);
    v = (uint8_t)((v | 0x02) & ~0x01);
    port_out(v, PORT_SYSTEM_CONTROL_A);
}

}  // namespace

int32_t a20_gate_open() {
    for (uint32_t attempt = 0; attempt < a20_attempts; attempt++) {
        if (a20_check(32)) return 0;
        a20_through_bios();
        if (a20_check(32)) return 0;
        int32_t kbc = kbc_wait_ready();
        if (a20_check(32)) return 0;
        if (kbc == 0) {
            a20_through_kbc();
            if (a20_check(a20_slow_passes)) return 0;
        }
        a20_through_port92();
        if (a20_check(a20_slow_passes)) return 0;
    }
    return -1;
}

void copy_loaded_header() {
    rm::set_fs(rm::ds());
    copy_from_fs(&setup_boot_page.hdr, 0x1f1, sizeof(boot_header));
}

void adopt_old_cmdline() {
    boot_header& h = setup_boot_page.hdr;
    if (h.cmdline_addr_lo) return;
    rm::set_fs(rm::ds());
    if (rm::rdfs16(OLD_CMDLINE_MAGIC_OFFSET) != OLD_CMDLINE_MAGIC) return;
    uint16_t off = rm::rdfs16(OLD_CMDLINE_OFFSET);
    uint32_t seg = off < h.realmode_block_span ? rm::ds() : OLD_CMDLINE_HIGH_SEGMENT;
    h.cmdline_addr_lo = seg * 16 + off;
}

void setup_heap_init() {
    setup_heap_end = setup_heap_cursor = rm::data_end();
    const boot_header& h = setup_boot_page.hdr;
    if (!(h.image_state_bits & STATE_SETUP_HEAP)) {
        setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
        return;
    }
    int32_t end = (int32_t)h.setup_scratch_limit + 0x200;
    int32_t below_stack = (int32_t)rm::stack_pointer() - SETUP_STACK_RESERVE;
    if (below_stack < end) end = below_stack;
    // A stack below our data leaves no room for a heap.
    if (end > (int32_t)setup_heap_cursor) setup_heap_end = (uint32_t)end;
}

[[noreturn]] void leave_real_mode() {
    const boot_header& h = setup_boot_page.hdr;
    if (h.pre_switch_callback) {
        call_pre_switch_callback(h.pre_switch_callback);
    } else {
        hw::cli();
        port_out(0x80, 0x70);  // NMI off
        setup_io_delay();
    }
    if (a20_gate_open()) {
        setup_puts("A20 gate not responding, unable to boot...\n");
        setup_halt_forever();
    }
    // Coprocessor reset.
    port_out(0, 0xf0);
    setup_io_delay();
    port_out(0, 0xf1);
    setup_io_delay();
    // Every interrupt line masked but the cascade.
    port_out(0xff, 0xa1);
    setup_io_delay();
    port_out(0xfb, 0x21);
    setup_io_delay();

    rm::load_idt(&setup_null_idt);
    setup_gdt_descriptor.limit = sizeof setup_gdt - 1;
    setup_gdt_descriptor.base = rm::linear(setup_gdt);
    rm::load_gdt(&setup_gdt_descriptor);
    far_jump_to_32bit(h.entry32_address, rm::linear(&setup_boot_page));
}

}  // namespace varnu::setup

using namespace varnu::setup;

extern "C" [[noreturn]] void setup_halt_forever() {
    for (;;) varnu::hw::halt();
}

extern "C" [[noreturn]] void setup_main() {
    setup_port_slots.in_byte = setup_inb;
    setup_port_slots.out_byte = setup_outb;
    setup_port_slots.out_word = setup_outw;
    copy_loaded_header();
    adopt_old_cmdline();
    early_serial_select();
    if (option_flag("debug")) setup_puts("early console in setup code\n");
    setup_heap_init();

    if (report_cpu_fitness()) {
        setup_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_halt_forever();
    }

    // Tell the BIOS that the operating system will run in long mode.
    bios_call(0x15, 0xec00, 2);

    collect_memory_maps();
    query_keyboard();
    query_speed_step();
    probe_bios_disks();
    pick_video_mode();
    leave_real_mode();
}
