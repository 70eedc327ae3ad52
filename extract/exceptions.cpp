#include "extract/exceptions.h"

#include "confidential/guest_support.h"
#include "extract/ident_map.h"
#include "extract/image_marks.h"
#include "runtime/console.h"

namespace varnu {

// The 64-bit entry fills the table before the image moves itself, and the
// move carries it: initialised data, all zero in the file.
alignas(16) VARNU_INIT_DATA idt_gate early_idt[EARLY_IDT_GATES] = {};
VARNU_INIT_DATA hw::table_pointer early_idt_descriptor = {sizeof(early_idt) - 1, 0};
int32_t early_nmi_count;

namespace {

constexpr uint64_t SIZE_2M = 1ull << 21;

// Page-fault error-code bits that no mapping can cure: a protection
// violation on a present page (0), an access from user mode (2) and a
// reserved bit set in an entry (3).
constexpr uint64_t PF_UNEXPECTED_BITS = 0xd;
constexpr uint64_t SEV_STATUS_ES = 1ull << 1;

void set_gate(int vector, void (*stub)()) {
    uint64_t handler = (uint64_t)(uintptr_t)stub;
    idt_gate gate = {};
    gate.offset_low = (uint16_t)handler;
    gate.selector = EARLY_CODE_SELECTOR;
    gate.ist = 0;  // the handler runs on the interrupted stack
    gate.type_attr = EARLY_GATE_TYPE;
    gate.offset_mid = (uint16_t)(handler >> 16);
    gate.offset_high = (uint32_t)(handler >> 32);
    early_idt[vector] = gate;
}

// The table's address changes when the image moves, so the base is written
// before every load.
void load_early_idt() {
    early_idt_descriptor.base = (uint64_t)(uintptr_t)early_idt;
    hw::load_idt(early_idt_descriptor);
}

}  // namespace

void idt_setup_before_move() {
    // The first-stage #VC handler needs neither the GHCB nor the identity
    // map; nothing else is served before the move.
    set_gate(VECTOR_VC, vc_entry_stub_first);
    load_early_idt();
}

void idt_setup_after_move() {
    set_gate(VECTOR_PAGE_FAULT, pf_entry_stub);
    set_gate(VECTOR_NMI, nmi_entry_stub);
    // Without SEV-ES the gate stays present but leads nowhere, so vector 29
    // no longer reaches the first-stage stub.
    set_gate(VECTOR_VC, (sev_msr_snapshot & SEV_STATUS_ES) ? vc_entry_stub_second : nullptr);
    load_early_idt();
}

void drop_boot_idt() {
    ghcb_page_retire();
    early_idt_descriptor.limit = 0;
    early_idt_descriptor.base = 0;
    hw::load_idt(early_idt_descriptor);
}

void handle_early_page_fault(trap_frame* frame, uint64_t error_code) {
    uint64_t fault = hw::read_cr2();
    bool on_ghcb = ghcb_page_contains(fault);
    uint64_t address = fault & ~(SIZE_2M - 1);

    if (error_code & PF_UNEXPECTED_BITS)
        report_fault_and_stop("Unexpected page-fault:", error_code, address, frame->rip);
    if (on_ghcb) report_fault_and_stop("Page-fault on GHCB page:", error_code, address, frame->rip);
    // Only the live boot map can be extended: before CR3 names it (or before
    // it exists) a mapping added here would not be seen and the access would
    // fault again for ever, and the tables in use are not ours to change. A
    // region that no entry can hold as a physical address cannot be mapped
    // either.
    if (!boot_map_in_use() || (address & ~pte_addr_bits))
        report_fault_and_stop("Unexpected page-fault:", error_code, address, frame->rip);

    if (kernel_ident_mapping_init(&boot_map_context, ident_map_top, address, address + SIZE_2M))
        fatal_halt("Error: kernel_ident_mapping_init() failed\n");
}

void count_spurious_nmi(trap_frame*, uint64_t) { early_nmi_count += 1; }

void report_spurious_nmis() {
    if (!early_nmi_count || !screen_rows || !screen_cols) return;
    screen_write_string("Spurious early NMIs ignored: ");
    screen_write_number((uint64_t)(int64_t)early_nmi_count, 10, 1);
    screen_write_string("\n");
}

void report_fault_and_stop(const char* message, uint64_t error_code, uint64_t address, uint64_t rip) {
    console_print(message);
    console_print("\nError Code: ");
    console_print_hex(error_code);
    console_print("\nCR2: 0x");
    console_print_hex(address);
    console_print("\nRIP relative to _head: 0x");
    console_print_hex(rip - head_address());
    console_print("\n");
    fatal_halt("Stopping.\n");
}

}  // namespace varnu
