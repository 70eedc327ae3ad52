/*
 * Stands in for the processor's privileged instructions: each one reads or writes a single global
 * machine record, logs the access, and calls an optional hook that a test sets. CPUID is answered
 * by cpuid_hook if set; otherwise, when SEV-ES is on and a #VC handler is installed, by running
 * that handler; otherwise by the scripted table through scripted_cpuid, which the fake hypervisor
 * shares. Port reads, RDRAND and RDTSC use up queued values before falling back to defaults, and
 * halt and enter_kernel leave the code under test by throwing.
 */
#include "fake_machine.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/phys.h"

namespace varnu::fake {
// A function-local static shared by every caller until it is reset.
machine& the_machine() {
    static machine m;
    return m;
}

// Leaves listed here never fall back to subleaf 0 in scripted_cpuid.
bool answer_depends_on_subleaf(uint32_t leaf) {
    static const uint32_t leaves[] = {4, 7, 0xb, 0xd, 0xf, 0x10, 0x12, 0x14, 0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x24,
                                      0x8000001d};
    for (uint32_t l : leaves)
        if (l == leaf) return true;
    return false;
}

// With leaf 1 scripted at subleaf 0, leaf 1 subleaf 5 returns that entry, but leaf 7 subleaf 1
// returns zeros unless it is scripted itself.
hw::cpuid_regs scripted_cpuid(const std::map<std::pair<uint32_t, uint32_t>, hw::cpuid_regs>& answers,
                              uint32_t leaf, uint32_t subleaf) {
    if (auto it = answers.find({leaf, subleaf}); it != answers.end()) return it->second;
    if (!answer_depends_on_subleaf(leaf))
        if (auto it = answers.find({leaf, 0}); it != answers.end()) return it->second;
    return {0, 0, 0, 0};
}
}  // namespace varnu::fake

namespace varnu::hw {
using fake::the_machine;

static uint32_t port_in(uint16_t port, int width) {
    auto& m = the_machine();
    uint32_t v;
    // Order of precedence: a reader function, then queued values from the front, then all ones.
    if (auto it = m.port_readers.find(port); it != m.port_readers.end()) {
        v = it->second();
    } else if (auto q = m.port_queue.find(port); q != m.port_queue.end() && !q->second.empty()) {
        v = q->second.front();
        q->second.pop_front();
    } else {
        v = 0xffffffffu;
    }
    // The value is masked to the width before logging, so inb of an unanswered port records and
    // returns 0xff.
    if (width == 1) v &= 0xff;
    if (width == 2) v &= 0xffff;
    m.port_reads.push_back({port, v, width});
    return v;
}

void outb(uint16_t port, uint8_t v) { the_machine().port_writes.push_back({port, v, 1}); }
void outw(uint16_t port, uint16_t v) { the_machine().port_writes.push_back({port, v, 2}); }
void outl(uint16_t port, uint32_t v) { the_machine().port_writes.push_back({port, v, 4}); }
uint8_t inb(uint16_t port) { return (uint8_t)port_in(port, 1); }
uint16_t inw(uint16_t port) { return (uint16_t)port_in(port, 2); }
uint32_t inl(uint16_t port) { return port_in(port, 4); }

cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf) {
    auto& m = the_machine();
    m.cpuid_calls.push_back({leaf, subleaf});
    // A hook that returns false falls through, and whatever it wrote to r is discarded.
    if (m.cpuid_hook) {
        cpuid_regs r{};
        if (m.cpuid_hook(leaf, subleaf, r)) return r;
    }
    constexpr uint32_t msr_sev_status = 0xc0010131;
    constexpr uint64_t sev_es = 1ull << 1;
    // Needs both an installed handler and bit 1 of the SEV status MSR; the handler gets exit code
    // 0x72.
    if (auto st = m.msrs.find(msr_sev_status); m.vc_handler && st != m.msrs.end() && (st->second & sev_es)) {
        // The CPUID and what follows it in the code: a handler that decodes
        // reads up to an instruction's longest, 15 bytes.
        static const uint8_t insn[15] = {0x0f, 0xa2, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                                         0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
        // rip holds insn's physical address, and the handler must leave it exactly 2 bytes further
        // on or the run aborts.
        trap_frame f{};
        f.rax = leaf;
        f.rcx = subleaf;
        f.rip = virt_to_phys(insn);
        m.vc_handler(&f, 0x72);
        if (f.rip != virt_to_phys(insn) + 2) {
            std::fprintf(stderr, "fake machine: the #VC handler did not step over CPUID\n");
            std::abort();
        }
        // CPUID writes 32-bit registers, which clears their upper halves.
        if ((f.rax | f.rbx | f.rcx | f.rdx) >> 32) {
            std::fprintf(stderr, "fake machine: the #VC handler's CPUID answer has bits above 31\n");
            std::abort();
        }
        return {(uint32_t)f.rax, (uint32_t)f.rbx, (uint32_t)f.rcx, (uint32_t)f.rdx};
    }
    return fake::scripted_cpuid(m.cpuid_leaves, leaf, subleaf);
}

// An MSR that was never set reads 0.
uint64_t rdmsr(uint32_t msr) {
    auto& m = the_machine();
    auto it = m.msrs.find(msr);
    return it == m.msrs.end() ? 0 : it->second;
}
// The value is stored before on_msr_write runs, so the hook sees it through rdmsr.
void wrmsr(uint32_t msr, uint64_t v) {
    auto& m = the_machine();
    m.msrs[msr] = v;
    m.msr_writes.push_back({msr, v});
    if (m.on_msr_write) m.on_msr_write(msr, v);
}

uint64_t read_cr0() { return the_machine().cr0; }
uint64_t read_cr2() { return the_machine().cr2; }
uint64_t read_cr3() { return the_machine().cr3; }
uint64_t read_cr4() { return the_machine().cr4; }
static void cr_written(int reg, uint64_t v) {
    auto& m = the_machine();
    m.cr_writes.push_back({reg, v});
    if (m.on_cr_write) m.on_cr_write(reg, v);
}
void write_cr0(uint64_t v) { the_machine().cr0 = v; cr_written(0, v); }
void write_cr3(uint64_t v) { the_machine().cr3 = v; cr_written(3, v); }
void write_cr4(uint64_t v) { the_machine().cr4 = v; cr_written(4, v); }
void load_idt(const table_pointer& p) { the_machine().idt = p; the_machine().idt_loads++; }
void load_gdt(const table_pointer& p) { the_machine().gdt = p; the_machine().gdt_loads++; }
void invlpg(uint64_t addr) { the_machine().invlpgs.push_back(addr); }
void clflush(uint64_t addr) { the_machine().clflushes.push_back(addr); }
void mfence() { the_machine().mfences++; }
uint64_t read_flags() { return the_machine().flags; }

// The hook runs before anything changes. Then the control-register sequence plays out: paging off,
// CR3 from the low 32 bits of top, EFER.LME set only if clear, LA57 toggled, paging on. Each step
// is logged through write_cr0/3/4 and wrmsr.
void run_paging_switch(uint64_t code, uint64_t top) {
    auto& m = the_machine();
    m.paging_switch_calls.push_back({code, top});
    if (m.on_paging_switch) m.on_paging_switch(code, top);
    constexpr uint64_t cr0_pg = 1ull << 31, cr4_la57 = 1ull << 12;
    constexpr uint32_t efer = 0xc0000080;
    constexpr uint64_t efer_lme = 1ull << 8;
    write_cr0(m.cr0 & ~cr0_pg);
    write_cr3(top & 0xffffffffu);
    if (!(rdmsr(efer) & efer_lme)) wrmsr(efer, rdmsr(efer) | efer_lme);
    write_cr4(m.cr4 ^ cr4_la57);
    write_cr0(m.cr0 | cr0_pg);
}

void load_null_data_selectors() { the_machine().data_selectors = {}; }

// Throws kernel_entered so that a test catches the handoff.
void enter_kernel(uint64_t entry, uint64_t boot_page) { throw fake::kernel_entered{entry, boot_page}; }

// Each call is counted. Pending failures are used up before queued values, and both a failure and
// an empty queue store 0 and return false.
bool rdrand64(uint64_t* out) {
    auto& m = the_machine();
    m.rdrand_calls++;
    if (m.rdrand_failures > 0 || m.rdrand_values.empty()) {
        if (m.rdrand_failures > 0) m.rdrand_failures--;
        *out = 0;
        return false;
    }
    *out = m.rdrand_values.front();
    m.rdrand_values.pop_front();
    return true;
}
void fpu_init() { the_machine().fpu_inits++; }
// Without an FPU the slot keeps its old contents.
void fpu_store_status(uint16_t* slot) {
    if (the_machine().fpu_present) *slot = the_machine().fpu_status;
}
void fpu_store_control(uint16_t* slot) {
    if (the_machine().fpu_present) *slot = the_machine().fpu_control;
}
// Queued values come first; after that the counter advances by tsc_step per call, so the first
// fallback read returns the old tsc + tsc_step.
uint64_t rdtsc() {
    auto& m = the_machine();
    if (!m.tsc_values.empty()) {
        uint64_t v = m.tsc_values.front();
        m.tsc_values.pop_front();
        return v;
    }
    m.tsc += m.tsc_step;
    return m.tsc;
}
// Counts the halt and then throws, so it never returns.
void halt() {
    the_machine().halts++;
    throw fake::halted{};
}
// 0x200 is the interrupt-enable flag of RFLAGS.
void cli() { the_machine().flags &= ~uint64_t(0x200); }
void sti() { the_machine().flags |= 0x200; }
void wbinvd() { the_machine().wbinvds++; }
void pause() {}

}  // namespace varnu::hw
