// Real-mode access beyond the setup segment: the segment registers, reads
// and writes through FS and GS (the BIOS data area, text memory, the
// command line, the interrupt vector table), the segment offsets of our own
// objects, and the descriptor-table loads of the switch to protected mode.
// In the image these are a few instructions; in the host build the tests'
// fake real-mode machine (tests/setup/fake_bios.cpp) provides them.
#pragma once
#include "image/setup/layout.h"
#include "runtime/types.h"

namespace varnu::setup {

// Operand of LGDT/LIDT in real mode: 16-bit limit, 32-bit linear base.
struct __attribute__((packed)) rm_table_pointer {
    uint16_t limit;
    uint32_t base;
};
static_assert(sizeof(rm_table_pointer) == 6);

}  // namespace varnu::setup

#if defined(VARNU_IMAGE)
extern "C" char setup_data_end[];
#endif

namespace varnu::setup::rm {

#if defined(VARNU_IMAGE)

inline uint16_t ds() { uint16_t v; asm volatile("movw %%ds, %0" : "=rm"(v)); return v; }
inline uint16_t fs() { uint16_t v; asm volatile("movw %%fs, %0" : "=rm"(v)); return v; }
inline uint16_t gs() { uint16_t v; asm volatile("movw %%gs, %0" : "=rm"(v)); return v; }
inline void set_fs(uint16_t s) { asm volatile("movw %0, %%fs" ::"rm"(s) : "memory"); }
inline void set_gs(uint16_t s) { asm volatile("movw %0, %%gs" ::"rm"(s) : "memory"); }

inline uint8_t rdfs8(uint32_t off) {
    uint8_t v;
    asm volatile("movb %%fs:(%1), %0" : "=q"(v) : "r"(off & 0xffff) : "memory");
    return v;
}
inline uint16_t rdfs16(uint32_t off) {
    uint16_t v;
    asm volatile("movw %%fs:(%1), %0" : "=r"(v) : "r"(off & 0xffff) : "memory");
    return v;
}
inline uint32_t rdfs32(uint32_t off) {
    uint32_t v;
    asm volatile("movl %%fs:(%1), %0" : "=r"(v) : "r"(off & 0xffff) : "memory");
    return v;
}
inline void wrfs8(uint32_t off, uint8_t v) {
    asm volatile("movb %0, %%fs:(%1)" ::"qi"(v), "r"(off & 0xffff) : "memory");
}
inline void wrfs16(uint32_t off, uint16_t v) {
    asm volatile("movw %0, %%fs:(%1)" ::"ri"(v), "r"(off & 0xffff) : "memory");
}
inline void wrfs32(uint32_t off, uint32_t v) {
    asm volatile("movl %0, %%fs:(%1)" ::"ri"(v), "r"(off & 0xffff) : "memory");
}
inline uint32_t rdgs32(uint32_t off) {
    uint32_t v;
    asm volatile("movl %%gs:(%1), %0" : "=r"(v) : "r"(off & 0xffff) : "memory");
    return v;
}

// Our objects live in the one segment, so a pointer is its offset.
inline uint16_t seg_off(const volatile void* p) { return (uint16_t)(uintptr_t)p; }
inline void* seg_ptr(uint32_t off) { return (void*)(uintptr_t)(off & 0xffff); }
inline uint32_t data_end() { return (uint16_t)(uintptr_t)setup_data_end; }
inline uint32_t stack_pointer() { uint32_t v; asm volatile("movl %%esp, %0" : "=r"(v)); return v & 0xffff; }

// Whether EFLAGS.ID (bit 21) can be changed: the processor has CPUID.
inline bool has_cpuid() {
    uint32_t before, after;
    asm volatile(
        "pushfl\n\t"
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl $0x200000, %1\n\t"
        "pushl %1\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %1\n\t"
        "popfl"
        : "=&r"(before), "=&r"(after));
    return ((before ^ after) & 0x200000) != 0;
}

inline void load_idt(const rm_table_pointer* p) { asm volatile("lidtl (%0)" ::"r"(p) : "memory"); }
inline void load_gdt(const rm_table_pointer* p) { asm volatile("lgdtl (%0)" ::"r"(p) : "memory"); }

#else

uint16_t ds();
uint16_t fs();
uint16_t gs();
void set_fs(uint16_t s);
void set_gs(uint16_t s);
uint8_t rdfs8(uint32_t off);
uint16_t rdfs16(uint32_t off);
uint32_t rdfs32(uint32_t off);
void wrfs8(uint32_t off, uint8_t v);
void wrfs16(uint32_t off, uint16_t v);
void wrfs32(uint32_t off, uint32_t v);
uint32_t rdgs32(uint32_t off);
uint16_t seg_off(const volatile void* p);
void* seg_ptr(uint32_t off);
uint32_t data_end();
uint32_t stack_pointer();
bool has_cpuid();
void load_idt(const rm_table_pointer* p);
void load_gdt(const rm_table_pointer* p);

#endif

// The linear address of one of our objects.
inline uint32_t linear(const volatile void* p) { return (uint32_t)ds() * 16 + seg_off(p); }

}  // namespace varnu::setup::rm

// The assembly of the switch: never return.
extern "C" [[noreturn]] SETUP_STACK_ARGS void far_jump_to_32bit(uint32_t entry, uint32_t page_linear);
extern "C" SETUP_STACK_ARGS void call_pre_switch_callback(uint32_t far_pointer);
