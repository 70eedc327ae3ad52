// The paging-depth switch. The kernel is entered with 5-level paging when
// the processor has it and the command line does not say "no5lvl", else with
// 4-level paging. The depth (CR4.LA57) can change only while paging is off,
// which needs 32-bit code and a top-level table below 4 GiB; so the switch
// runs paging_switch_code from a copy in a borrowed 8 KiB area of low
// memory. The UEFI front end copies the same code for its own switch.
//
// The offsets below are shared with the assembly, which checks them while it
// assembles.
#pragma once

// Layout of paging_switch_code, from its first byte.
#define PAGING_SWITCH_RETURN 0x1d    // return sequence; the far jump's target in the image
#define PAGING_SWITCH_PART32 0x2f    // 32-bit part, entered by a far return
#define PAGING_SWITCH_FAR_JUMP 0x5f  // far jump back to 64-bit mode: opcode, 4-byte target, selector
#define PAGING_SWITCH_TARGET 0x60    // the far jump's 4-byte target
#define PAGING_SWITCH_PATCH 0x66     // 16-bit word: where the target lies in the code
#define PAGING_SWITCH_SIZE 0xa0      // the whole block, zero-filled after the patch word

// Selectors the code uses; the descriptor table in force must have them.
#define PAGING_SWITCH_CS32 0x08
#define PAGING_SWITCH_CS64 0x10

#if !defined(__ASSEMBLER__)
#include "runtime/types.h"

namespace varnu {

struct loader_info_page;

// Size of the low-memory area: page 0 takes the new top-level table, page 1
// the copy of the code.
constexpr uint64_t paging_switch_area_size = 0x2000;

// The code block, read-only and never run in place: a copy runs, after the
// copy's address has been added to the 32-bit word at the patch offset.
// Entered by a near call in 64-bit mode with the new top-level table (below
// 4 GiB) as its argument; keeps rbx, rbp, r12-r15 and the stack pointer.
extern "C" const uint8_t paging_switch_code[PAGING_SWITCH_SIZE];

// Null, flat 32-bit code (0x08), flat 64-bit code (0x10), then 8 zero
// bytes; the UEFI side loads the first three with limit 0x17.
extern const uint64_t paging_switch_gdt[4];

// Physical address of the low area the last switch borrowed.
extern uint64_t paging_switch_area;
// The area's own bytes while the switch uses it. Initialised data, like
// everything written before the image moves: it must lie in the loaded file.
extern uint8_t paging_switch_save[paging_switch_area_size];
// Scratch page for sanitising the boot parameter page, here (before the
// move: initialised data too) and in the extraction driver; each use clears
// it first.
extern uint8_t sanitise_scratch_page[4096];

// Called by the 64-bit entry before the image moves itself, with interrupts
// off, on an identity map of the low area, the image and final_table, and
// with the image's descriptor table loaded. Sanitises the page when it is
// marked stale, makes it the active page, sets the paging-depth words when
// 5-level paging is wanted and, when the depth in force differs, switches
// it; final_table (a 4 KiB page) then holds the live top-level table.
extern "C" void switch_paging_depth(loader_info_page* page, uint64_t final_table);

// The top of low memory the area must stay below: 0x9f000 under UEFI
// firmware, else the base memory and the extended BIOS data area that the
// BIOS data area reports.
uint64_t paging_switch_low_limit(const loader_info_page* page);
// The area: the top 8 KiB of the highest usable e820 entry below the limit,
// or just below the limit when no entry has room.
uint64_t paging_switch_choose_area(const loader_info_page* page, uint64_t limit);

}  // namespace varnu
#endif
