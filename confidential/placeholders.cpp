#include "confidential/placeholders.h"

#include "runtime/hw.h"

namespace varnu {

VARNU_INIT_DATA uint64_t cc_encrypt_mask = 0;
VARNU_INIT_DATA uint64_t sev_msr_snapshot = 0;

#if !defined(VARNU_IMAGE)
uint64_t test_ghcb_page = 0;
#endif

uint64_t sev_before_cr3_switch(uint64_t top) { return top; }

void snp_feature_gate() {}

bool ghcb_page_contains(uint64_t address) {
#if defined(VARNU_IMAGE)
    (void)address;
    return false;
#else
    return test_ghcb_page != 0 && (address & ~uint64_t(0xfff)) == test_ghcb_page;
#endif
}

void ghcb_page_retire() {}

extern "C" void sev_startup(loader_info_page*) {}

void tdx_detect_and_hook_io() {}

bool unaccepted_table_find() { return false; }
void accept_unaccepted_span(uint64_t, uint64_t) {}

void snp_convert_to_guest_page(uint64_t) {}
void snp_convert_to_host_page(uint64_t) {}

// Without SEV-ES the processor never raises #VC; should one arrive all the
// same, nothing can emulate the instruction, so the processor stops here.
void vc_handler_msr_only(trap_frame*, uint64_t) {
    for (;;) hw::halt();
}
void vc_handler_with_ghcb(trap_frame*, uint64_t) {
    for (;;) hw::halt();
}

}  // namespace varnu
