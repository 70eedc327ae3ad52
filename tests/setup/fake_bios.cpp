/*
 * Backs the setup program's host build with one shared fake real-mode machine and a table of
 * scripted BIOS handlers. reset_setup returns that machine and every setup global to a known state
 * before a test, while put_cmdline and install_text_screen seed memory and INT 10h behaviour. The
 * hardware layer below logs each BIOS call and routes it to a handler, and it turns the far jump
 * into a thrown jumped record that a test can catch. Segment reads and writes pass through
 * real_machine::at. For DS, seg_off and seg_ptr map host objects to pseudo offsets in 4 KiB blocks
 * and back.
 */
#include "fake_bios.h"

#include <cstring>
#include <stdexcept>

#include "image/setup/console.h"
#include "image/setup/cpu_fitness.h"
#include "image/setup/firmware_queries.h"
#include "image/setup/setup.h"
#include "image/setup/video.h"

namespace varnu::setup::fake {

// A function-local static, so all tests share one instance; reset_setup replaces it by assigning a
// fresh real_machine.
real_machine& rm_machine() {
    static real_machine m;
    return m;
}

// DS goes through seg_ptr so registered host objects resolve; any other segment is seg*16 plus the
// low 16 bits of off, so 0xffff:0x0010 gives 0x100000, which linear wraps to 0 when a20_on says
// no.
uint8_t* real_machine::at(uint16_t seg, uint32_t off) {
    if (seg == ds) return (uint8_t*)rm::seg_ptr(off);
    return linear((uint32_t)seg * 16 + (off & 0xffff));
}

// Returns copies of the matching logged calls in the order they were made.
std::vector<bios_call> real_machine::calls_to(uint8_t vector) const {
    std::vector<bios_call> r;
    for (auto& c : calls)
        if (c.vector == vector) r.push_back(c);
    return r;
}

// The adapter table is snapshotted on the first call only and copied back on every call, so a test
// that edits it cannot affect later tests.
void reset_setup() {
    static video_adapter initial[VIDEO_ADAPTERS];
    static bool saved;
    if (!saved) {
        std::memcpy(initial, video_adapter_table, sizeof initial);
        saved = true;
    }
    varnu::fake::the_machine().reset();
    // Assigning a fresh machine drops the scripted handlers, the call log, tty and every
    // registered host object.
    rm_machine() = real_machine();
    std::memset(&setup_boot_page, 0, sizeof setup_boot_page);
    // Cursor and end both at data_end (0x8000 by default) leave an empty heap.
    setup_heap_end = setup_heap_cursor = rm_machine().data_end;
    // Restores the plain port functions, undoing the slots a fake_vga installs.
    setup_port_slots = {setup_inb, setup_outb, setup_outw};
    early_serial_port = 0;
    std::memset(&setup_cpu_caps, 0, sizeof setup_cpu_caps);
    std::memset(cpu_missing_words, 0, sizeof cpu_missing_words);
    std::memset(&e820_call_buffer, 0, sizeof e820_call_buffer);
    std::memset(&video_state, 0, sizeof video_state);
    std::memcpy(video_adapter_table, initial, sizeof initial);
}

void put_cmdline(uint32_t addr, const std::string& text) {
    auto& m = rm_machine();
    // Copies the terminating NUL too; only the low address field of the page is set.
    std::memcpy(&m.mem[addr], text.c_str(), text.size() + 1);
    setup_boot_page.hdr.cmdline_addr_lo = addr;
}

void install_text_screen(int mode) {
    auto& m = rm_machine();
    // Captures m by reference, which holds because m is the static machine; teletype output goes
    // to tty.
    m.bios[0x10] = [&m, mode](bios_reg_block& r) {
        switch (r.ah) {
        case 0x0e:
            m.tty += (char)r.al;
            break;
        case 0x0f:
            // Mode query: AL is the mode, AH the 80 columns, BH page 0.
            r.al = (uint8_t)mode;
            r.ah = 80;
            r.bh = 0;
            break;
        case 0x03:
            // Cursor query: row and column 0 with shape 0x0607.
            r.dx = 0;
            r.cx = 0x0607;
            break;
        }
    };
    // BIOS data area: 80 columns, rows minus one (24) and a character height of 16.
    m.mem[0x44a] = 80;
    m.mem[0x484] = 24;
    m.mem[0x485] = 16;
}

}  // namespace varnu::setup::fake

// ---------------------------------------------------------------------
// The setup program's hardware layer in the host build.

using varnu::setup::fake::rm_machine;

extern "C" void bios_service_invoke(uint8_t vector, const varnu::setup::bios_reg_block* in,
                                    varnu::setup::bios_reg_block* out) {
    auto& m = rm_machine();
    // The input block is logged before any handler runs, and the handler works on a copy; vectors
    // with no handler return the input unchanged, except teletype output, which is appended to
    // tty.
    m.calls.push_back({vector, *in});
    varnu::setup::bios_reg_block r = *in;
    if (auto it = m.bios.find(vector); it != m.bios.end()) {
        it->second(r);
    } else if (vector == 0x10 && r.ah == 0x0e) {
        m.tty += (char)r.al;
    }
    if (out) *out = r;
}

extern "C" void far_jump_to_32bit(uint32_t entry, uint32_t page) {
    // Throwing stops the setup code at the jump, so nothing after the call runs and the test
    // catches the entry and page.
    throw varnu::setup::fake::jumped{entry, page};
}

// Records the far pointer; nothing is called.
extern "C" void call_pre_switch_callback(uint32_t far_pointer) { rm_machine().callbacks.push_back(far_pointer); }

namespace varnu::setup::rm {

uint16_t ds() { return rm_machine().ds; }
uint16_t fs() { return rm_machine().fs; }
uint16_t gs() { return rm_machine().gs; }
void set_fs(uint16_t s) { rm_machine().fs = s; }
void set_gs(uint16_t s) { rm_machine().gs = s; }

template <typename T>
static T rd(uint16_t seg, uint32_t off) {
    T v;
    std::memcpy(&v, rm_machine().at(seg, off & 0xffff), sizeof v);
    return v;
}
template <typename T>
static void wr(uint16_t seg, uint32_t off, T v) {
    std::memcpy(rm_machine().at(seg, off & 0xffff), &v, sizeof v);
}

uint8_t rdfs8(uint32_t off) { return rd<uint8_t>(fs(), off); }
uint16_t rdfs16(uint32_t off) { return rd<uint16_t>(fs(), off); }
uint32_t rdfs32(uint32_t off) { return rd<uint32_t>(fs(), off); }
void wrfs8(uint32_t off, uint8_t v) { wr(fs(), off, v); }
void wrfs16(uint32_t off, uint16_t v) { wr(fs(), off, v); }
void wrfs32(uint32_t off, uint32_t v) { wr(fs(), off, v); }
uint32_t rdgs32(uint32_t off) { return rd<uint32_t>(gs(), off); }

uint16_t seg_off(const volatile void* p) {
    auto& m = rm_machine();
    const uint8_t* b = (const uint8_t*)p;
    const uint8_t* seg = &m.mem[(uint32_t)m.ds * 16];
    // A pointer inside DS's 64 KiB window yields its own offset; any other pointer within 0x1000
    // bytes after a registered address reuses that block.
    if (b >= seg && b < seg + 0x10000) return (uint16_t)(b - seg);
    for (auto& [host, off] : m.registered)
        if (b >= host && b < host + 0x1000) return (uint16_t)(off + (b - host));
    // New blocks go at 0x1000, 0x2000 and so on, below data_end so they stay clear of the heap;
    // with data_end 0x8000 the eighth object would need 0x8000 + 0x1000 and throws, leaving room
    // for seven.
    uint32_t off = 0x1000 * (uint32_t)(m.registered.size() + 1);
    if (off + 0x1000 > m.data_end) throw std::runtime_error("fake segment: too many host objects");
    m.registered.push_back({b, off});
    return (uint16_t)off;
}

void* seg_ptr(uint32_t off) {
    auto& m = rm_machine();
    off &= 0xffff;
    // Registered blocks take precedence over the DS memory at the same offsets; otherwise DS
    // 0x1000 with offset 0x8000 reaches linear 0x18000.
    for (auto& [host, base] : m.registered)
        if (off >= base && off < base + 0x1000) return (void*)(host + (off - base));
    return &m.mem[(uint32_t)m.ds * 16 + off];
}

uint32_t data_end() { return rm_machine().data_end; }
uint32_t stack_pointer() { return rm_machine().sp; }
// Reports the flag a test sets, as the Verdicts test does for a processor without CPUID.
bool has_cpuid() { return rm_machine().cpuid_present; }
void load_idt(const rm_table_pointer* p) { rm_machine().idt = *p; }
void load_gdt(const rm_table_pointer* p) { rm_machine().gdt = *p; }

}  // namespace varnu::setup::rm
