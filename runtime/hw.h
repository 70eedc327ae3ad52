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

#if !defined(VARNU_IMAGE16) && !defined(VARNU_IMAGE32)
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

#endif

}  // namespace varnu::hw
