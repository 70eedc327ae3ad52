// The hardware layer: every privileged operation of the image goes through
// these functions. In the image they are a few lines of inline assembly; in
// the host build they are declared here and implemented by the fake machine
// of tests/fakes, which scripts CPUID answers, records port and MSR writes,
// and turns a halt into a C++ exception that returns control to the test.
#pragma once
#include "runtime/types.h"

namespace varnu::hw {

struct cpuid_regs {
    uint32_t eax, ebx, ecx, edx;
};

// Operand of LGDT/LIDT: 16-bit limit, then the 64-bit base.
struct __attribute__((packed)) table_pointer {
    uint16_t limit;
    uint64_t base;
};
static_assert(sizeof(table_pointer) == 10);

// The registers of one SVSM call (AMD SEV-SNP, run at VMPL 0 through
// VMGEXIT): protocol and call in rax, arguments in rcx, rdx, r8, r9; the
// same registers carry the results back.
struct svsm_regs {
    uint64_t rax, rcx, rdx, r8, r9;
};

// The general registers that a TDCALL (Intel TDX module interface) passes
// and returns besides RAX, in the order of the guest's argument record.
struct tdcall_regs {
    uint64_t rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};

#if defined(VARNU_IMAGE)

inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
inline void outw(uint16_t port, uint16_t v) { asm volatile("outw %0, %1" ::"a"(v), "Nd"(port)); }
inline void outl(uint16_t port, uint32_t v) { asm volatile("outl %0, %1" ::"a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline uint16_t inw(uint16_t port) {
    uint16_t v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline uint32_t inl(uint16_t port) {
    uint32_t v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

inline cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf = 0) {
    cpuid_regs r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

inline uint64_t rdmsr(uint32_t msr) {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (uint64_t)hi << 32 | lo;
}
inline void wrmsr(uint32_t msr, uint64_t v) {
    asm volatile("wrmsr" ::"c"(msr), "a"((uint32_t)v), "d"((uint32_t)(v >> 32)) : "memory");
}

// VMGEXIT (AMD APM vol. 3, SEV-ES): REP VMMCALL, an exit to the hypervisor
// that hands over only the GHCB MSR and, through it, the GHCB page.
inline void vmgexit() { asm volatile("rep; vmmcall" ::: "memory"); }

#if defined(VARNU_IMAGE16) || defined(VARNU_IMAGE32)
// Control register 0 through a 32-bit register (also in real mode).
inline uint64_t read_cr0() { uint32_t v; asm volatile("movl %%cr0, %0" : "=r"(v)); return v; }
inline void write_cr0(uint64_t v) { asm volatile("movl %0, %%cr0" ::"r"((uint32_t)v) : "memory"); }
#else
inline uint64_t read_cr0() { uint64_t v; asm volatile("mov %%cr0, %0" : "=r"(v)); return v; }
inline uint64_t read_cr2() { uint64_t v; asm volatile("mov %%cr2, %0" : "=r"(v)); return v; }
inline uint64_t read_cr3() { uint64_t v; asm volatile("mov %%cr3, %0" : "=r"(v)); return v; }
inline uint64_t read_cr4() { uint64_t v; asm volatile("mov %%cr4, %0" : "=r"(v)); return v; }
inline void write_cr0(uint64_t v) { asm volatile("mov %0, %%cr0" ::"r"(v) : "memory"); }
inline void write_cr3(uint64_t v) { asm volatile("mov %0, %%cr3" ::"r"(v) : "memory"); }
inline void write_cr4(uint64_t v) { asm volatile("mov %0, %%cr4" ::"r"(v) : "memory"); }
inline void load_idt(const table_pointer& p) { asm volatile("lidt %0" ::"m"(p) : "memory"); }
inline void load_gdt(const table_pointer& p) { asm volatile("lgdt %0" ::"m"(p) : "memory"); }
inline void invlpg(uint64_t addr) { asm volatile("invlpg (%0)" ::"r"(addr) : "memory"); }
inline void clflush(uint64_t addr) { asm volatile("clflush (%0)" ::"r"(addr) : "memory"); }
inline void mfence() { asm volatile("mfence" ::: "memory"); }
inline uint64_t read_flags() { uint64_t v; asm volatile("pushfq; popq %0" : "=r"(v)); return v; }
// Calls the paging-depth switch code at `code` (a patched copy below 4 GiB,
// identity mapped) with the new top-level table as its argument. It is an
// ordinary near call for the compiler: the code keeps the callee-saved
// registers and the stack, and returns with CR3, CR4.LA57 and possibly
// EFER.LME changed.
inline void run_paging_switch(uint64_t code, uint64_t top) {
    reinterpret_cast<void (*)(uint64_t)>(static_cast<uintptr_t>(code))(top);
}
// Loads the null selector into ds, es, fs, gs and ss, which 64-bit mode
// allows at privilege 0: none of them then names a slot of the descriptor
// table, whichever table is loaded.
inline void load_null_data_selectors() {
    asm volatile("mov %w0, %%ds\n\tmov %w0, %%es\n\tmov %w0, %%fs\n\tmov %w0, %%gs\n\tmov %w0, %%ss"
                 ::"r"(0u) : "memory");
}
// The hand-over of the UEFI path: jumps to the kernel's entry in 64-bit
// mode with rsi holding the boot parameter page. Nothing comes back.
[[noreturn]] inline void enter_kernel(uint64_t entry, uint64_t boot_page) {
    asm volatile("cli\n\tjmp *%0" ::"r"(entry), "S"(boot_page) : "memory");
    __builtin_unreachable();
}
// RDRAND with the carry flag: false when the processor had no number ready.
inline bool rdrand64(uint64_t* out) {
    bool ok;
    asm volatile("rdrand %0" : "=r"(*out), "=@ccc"(ok));
    return ok;
}
// Moves the stack pointer to sp and halts for ever.
[[noreturn]] inline void halt_on_stack(uint64_t sp) {
    asm volatile("movq %0, %%rsp\n1:\thlt\n\tjmp 1b" ::"r"(sp) : "memory");
    __builtin_unreachable();
}
// XGETBV: the extended control register named by index (0: XCR0).
inline uint64_t xgetbv(uint32_t index) {
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return (uint64_t)hi << 32 | lo;
}
// PVALIDATE (AMD APM vol. 3): validates (1) or rescinds (0) the page at a
// virtual address; size 0 is 4 KiB, 1 is 2 MiB. Returns RAX (0 success);
// *unchanged receives the carry flag (the page already had that state).
inline uint64_t pvalidate(uint64_t va, uint32_t size, uint32_t validate, bool* unchanged) {
    uint64_t rax;
    bool cf;
    asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff" : "=a"(rax), "=@ccc"(cf) : "a"(va), "c"((uint64_t)size),
                 "d"((uint64_t)validate) : "memory");
    *unchanged = cf;
    return rax;
}
// RMPADJUST (AMD APM vol. 3): sets another VMPL's permissions on a page;
// succeeds (RAX 0) only at VMPL 0.
inline uint64_t rmpadjust(uint64_t va, uint64_t size, uint64_t attrs) {
    uint64_t rax;
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe" : "=a"(rax) : "a"(va), "c"(size), "d"(attrs) : "memory", "cc");
    return rax;
}
// One SVSM call: loads the registers, VMGEXIT, stores the registers back.
// The calling area's call-pending byte and the GHCB MSR are the caller's
// business.
inline void svsm_vmgexit(svsm_regs* r) {
    register uint64_t r8 asm("r8") = r->r8;
    register uint64_t r9 asm("r9") = r->r9;
    uint64_t rax = r->rax, rcx = r->rcx, rdx = r->rdx;
    asm volatile("rep; vmmcall" : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9) : : "memory");
    r->rax = rax;
    r->rcx = rcx;
    r->rdx = rdx;
    r->r8 = r8;
    r->r9 = r9;
}
// TDCALL (Intel TDX module interface) with RAX = leaf and RCX, RDX, R8-R11
// from the record; returns RAX. With write_back the six registers go back
// into the record.
inline uint64_t tdcall_partial(uint64_t leaf, tdcall_regs* r, bool write_back) {
    register uint64_t r8 asm("r8") = r->r8;
    register uint64_t r9 asm("r9") = r->r9;
    register uint64_t r10 asm("r10") = r->r10;
    register uint64_t r11 asm("r11") = r->r11;
    uint64_t rax = leaf, rcx = r->rcx, rdx = r->rdx;
    asm volatile(".byte 0x66, 0x0f, 0x01, 0xcc"
                 : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9), "+r"(r10), "+r"(r11)
                 :
                 : "memory");
    if (write_back) {
        r->rcx = rcx;
        r->rdx = rdx;
        r->r8 = r8;
        r->r9 = r9;
        r->r10 = r10;
        r->r11 = r11;
    }
    return rax;
}
#endif

// x87 (Intel SDM vol. 1, 8.1.2-8.1.5): initialise, then store the status and
// control words. Without an FPU nothing is stored, so the callers preset the
// slots.
inline void fpu_init() { asm volatile("fninit" ::: "memory"); }
inline void fpu_store_status(uint16_t* slot) { asm volatile("fnstsw %0" : "+m"(*slot)); }
inline void fpu_store_control(uint16_t* slot) { asm volatile("fnstcw %0" : "+m"(*slot)); }

inline uint64_t rdtsc() {
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (uint64_t)hi << 32 | lo;
}
inline void halt() { asm volatile("hlt" ::: "memory"); }
inline void cli() { asm volatile("cli" ::: "memory"); }
inline void sti() { asm volatile("sti" ::: "memory"); }
inline void wbinvd() { asm volatile("wbinvd" ::: "memory"); }
inline void pause() { asm volatile("pause"); }

#else  // host build: the fake machine of tests/fakes

void outb(uint16_t port, uint8_t v);
void outw(uint16_t port, uint16_t v);
void outl(uint16_t port, uint32_t v);
uint8_t inb(uint16_t port);
uint16_t inw(uint16_t port);
uint32_t inl(uint16_t port);
cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf = 0);
uint64_t rdmsr(uint32_t msr);
void wrmsr(uint32_t msr, uint64_t v);
uint64_t read_cr0();
uint64_t read_cr2();
uint64_t read_cr3();
uint64_t read_cr4();
void write_cr0(uint64_t v);
void write_cr3(uint64_t v);
void write_cr4(uint64_t v);
void load_idt(const table_pointer& p);
void load_gdt(const table_pointer& p);
void invlpg(uint64_t addr);
void clflush(uint64_t addr);
void mfence();
uint64_t read_flags();
void run_paging_switch(uint64_t code, uint64_t top);
void load_null_data_selectors();
[[noreturn]] void enter_kernel(uint64_t entry, uint64_t boot_page);  // throws fake::kernel_entered
bool rdrand64(uint64_t* out);
void fpu_init();
void fpu_store_status(uint16_t* slot);
void fpu_store_control(uint16_t* slot);
uint64_t rdtsc();
void halt();  // throws varnu::fake::halted: a halted processor never comes back
void cli();
void sti();
void wbinvd();
void pause();
void vmgexit();
[[noreturn]] void halt_on_stack(uint64_t sp);  // records sp, then as halt()
uint64_t xgetbv(uint32_t index);
uint64_t pvalidate(uint64_t va, uint32_t size, uint32_t validate, bool* unchanged);
uint64_t rmpadjust(uint64_t va, uint64_t size, uint64_t attrs);
void svsm_vmgexit(svsm_regs* r);
uint64_t tdcall_partial(uint64_t leaf, tdcall_regs* r, bool write_back);

#endif

#if !defined(VARNU_IMAGE16) && !defined(VARNU_IMAGE32)
// TDCALL with every register of the record: RAX = leaf, the thirteen
// registers loaded from the record and stored back after the call. Keeps
// RBX, RBP and R12-R15 for the caller and leaves no value the host returned
// in RCX, RDX, R8-R11 or RDI. Out of line: in the image an assembly routine.
extern "C" uint64_t tdcall_full(uint64_t leaf, tdcall_regs* r) VARNU_CSYM(varnu_tdcall_full);
#endif

}  // namespace varnu::hw
