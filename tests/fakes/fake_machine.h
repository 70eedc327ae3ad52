// The fake machine behind the hardware layer in host builds. A test sets up
// what the hardware answers (CPUID leaves, MSR values, port reads, RDRAND and
// TSC sequences) and reads back what the code under test did (port writes,
// MSR writes, control-register writes, halts). reset() between tests.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "extract/trap_frame.h"
#include "runtime/hw.h"

namespace varnu::fake {

// Thrown by hw::halt(): a halted processor never comes back, so control
// returns to the test instead.
struct halted {};

// Thrown by hw::enter_kernel: the hand-over to the kernel, with its entry
// address and the boot parameter page in rsi.
struct kernel_entered {
    uint64_t entry;
    uint64_t boot_page;
};

// The leaves whose CPUID answer depends on the subleaf in ECX, by the
// processor manuals: cache and TLB parameters (4, 0x18, 0x8000001d),
// extended features (7), topology (0xb, 0x1f), XSAVE state (0xd), resource
// monitoring and allocation (0xf, 0x10), SGX (0x12), trace (0x14), SoC
// vendor (0x17), tile and TMUL (0x1d, 0x1e) and AVX10 (0x24). Every other
// leaf ignores ECX.
bool answer_depends_on_subleaf(uint32_t leaf);

// A scripted CPUID answer for (leaf, subleaf) as a processor gives it: the
// exact pair's; for a leaf that ignores ECX, its subleaf-0 answer; zeros
// otherwise (as for a subleaf beyond the leaf's range).
hw::cpuid_regs scripted_cpuid(const std::map<std::pair<uint32_t, uint32_t>, hw::cpuid_regs>& answers,
                              uint32_t leaf, uint32_t subleaf);

struct port_access {
    uint16_t port;
    uint32_t value;
    int width;  // 1, 2 or 4 bytes
    bool operator==(const port_access&) const = default;
};

struct machine {
    // CPUID: (leaf, subleaf) -> registers, answered by scripted_cpuid: a
    // leaf that depends on the subleaf answers each subleaf on its own, and
    // an unlisted subleaf of it answers zeros.
    std::map<std::pair<uint32_t, uint32_t>, hw::cpuid_regs> cpuid_leaves;
    std::vector<std::pair<uint32_t, uint32_t>> cpuid_calls;
    // When set and it answers (returns true), its registers replace the
    // table's: for answers that change while the code runs.
    std::function<bool(uint32_t leaf, uint32_t subleaf, hw::cpuid_regs& out)> cpuid_hook;
    // Under SEV-ES and SEV-SNP the processor does not answer CPUID: the
    // instruction raises #VC with exit code 0x72 and the guest's own handler
    // answers. When a handler is installed here and the SEV status MSR
    // (0xc0010131) has SEV-ES (bit 1), each CPUID goes to it with RAX and RCX
    // as the instruction had them and RIP at the instruction's two bytes; the
    // answer is what the handler leaves in the four registers. A handler
    // that returns without stepping RIP over the instruction (which would
    // run again and trap for ever), or leaves a register with bits above 31
    // (which CPUID clears), stops the test program with a message.
    void (*vc_handler)(trap_frame* frame, uint64_t exit_code) = nullptr;

    std::map<uint32_t, uint64_t> msrs;
    std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
    // Called after each MSR write, for hardware that reacts to one.
    std::function<void(uint32_t msr, uint64_t v)> on_msr_write;

    // Port reads: a handler per port, else the queued values, else 0xff..
    std::map<uint16_t, std::function<uint32_t()>> port_readers;
    std::map<uint16_t, std::deque<uint32_t>> port_queue;
    std::vector<port_access> port_writes;
    std::vector<port_access> port_reads;

    uint64_t cr0 = 0, cr2 = 0, cr3 = 0, cr4 = 0;
    std::vector<std::pair<int, uint64_t>> cr_writes;  // (register number, value)
    // Called after each control-register write, for memory that reads
    // differently through other page tables.
    std::function<void(int reg, uint64_t v)> on_cr_write;
    hw::table_pointer idt{}, gdt{};
    int idt_loads = 0, gdt_loads = 0;
    // The data and stack selectors in force. A test sets the ones the
    // firmware left; hw::load_null_data_selectors() zeroes all five.
    struct selectors {
        uint16_t ds, es, fs, gs, ss;
        bool operator==(const selectors&) const = default;
    };
    selectors data_selectors{};

    std::deque<uint64_t> rdrand_values;  // empty: RDRAND reports failure
    int rdrand_failures = 0;             // failures to report before taking values
    int rdrand_calls = 0;
    std::deque<uint64_t> tsc_values;     // empty: the counter advances by tsc_step
    uint64_t tsc = 0, tsc_step = 1000;
    uint64_t flags = 0x2;

    // x87: without an FPU the status and control stores leave memory alone.
    bool fpu_present = true;
    uint16_t fpu_status = 0, fpu_control = 0x037f;  // what FNINIT leaves
    int fpu_inits = 0;

    int halts = 0;
    int wbinvds = 0;
    std::vector<uint64_t> invlpgs;
    std::vector<uint64_t> clflushes;
    int mfences = 0;

    // The paging-depth switch code: each call's (code address, argument).
    // The hook, when set, sees memory as the code would; then the fake does
    // what the code does: paging off, CR3 from the argument's low 32 bits,
    // EFER.LME set when clear, CR4.LA57 toggled, paging on.
    std::vector<std::pair<uint64_t, uint64_t>> paging_switch_calls;
    std::function<void(uint64_t code, uint64_t top)> on_paging_switch;

    void reset() { *this = machine(); }
    void set_cpuid(uint32_t leaf, hw::cpuid_regs r, uint32_t subleaf = 0) {
        cpuid_leaves[{leaf, subleaf}] = r;
    }
};

machine& the_machine();

}  // namespace varnu::fake
