// The sample kernel: what the boot image hands over to in the boot tests.
// It checks what it received and reports one fact per line on the first
// serial port: "ok WHAT" and "fail WHAT" for its own checks, "kernel NAME:
// VALUE" for facts the tests compare with what they asked for. Then it
// leaves QEMU through the isa-debug-exit device, saying pass or fail.
//
// It starts at its physical address on the image's identity map, compiled
// position independent, touching its data only through RIP-relative
// addresses; then it builds its own page tables, maps itself at the
// randomised virtual address the image relocated it for, and goes on there.
#include "runtime/hw.h"
#include "runtime/loader_info_page.h"
#include "sample-kernel/probes.h"
#include "tests/loader/guard_records.h"
#include "tests/loader/page_keep_ranges.h"

using namespace varnu;

extern "C" {
void kernel_entry();
[[noreturn]] void kernel_enter_virtual(uint64_t top_table, void (*target)(void*), void* stack_top, void* arg);
// A compiler-made absolute reference: a constant pointer in data.
extern const char* const kernel_banner_ref;
extern char exception_stubs[];  // 32 stubs, 16 bytes apart
extern volatile uint32_t breakpoints_returned;  // counted by the breakpoint stub
}
const char* const kernel_banner_ref = "varnu sample kernel";

namespace {

constexpr uint16_t serial_port = 0x3f8;     // COM1
constexpr uint16_t debug_exit_port = 0xf4;  // QEMU's isa-debug-exit
// QEMU exits with status (value << 1) | 1: 0x10 gives 0x21, 0x11 gives 0x23.
constexpr uint32_t exit_pass = 0x10;
constexpr uint32_t exit_fail = 0x11;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t link_base = 0xffffffff81000000ull;   // virtual address of kernel_start
constexpr uint64_t mapping_area = 0xffffffff80000000ull; // the 1 GiB kernel area
constexpr uint64_t link_virtual_base = 16 * MiB;        // link_base - mapping_area
constexpr uint64_t max_identity_gib = 32;

// Page tables of the kernel's own: an identity map of the first
// max_identity_gib GiB at most, and the kernel's 2 MiB pages in the top
// area. Initialised data (file-backed) on purpose; see entry.S.
#define KERNEL_TABLE alignas(4096) __attribute__((section(".data.page_tables")))
KERNEL_TABLE uint64_t table_top5[512];
KERNEL_TABLE uint64_t table_low4[512];
KERNEL_TABLE uint64_t table_high4[512];
KERNEL_TABLE uint64_t table_low3[512];
KERNEL_TABLE uint64_t table_high3[512];
KERNEL_TABLE uint64_t table_low2[max_identity_gib][512];
KERNEL_TABLE uint64_t table_high2[512];
alignas(16) __attribute__((section(".data.virtual_stack"))) uint8_t virtual_stack[16384];

struct handover {
    const loader_info_page* page;
    uint64_t phys_base;
    uint64_t delta;
    uint64_t span;
    uint64_t identity_top;
    bool failed;
};
__attribute__((section(".data.handover"))) handover state;

// Interrupt gates for the 32 exception vectors: a fault while checking what
// the image handed over is reported, not turned into a triple fault.
struct __attribute__((packed)) idt_gate {
    uint16_t offset_low;
    uint16_t selector;
    uint8_t ist;
    uint8_t type;  // 0x8e: present, interrupt gate
    uint16_t offset_mid;
    uint32_t offset_high;
    uint32_t reserved;
};
static_assert(sizeof(idt_gate) == 16);
alignas(16) __attribute__((section(".data.idt"))) idt_gate exception_table[32];

// Serial output ------------------------------------------------------------

// 115200 baud, 8 data bits, no parity, one stop bit, FIFOs on.
void serial_init() {
    using namespace varnu::hw;
    outb(serial_port + 1, 0x00);
    outb(serial_port + 3, 0x80);
    outb(serial_port + 0, 0x01);
    outb(serial_port + 1, 0x00);
    outb(serial_port + 3, 0x03);
    outb(serial_port + 2, 0xc7);
    outb(serial_port + 4, 0x03);
}

void putc(char c) {
    using namespace varnu::hw;
    for (int spin = 0; spin < 100000 && !(inb(serial_port + 5) & 0x20); ++spin) {
    }
    outb(serial_port, (uint8_t)c);
}

void puts(const char* s) {
    for (; *s; ++s) {
        if (*s == '\n') putc('\r');
        putc(*s);
    }
}

void puthex(uint64_t v) {
    puts("0x");
    int shift = 60;
    while (shift > 0 && !((v >> shift) & 0xf)) shift -= 4;
    for (; shift >= 0; shift -= 4) putc("0123456789abcdef"[(v >> shift) & 0xf]);
}

void putdec(uint64_t v) {
    char buf[20];
    int n = 0;
    do {
        buf[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) putc(buf[--n]);
}

void fact(const char* name, uint64_t v) {
    puts("kernel ");
    puts(name);
    puts(": ");
    puthex(v);
    puts("\n");
}

void fact_dec(const char* name, uint64_t v) {
    puts("kernel ");
    puts(name);
    puts(": ");
    putdec(v);
    puts("\n");
}

void fact_text(const char* name, const char* v) {
    puts("kernel ");
    puts(name);
    puts(": ");
    puts(v);
    puts("\n");
}

void check(bool good, const char* what) {
    puts(good ? "ok " : "fail ");
    puts(what);
    puts("\n");
    if (!good) state.failed = true;
}

[[noreturn]] void finish() {
    puts(state.failed ? "kernel result: fail\n" : "kernel result: pass\n");
    hw::outl(debug_exit_port, state.failed ? exit_fail : exit_pass);
    for (;;) asm volatile("cli; hlt");
}

void install_exception_table() {
    uint16_t cs;
    asm volatile("mov %%cs, %0" : "=r"(cs));
    for (unsigned v = 0; v < 32; ++v) {
        uint64_t handler = (uint64_t)(uintptr_t)(exception_stubs + 16 * v);
        exception_table[v] = idt_gate{(uint16_t)handler, cs, 0, 0x8e, (uint16_t)(handler >> 16),
                                      (uint32_t)(handler >> 32), 0};
    }
    // The table and the stubs are reached at their physical addresses, which
    // the kernel's own map keeps as well.
    hw::table_pointer p{sizeof exception_table - 1, (uint64_t)(uintptr_t)exception_table};
    hw::load_idt(p);
}

// Segments ------------------------------------------------------------------

// The segment registers and the descriptor table as the image left them.
struct segment_state {
    uint16_t cs, ds, es, fs, gs, ss;
    hw::table_pointer gdt;
};

// Read before anything else runs; the kernel never changes them.
segment_state read_segments() {
    segment_state s;
    asm volatile("mov %%cs, %0" : "=r"(s.cs));
    asm volatile("mov %%ds, %0" : "=r"(s.ds));
    asm volatile("mov %%es, %0" : "=r"(s.es));
    asm volatile("mov %%fs, %0" : "=r"(s.fs));
    asm volatile("mov %%gs, %0" : "=r"(s.gs));
    asm volatile("mov %%ss, %0" : "=r"(s.ss));
    asm volatile("sgdt %0" : "=m"(s.gdt));
    return s;
}

// What is wrong with a data or stack selector that a kernel keeps until it
// loads its own descriptor table; nullptr when nothing is. An interrupt
// return reloads ss, and any reload of the others checks them too: each
// must be null or name a present data descriptor within the loaded table;
// ss must be null or writable, at privilege 0 either way.
const char* selector_problem(uint16_t sel, bool stack, const hw::table_pointer& gdt) {
    if (stack && (sel & 3)) return "requests a privilege other than 0";
    if (!(sel & ~3u)) return nullptr;
    if (sel & 4) return "names the local descriptor table";
    if ((uint32_t)(sel | 7) > gdt.limit) return "lies past the descriptor table's limit";
    uint8_t access = *reinterpret_cast<const volatile uint8_t*>(gdt.base + (sel & ~7u) + 5);
    if (!(access & 0x80)) return "names a descriptor that is not present";
    if (!(access & 0x10) || (access & 0x08)) return "names no data descriptor";
    if (stack && (!(access & 0x02) || (access & 0x60))) return "names no writable data descriptor of privilege 0";
    return nullptr;
}

void check_segments(const segment_state& s) {
    puts("kernel segments: cs ");
    puthex(s.cs);
    const struct {
        const char* name;
        uint16_t sel;
        bool stack;
    } regs[] = {{"ds", s.ds, false}, {"es", s.es, false}, {"fs", s.fs, false}, {"gs", s.gs, false}, {"ss", s.ss, true}};
    for (const auto& r : regs) {
        puts(" ");
        puts(r.name);
        puts(" ");
        puthex(r.sel);
    }
    puts(" gdt ");
    puthex(s.gdt.base);
    puts("+");
    puthex(s.gdt.limit);
    puts("\n");
    for (const auto& r : regs) {
        const char* problem = selector_problem(r.sel, r.stack, s.gdt);
        puts(problem ? "fail " : "ok ");
        puts(r.name);
        puts(" ");
        puthex(r.sel);
        puts(": ");
        puts(problem ? problem : "null or a present data descriptor in the descriptor table");
        puts("\n");
        if (problem) state.failed = true;
    }
}

// One interrupt through the kernel's own table, on the segments as they
// are: the breakpoint stub returns with iretq, which reloads ss. A return
// that faults is reported by the exception stubs and ends the run.
void check_interrupt_return() {
    uint32_t before = breakpoints_returned;
    asm volatile("int3" ::: "memory");
    check(breakpoints_returned == before + 1, "int3 taken and returned with iretq");
}

// The page ---------------------------------------------------------------

uint64_t cmdline_address(const loader_info_page* p) {
    return (uint64_t)p->cmdline_addr_hi << 32 | p->hdr.cmdline_addr_lo;
}
uint64_t initrd_address(const loader_info_page* p) {
    return (uint64_t)p->initrd_base_hi << 32 | p->hdr.initrd_base_lo;
}
uint64_t initrd_size(const loader_info_page* p) {
    return (uint64_t)p->initrd_len_hi << 32 | p->hdr.initrd_len_lo;
}

uint64_t cmdline_length(const char* s) {
    uint64_t n = 0;
    while (n < 2048 && s[n]) ++n;
    return n;
}

void print_cmdline(const loader_info_page* p) {
    uint64_t addr = cmdline_address(p);
    if (!addr) {
        fact_text("cmdline", "none");
        return;
    }
    fact("cmdline-addr", addr);
    const char* s = reinterpret_cast<const char*>(addr);
    puts("kernel cmdline: \"");
    for (uint64_t i = 0, n = cmdline_length(s); i < n; ++i) {
        auto c = (uint8_t)s[i];
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            putc((char)c);
        } else {
            puts("\\x");
            putc("0123456789abcdef"[c >> 4]);
            putc("0123456789abcdef"[c & 15]);
        }
    }
    puts("\"\n");
}

bool overlaps(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) {
    return a_len && b_len && a < b + b_len && b < a + a_len;
}

// [start, end) lies wholly in usable memory of the page's map.
bool in_usable_memory(const loader_info_page* p, uint64_t start, uint64_t end) {
    unsigned n = p->e820_count < E820_MAX_ENTRIES ? p->e820_count : E820_MAX_ENTRIES;
    uint64_t cur = start;
    while (cur < end) {
        bool advanced = false;
        for (unsigned i = 0; i < n; ++i) {
            const e820_range& e = p->e820_range_array[i];
            if (e.type == E820_USABLE && e.start <= cur && cur < e.start + e.size) {
                cur = e.start + e.size;
                advanced = true;
            }
        }
        if (!advanced) return false;
    }
    return true;
}

uint64_t usable_top(const loader_info_page* p) {
    uint64_t top = 0;
    unsigned n = p->e820_count < E820_MAX_ENTRIES ? p->e820_count : E820_MAX_ENTRIES;
    for (unsigned i = 0; i < n; ++i) {
        const e820_range& e = p->e820_range_array[i];
        if (e.type == E820_USABLE && e.start + e.size > top) top = e.start + e.size;
    }
    return top;
}

// Bytes a loader may not pass on arrive as zero once the image dropped them.
void report_dropped_fields(const loader_info_page* p) {
    auto* b = reinterpret_cast<const uint8_t*>(p);
    uint64_t count = 0;
    uint32_t first = 0;
    for (uint32_t o = 0; o < sizeof *p; ++o) {
        if (testkit::page_byte_kept(o)) continue;
        if (o >= testkit::page_rsdp_offset && o < testkit::page_rsdp_offset + testkit::page_rsdp_size) continue;
        if (b[o] && !count++) first = o;
    }
    fact_dec("unkept-nonzero", count);
    if (count) fact("unkept-first", first);
}

// Guard records lie where the image was granted nothing (the test loader's
// adjacent=1): each payload byte must still be the loader's pattern. Reports
// the guards found, "none" without any.
void check_guard_records(const loader_info_page* p) {
    constexpr unsigned max_guards = 4;
    uint64_t where[max_guards], len[max_guards];
    unsigned guards = 0;
    uint64_t node = p->hdr.boot_data_head;
    for (unsigned seen = 0; node && seen < 64; ++seen) {
        auto* n = reinterpret_cast<const volatile boot_data_node*>(node);
        if (n->node_kind == testkit::guard_node_kind && guards < max_guards) {
            auto* payload = reinterpret_cast<const volatile uint8_t*>(node + sizeof(boot_data_node));
            uint32_t size = n->payload_len, changed = 0, first = 0;
            for (uint32_t i = 0; i < size; ++i)
                if (payload[i] != testkit::guard_byte(i) && !changed++) first = i;
            if (changed) {
                puts("fail guard ");
                puthex(node);
                puts(": ");
                putdec(changed);
                puts(" bytes changed, the first at ");
                puthex(node + sizeof(boot_data_node) + first);
                puts("\n");
                state.failed = true;
            }
            where[guards] = node;
            len[guards++] = size;
        }
        node = n->next_node;
    }
    puts("kernel guards:");
    if (!guards) puts(" none");
    for (unsigned i = 0; i < guards; ++i) {
        puts(" ");
        puthex(where[i]);
        puts("+");
        puthex(len[i]);
    }
    puts("\n");
}

// The firmware's tables after boot services ------------------------------
//
// On the UEFI path the page's firmware block leads to the system table; its
// configuration tables are still there for the kernel. The event-log table
// that the image installed and the firmware's final-events table are
// dumped byte for byte, and the TPM's PCRs are read, so that the boot test
// can replay the log against the TPM. Every read is bounded: a bad table
// must give a failed check, not a fault.

constexpr uint8_t event_log_table_guid[16] = {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
                                              0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa};
constexpr uint8_t final_events_table_guid[16] = {0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42,
                                                 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25};
constexpr uint64_t system_table_signature = 0x5453595320494249ull;  // "IBI SYST"
constexpr uint64_t max_config_tables = 256;
constexpr uint64_t max_event_log = 1 * MiB;
constexpr uint64_t max_final_events = 256;
constexpr uint64_t max_final_bytes = 64 * 1024;

using bytes_in = const volatile uint8_t*;

bytes_in at(uint64_t addr) { return reinterpret_cast<bytes_in>(addr); }

uint32_t rd32(bytes_in p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t rd64(bytes_in p) { return rd32(p) | (uint64_t)rd32(p + 4) << 32; }

// One "kernel NAME: HEX" line per 64 bytes.
void dump(const char* name, bytes_in p, uint64_t n) {
    for (uint64_t i = 0; i < n; i += 64) {
        puts("kernel ");
        puts(name);
        puts(": ");
        for (uint64_t j = i; j < n && j < i + 64; ++j) {
            putc("0123456789abcdef"[p[j] >> 4]);
            putc("0123456789abcdef"[p[j] & 15]);
        }
        puts("\n");
    }
}

// [addr, addr + n) lies in the kernel's identity map.
bool reachable(uint64_t addr, uint64_t n, uint64_t identity_top) {
    return addr && addr < identity_top && n <= identity_top - addr;
}

uint64_t config_table(const loader_info_page* p, const uint8_t* guid, uint64_t identity_top) {
    uint64_t st = (uint64_t)p->efi_handoff.fw_table_high << 32 | p->efi_handoff.fw_table_low;
    if (!reachable(st, 120, identity_top) || rd64(at(st)) != system_table_signature) return 0;
    uint64_t count = rd64(at(st + 104)), tables = rd64(at(st + 112));
    if (count > max_config_tables || !reachable(tables, count * 24, identity_top)) return 0;
    for (uint64_t i = 0; i < count; ++i) {
        bytes_in entry = at(tables + 24 * i);
        bool same = true;
        for (int b = 0; b < 16; ++b) same &= entry[b] == guid[b];
        if (same) return rd64(entry + 16);
    }
    return 0;
}

// The size of a crypto-agile event, with the digest sizes that the log's
// header event lists (its algorithm count at 56, pairs from 60); 0 when it
// cannot be sized within room bytes.
uint64_t event_size(bytes_in e, uint64_t room, bytes_in header) {
    uint32_t algorithms = rd32(header + 56);
    if (room < 12 || algorithms == 0 || algorithms > 8 || rd32(e + 8) != algorithms) return 0;
    uint64_t off = 12;
    for (uint32_t i = 0; i < algorithms; ++i) {
        if (off + 2 > room) return 0;
        uint16_t id = (uint16_t)(e[off] | e[off + 1] << 8);
        uint32_t j = 0;
        while (j < algorithms && (uint16_t)(header[60 + 4 * j] | header[61 + 4 * j] << 8) != id) ++j;
        if (j == algorithms) return 0;
        off += 2 + (uint16_t)(header[62 + 4 * j] | header[63 + 4 * j] << 8);
    }
    if (off + 4 > room) return 0;
    off += 4 + (uint64_t)rd32(e + off);
    return off <= room ? off : 0;
}

// TPM commands through the FIFO interface at locality 0.
constexpr uint64_t tpm_base = 0xfed40000;
constexpr uint32_t tpm_access = 0x00, tpm_status = 0x18, tpm_fifo = 0x24;
constexpr uint8_t access_valid = 0x80, access_active = 0x20, access_request = 0x02;
constexpr uint8_t status_valid = 0x80, status_ready = 0x40, status_go = 0x20, status_data = 0x10;

volatile uint8_t* tpm_reg(uint32_t off) { return reinterpret_cast<volatile uint8_t*>(tpm_base + off); }

bool tpm_wait(uint32_t reg, uint8_t mask) {
    for (uint32_t spin = 0; spin < 50000000; ++spin)
        if ((*tpm_reg(reg) & mask) == mask) return true;
    return false;
}

// Sends a command and reads the response; its length, 0 on failure.
uint32_t tpm_command(const uint8_t* cmd, uint32_t len, uint8_t* resp, uint32_t cap) {
    if (*tpm_reg(tpm_access) == 0xff) return 0;  // nothing there
    *tpm_reg(tpm_access) = access_request;
    if (!tpm_wait(tpm_access, access_valid | access_active)) return 0;
    *tpm_reg(tpm_status) = status_ready;
    if (!tpm_wait(tpm_status, status_ready)) return 0;
    for (uint32_t i = 0; i < len; ++i) *tpm_reg(tpm_fifo) = cmd[i];
    *tpm_reg(tpm_status) = status_go;
    if (!tpm_wait(tpm_status, status_valid | status_data)) return 0;
    uint32_t n = 0, size = 10;
    while (n < size && n < cap) {
        resp[n++] = *tpm_reg(tpm_fifo);
        if (n == 6) size = (uint32_t)resp[2] << 24 | (uint32_t)resp[3] << 16 | (uint32_t)resp[4] << 8 | resp[5];
    }
    *tpm_reg(tpm_status) = status_ready;
    *tpm_reg(tpm_access) = access_active;  // gives the locality up
    return n == size ? n : 0;
}

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// "kernel pcr-sha256: INDEX HEX" for PCRs 0 to 9, or "... INDEX none".
void report_pcrs() {
    for (unsigned pcr = 0; pcr < 10; ++pcr) {
        // TPM2_PCR_Read of one SHA-256 PCR.
        uint8_t cmd[20] = {0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7e, 0, 0, 0, 1, 0x00, 0x0b, 3, 0, 0, 0};
        cmd[17 + pcr / 8] = (uint8_t)(1u << (pcr % 8));
        uint8_t resp[128];
        uint32_t n = tpm_command(cmd, sizeof cmd, resp, sizeof resp);
        puts("kernel pcr-sha256: ");
        putdec(pcr);
        // Header, update counter, the selection (count, then hash, size,
        // bitmap per entry), the digest count, then the digest.
        uint32_t off = 14;
        bool good = n >= off + 4 && be32(resp + 6) == 0;
        uint32_t selections = good ? be32(resp + off) : 0;
        off += 4;
        for (uint32_t i = 0; good && i < selections; ++i) {
            good = off + 3 <= n && off + 3 + resp[off + 2] <= n;
            if (good) off += 3 + resp[off + 2];
        }
        good = good && off + 6 <= n && be32(resp + off) == 1;
        uint32_t size = good ? (uint32_t)resp[off + 4] << 8 | resp[off + 5] : 0;
        good = good && size == 32 && off + 6 + size <= n;
        if (!good) {
            puts(" none\n");
            continue;
        }
        puts(" ");
        for (uint32_t i = 0; i < size; ++i) {
            putc("0123456789abcdef"[resp[off + 6 + i] >> 4]);
            putc("0123456789abcdef"[resp[off + 6 + i] & 15]);
        }
        puts("\n");
    }
}

// "kernel event-log: SIZE FINAL-BYTES FORMAT" and the table's bytes (with
// the three after the log), or "none"; then the final-events table
// ("kernel final-events: COUNT" and its bytes) and the PCRs.
void report_event_log(const loader_info_page* p, uint64_t identity_top) {
    uint64_t table = config_table(p, event_log_table_guid, identity_top);
    if (!table) {
        fact_text("event-log", "none");
        return;
    }
    check(reachable(table, 9, identity_top), "event-log table in the identity map");
    if (!reachable(table, 9, identity_top)) return;
    uint64_t size = rd32(at(table));
    puts("kernel event-log: ");
    putdec(size);
    puts(" ");
    putdec(rd32(at(table + 4)));
    puts(" ");
    putdec(at(table)[8]);
    puts("\n");
    bool whole = size <= max_event_log && reachable(table, size + 12, identity_top);
    check(whole, "event log within bounds");
    if (!whole) return;
    dump("event-log-bytes", at(table), size + 12);

    uint64_t final_table = config_table(p, final_events_table_guid, identity_top);
    if (final_table && reachable(final_table, max_final_bytes, identity_top)) {
        // Its events are sized with the header event that starts the log,
        // whose algorithm pairs must lie in the log.
        uint64_t count = rd64(at(final_table + 8)), bytes = 16;
        bytes_in header = at(table + 9);
        bool sizable = size >= 60 && 60 + 4ull * rd32(header + 56) <= size;
        for (uint64_t i = 0; sizable && i < count && i < max_final_events; ++i) {
            uint64_t n = event_size(at(final_table + bytes), max_final_bytes - bytes, header);
            if (!n) break;
            bytes += n;
        }
        puts("kernel final-events: ");
        putdec(count);
        puts("\n");
        dump("final-events-bytes", at(final_table), bytes);
    } else {
        fact_text("final-events", "none");
    }
    report_pcrs();
}

// Relocation probes --------------------------------------------------------

// An address as this code sees it now. The empty asm hides where the value
// came from: otherwise the compiler may fold "link_base + &symbol -
// kernel_start" into one address constant kept in data, which the image
// relocates, and the kernel would read a virtual address while it still
// runs at its physical one.
uint64_t address_now(const void* p) {
    asm("" : "+r"(p));
    return (uint64_t)(uintptr_t)p;
}

uint64_t offset_in_kernel(const void* p) { return address_now(p) - address_now(kernel_start); }

// Every probe must name its target at link address + one delta.
bool check_relocations(uint64_t* delta_out) {
    const uint64_t target[4] = {
        link_base + offset_in_kernel((const void*)&probe_code_abs64_at),
        link_base + offset_in_kernel(&probe_target_rodata_at),
        link_base + offset_in_kernel(&probe_target_data_at),
        link_base + offset_in_kernel(&probe_target_bss_at),
    };
    const uint64_t delta = reloc_probe_abs64[0] - target[0];
    *delta_out = delta;
    bool good = true;
    auto field = [&](unsigned index, bool agrees, uint64_t found) {
        if (agrees) return;
        puts("fail relocation field ");
        putdec(index);
        puts(": ");
        puthex(found);
        puts("\n");
        good = false;
        state.failed = true;
    };
    for (unsigned i = 0; i < 4; ++i) field(i, reloc_probe_abs64[i] - target[i] == delta, reloc_probe_abs64[i]);
    for (unsigned i = 0; i < 4; ++i) {
        uint64_t v = (uint64_t)(int64_t)reloc_probe_abs32s[i];
        field(4 + i, v - target[i] == delta, v);
    }
    for (unsigned i = 0; i < 4; ++i) {
        uint32_t v = reloc_probe_abs32[i];
        field(8 + i, (uint32_t)(v - (uint32_t)target[i]) == (uint32_t)delta, v);
    }
    field(12, probe_code_abs64_at() - target[2] == delta, probe_code_abs64_at());
    field(13, probe_code_abs32s() - target[1] == delta, probe_code_abs32s());
    field(14, (uint32_t)(probe_code_abs32() - (uint32_t)target[3]) == (uint32_t)delta, probe_code_abs32());
    return good;
}

// The kernel's own map ----------------------------------------------------

uint64_t phys(const void* p) { return (uint64_t)(uintptr_t)p; }

uint64_t build_page_tables(bool five_level, uint64_t phys_base, uint64_t virt_start, uint64_t span,
                           uint64_t identity_top) {
    constexpr uint64_t table = 0x3;   // present, writable
    constexpr uint64_t leaf = 0x83;   // present, writable, 2 MiB page
    unsigned gib = (unsigned)(identity_top >> 30);
    for (unsigned g = 0; g < gib; ++g) {
        for (unsigned i = 0; i < 512; ++i) table_low2[g][i] = ((uint64_t)g << 30 | (uint64_t)i << 21) | leaf;
        table_low3[g] = phys(table_low2[g]) | table;
    }
    table_low4[0] = phys(table_low3) | table;
    // The kernel: virt_start lies in the last GiB but one of the address
    // space's top 512 GiB (PML4 slot 511, PDPT slot 510).
    unsigned first = (unsigned)((virt_start - mapping_area) >> 21);
    unsigned count = (unsigned)((span + 2 * MiB - 1) >> 21);
    for (unsigned i = 0; i < count; ++i) table_high2[first + i] = (phys_base + ((uint64_t)i << 21)) | leaf;
    table_high3[510] = phys(table_high2) | table;
    if (five_level) {
        table_high4[511] = phys(table_high3) | table;
        table_top5[0] = phys(table_low4) | table;
        table_top5[511] = phys(table_high4) | table;
        return phys(table_top5);
    }
    table_low4[511] = phys(table_high3) | table;
    return phys(table_low4);
}

// Runs at the kernel's virtual address on its own tables.
[[noreturn]] void kernel_main_virtual(void* arg) {
    auto* st = static_cast<handover*>(arg);
    const uint64_t virt_start = link_base + st->delta;
    uint64_t here = (uint64_t)(uintptr_t)kernel_start;  // RIP-relative: where this code now runs
    fact("running-at", here);
    check(here == virt_start, "running at the relocated virtual address");

    // Relocated pointers lead to the kernel's own data at this address.
    const char* banner = *reinterpret_cast<const char* const volatile*>(&kernel_banner_ref);
    fact("banner-ref", (uint64_t)(uintptr_t)banner);
    const char* expected = "varnu sample kernel";
    bool same = (uint64_t)(uintptr_t)banner >= virt_start && (uint64_t)(uintptr_t)banner < virt_start + st->span;
    for (unsigned i = 0; same && (i == 0 || expected[i - 1]); ++i) same = banner[i] == expected[i];
    check(same, "relocated pointer reads the banner");
    auto data = reinterpret_cast<const volatile uint64_t*>(reloc_probe_abs64[2]);
    auto rodata = reinterpret_cast<const volatile uint64_t*>(reloc_probe_abs64[1]);
    check(*data == 0x64617461 && *rodata == 0x726f64617461, "relocated pointers read data and read-only data");
    auto code = reinterpret_cast<uint64_t (*)()>(reloc_probe_abs64[0]);
    check(code() == reloc_probe_abs64[2], "relocated function pointer calls the kernel's code");

    // The initrd, on the identity map.
    const loader_info_page* p = st->page;
    uint64_t initrd = initrd_address(p), size = initrd_size(p);
    if (size) {
        puts("kernel initrd: ");
        puthex(initrd);
        puts(" ");
        puthex(size);
        if (initrd + size <= st->identity_top) {
            uint64_t h = 0xcbf29ce484222325ull;
            for (auto* b = reinterpret_cast<const volatile uint8_t*>(initrd), *e = b + size; b < e; ++b) {
                h ^= *b;
                h *= 0x100000001b3ull;
            }
            puts(" fnv ");
            puthex(h);
            puts("\n");
        } else {
            puts("\n");
            check(false, "initrd within the kernel's identity map");
        }
    } else {
        fact_text("initrd", "none");
    }

    // The root pointer the image found.
    uint64_t rsdp = p->rsdp_location;
    fact("rsdp", rsdp);
    if (rsdp && rsdp + 8 <= st->identity_top) {
        auto* sig = reinterpret_cast<const volatile char*>(rsdp);
        const char* want = "RSD PTR ";
        bool match = true;
        for (int i = 0; i < 8; ++i) match &= sig[i] == want[i];
        check(match, "rsdp points at a root pointer");
    }
    if (p->efi_handoff.firmware_tag == FIRMWARE_TAG_EL64) report_event_log(p, st->identity_top);
    finish();
}

}  // namespace

extern "C" [[noreturn]] void kernel_exception(const uint64_t* frame) {
    puts("fail exception ");
    putdec(frame[0]);
    puts(" error ");
    puthex(frame[1]);
    puts(" at ");
    puthex(frame[2]);
    puts(" cr2 ");
    puthex(hw::read_cr2());
    puts("\n");
    state.failed = true;
    finish();
}

extern "C" [[noreturn]] void kernel_main(const loader_info_page* page, uint64_t tsc, uint64_t flags,
                                         uint64_t entry_addr) {
    const segment_state segments = read_segments();
    install_exception_table();
    serial_init();
    puts("kernel: varnu sample kernel\n");
    fact("tsc", tsc);
    fact("page", (uint64_t)(uintptr_t)page);
    state.page = page;
    check_segments(segments);
    check_interrupt_return();

    check(!(flags & (1u << 9)), "interrupts off");
    // A loader copies the image's boot header into the page; the UEFI front
    // end builds the page from nothing and marks it with its firmware tag.
    const bool uefi_page = page && (page->efi_handoff.firmware_tag == FIRMWARE_TAG_EL64 ||
                                    page->efi_handoff.firmware_tag == FIRMWARE_TAG_EL32);
    if (uefi_page)
        check(true, "uefi page");
    else
        check(page && page->hdr.header_magic == HDRS_MAGIC, "hdrs");
    if (!page || (!uefi_page && page->hdr.header_magic != HDRS_MAGIC)) finish();

    // Where the image put the kernel.
    const uint64_t entry_offset = offset_in_kernel((const void*)&kernel_entry);
    const uint64_t phys_base = entry_addr - entry_offset;
    const uint64_t span = offset_in_kernel(kernel_end);
    state.phys_base = phys_base;
    state.span = span;
    fact("entry", entry_addr);
    fact("phys-base", phys_base);
    fact("span", span);
    check(phys_base == (uint64_t)(uintptr_t)kernel_start, "entered at the kernel's entry");
    check(!(phys_base & (2 * MiB - 1)), "phys-base 2 MiB aligned");
    check(in_usable_memory(page, phys_base, phys_base + span), "kernel in usable memory");
    uint64_t cmdline = cmdline_address(page);
    uint64_t cmdline_len = cmdline ? cmdline_length(reinterpret_cast<const char*>(cmdline)) + 1 : 0;
    check(!overlaps(phys_base, span, initrd_address(page), initrd_size(page)), "kernel clear of the initrd");
    check(!overlaps(phys_base, span, cmdline, cmdline_len), "kernel clear of the command line");
    check(!overlaps(phys_base, span, (uint64_t)(uintptr_t)page, sizeof *page), "kernel clear of the page");

    // How it was relocated.
    uint64_t delta = 0;
    check(check_relocations(&delta), "relocations agree");
    state.delta = delta;
    const uint64_t virt_base = link_virtual_base + delta;
    fact("delta", delta);
    fact("virt-base", virt_base);
    check(!(delta & (2 * MiB - 1)), "delta 2 MiB aligned");
    check(virt_base >= link_virtual_base && virt_base + span <= GiB, "virtual base within the kernel area");

    // What the page says.
    const bool five_level = hw::read_cr4() & (1u << 12);
    fact_dec("paging", five_level ? 5 : 4);
    print_cmdline(page);
    fact_dec("kaslr-flag", (page->hdr.image_state_bits & STATE_KASLR_DONE) ? 1 : 0);
    // The firmware's Secure Boot state as the UEFI front end found it
    // (1 undetermined, 2 disabled, 3 enabled; 0 when nobody filled it in).
    fact_dec("secure-boot", page->uefi_sb_state);
    fact_dec("e820-count", page->e820_count);
    puts("kernel cursor: ");
    putdec(page->video.cursor_col);
    puts(",");
    putdec(page->video.cursor_row);
    puts("\n");
    report_dropped_fields(page);
    check_guard_records(page);

    // Own tables, then on at the virtual address.
    uint64_t top = (usable_top(page) + GiB - 1) & ~(GiB - 1);
    if (top < 4 * GiB) top = 4 * GiB;
    if (top > max_identity_gib * GiB) top = max_identity_gib * GiB;
    state.identity_top = top;
    if (state.failed) finish();  // a bad delta would map the wrong place
    const uint64_t virt_start = link_base + delta;
    const uint64_t shift = virt_start - phys_base;
    uint64_t root = build_page_tables(five_level, phys_base, virt_start, span, top);
    auto target = reinterpret_cast<void (*)(void*)>((uint64_t)(uintptr_t)&kernel_main_virtual + shift);
    void* stack = reinterpret_cast<void*>((uint64_t)(uintptr_t)(virtual_stack + sizeof virtual_stack) + shift);
    void* arg = reinterpret_cast<void*>((uint64_t)(uintptr_t)&state + shift);
    kernel_enter_virtual(root, target, stack, arg);
}
