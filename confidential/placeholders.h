// Stand-ins for the confidential-computing guest support (SEV, SEV-ES,
// SEV-SNP, TDX, unaccepted memory) until it is built. They behave as a
// machine without memory encryption, without a GHCB page and without TDX or
// unaccepted memory, so the callers take their plain paths. The real code
// replaces this file's functions one for one; callers do not change.
#pragma once
#include "runtime/types.h"

namespace varnu {

struct trap_frame;

extern "C" {
// The encryption bit of page-table entries; 0 without memory encryption.
// Written before the image moves itself, so it is initialised data.
extern uint64_t cc_encrypt_mask;
// The SEV status word (bit 0 SEV, 1 SEV-ES, 2 SEV-SNP); 0 at load. The
// 32-bit entry writes it before the move, so it is initialised data too.
extern uint64_t sev_msr_snapshot;
}

// Called with the new top-level table just before CR3 moves to it; may map
// more through map_boot_range_2m. Returns the table.
uint64_t sev_before_cr3_switch(uint64_t top);
// Called once the boot identity map is live; returns when every SEV-SNP
// feature in force is supported.
void snp_feature_gate();
// Whether an address lies in the GHCB page.
bool ghcb_page_contains(uint64_t address);
// Ends the GHCB page's use before the kernel is entered.
void ghcb_page_retire();
// Page-state changes around a change of a page's encryption bit.
void snp_convert_to_guest_page(uint64_t page);
void snp_convert_to_host_page(uint64_t page);

struct loader_info_page;
// SEV start-up of the 64-bit entry (and of the UEFI path before the jump):
// finds the SEV status and the encryption mask. Nothing to do without SEV.
extern "C" void sev_startup(loader_info_page* page);
// Routes port I/O through the hypervisor in a TDX guest; without TDX the
// native port slots stay.
void tdx_detect_and_hook_io();
// Whether the firmware handed over a table of memory not yet accepted.
bool unaccepted_table_find();
// Accepts what the table still marks unaccepted in [start, start + size).
void accept_unaccepted_span(uint64_t start, uint64_t size);

// The two #VC handlers, entered through the early interrupt table's stubs.
extern "C" void vc_handler_msr_only(trap_frame* frame, uint64_t exit_code);
extern "C" void vc_handler_with_ghcb(trap_frame* frame, uint64_t exit_code);

#if !defined(VARNU_IMAGE)
// Host tests may pretend that a GHCB page exists at this address (0: none).
extern uint64_t test_ghcb_page;
#endif

}  // namespace varnu
