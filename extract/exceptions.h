// Early exception handling of the boot-protocol path: the one 32-gate
// interrupt table of the 64-bit stage, the routines that fill, refill and
// empty it, the page-fault and NMI handlers and the fault report. The entry
// stubs (idt_stubs.S) save the registers into a trap_frame and call the
// handlers; the #VC handlers belong to the confidential-computing support.
#pragma once
#include "extract/trap_frame.h"
#include "runtime/hw.h"
#include "runtime/types.h"

namespace varnu {

// One x86-64 interrupt-descriptor-table gate.
struct idt_gate {
    uint16_t offset_low;   // handler bits 0-15
    uint16_t selector;
    uint8_t ist;           // interrupt stack table index in bits 0-2
    uint8_t type_attr;
    uint16_t offset_mid;   // handler bits 16-31
    uint32_t offset_high;  // handler bits 32-63
    uint32_t reserved;
};
static_assert(sizeof(idt_gate) == 16);
static_assert(__builtin_offsetof(idt_gate, selector) == 2);
static_assert(__builtin_offsetof(idt_gate, ist) == 4);
static_assert(__builtin_offsetof(idt_gate, type_attr) == 5);
static_assert(__builtin_offsetof(idt_gate, offset_mid) == 6);
static_assert(__builtin_offsetof(idt_gate, offset_high) == 8);
static_assert(__builtin_offsetof(idt_gate, reserved) == 12);

constexpr int EARLY_IDT_GATES = 32;
constexpr uint16_t EARLY_CODE_SELECTOR = 0x10;   // 64-bit code segment of the image's GDT
constexpr uint8_t EARLY_GATE_TYPE = 0x8f;        // present, DPL 0, 64-bit trap gate
constexpr int VECTOR_NMI = 2;
constexpr int VECTOR_PAGE_FAULT = 14;
constexpr int VECTOR_VC = 29;

extern idt_gate early_idt[EARLY_IDT_GATES];
extern hw::table_pointer early_idt_descriptor;
// NMIs taken since the continuation cleared the zero-initialised data.
extern int32_t early_nmi_count;

extern "C" {
// Before the move: only the first-stage #VC gate.
void idt_setup_before_move();
// After the move, before the identity map is built: page fault, NMI and,
// under SEV-ES, the second-stage #VC gate.
void idt_setup_after_move();

// Entry stubs: entered by the processor through a gate, never called.
void pf_entry_stub();
void nmi_entry_stub();
void vc_entry_stub_first();
void vc_entry_stub_second();

// Handlers, called by the stubs with the frame and its error-code field.
void handle_early_page_fault(trap_frame* frame, uint64_t error_code);
void count_spurious_nmi(trap_frame* frame, uint64_t error_code);
}

// Retires the GHCB page and loads an empty interrupt table: the kernel is
// entered without one. Afterwards no page fault is served, so nothing may
// touch memory the boot map does not cover yet.
void drop_boot_idt();

// Prints "Spurious early NMIs ignored: <count>" when NMIs arrived and the
// console has a size. The screen need not be mapped yet, so this must run
// while the page-fault handler is still in place: before drop_boot_idt.
void report_spurious_nmis();

// Prints the fault report (message, error code, address, rip relative to
// `_head`) and stops for good.
[[noreturn]] void report_fault_and_stop(const char* message, uint64_t error_code, uint64_t address, uint64_t rip);

}  // namespace varnu
