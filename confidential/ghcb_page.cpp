/*
 * Prepares, tracks and retires the page shared with the hypervisor, and answers the #VC exceptions
 * raised before that page exists. ghcb_page_prepare clears the encryption bit on the page's
 * mapping, zeroes it, publishes it in ghcb_current, and under SEV-SNP registers its physical
 * address over the MSR protocol. ghcb_page_retire reverses that: it clears ghcb_current, restores
 * the encryption bit, then unmaps the page. Every function takes the address from
 * ghcb_page_address, which host tests can redirect through test_ghcb_page.
 */
#include "confidential/ghcb_page.h"

#include "confidential/decoder/attr_tables.h"
#include "confidential/ghcb_msr.h"
#include "confidential/sev_startup.h"
#include "confidential/snp_cpuid.h"
#include "extract/ident_map.h"
#include "extract/trap_frame.h"
#include "runtime/console.h"
#include "runtime/cpu_caps.h"
#include "runtime/hw.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"

namespace varnu {

alignas(4096) ghcb_page ghcb_static_page;
ghcb_page* ghcb_current;

#if !defined(VARNU_IMAGE)
uint64_t test_ghcb_page = 0;
#endif

uint64_t ghcb_page_address() {
#if !defined(VARNU_IMAGE)
    if (test_ghcb_page) return test_ghcb_page;
#endif
    return virt_to_phys(&ghcb_static_page);
}

bool ghcb_page_prepare() {
    uint64_t address = ghcb_page_address();
    // A nonzero result from the mapping change fails preparation before anything else changes, so
    // ghcb_current stays as it was.
    if (page_clear_enc_mask(address)) return false;
    auto* g = phys_ptr<ghcb_page>(address);
    // Zeroing empties both valid bitmaps and leaves usage at 0, a standard GHCB.
    memset(g, 0, sizeof *g);
    ghcb_current = g;
    decode_tables_bind();
    if (sev_msr_snapshot & SEV_SNP_ACTIVE) ghcb_msr_register_gpa(address);
    return true;
}

bool require_rdrand() {
    if (!cpu_has_cap(CAP_RDRAND))
        fatal_halt("RDRAND instruction not supported - no trusted source of randomness available\n");
    return true;
}

void ghcb_page_retire() {
    if (!ghcb_current) return;
    require_rdrand();
    // ghcb_current is cleared before the page is re-encrypted and unmapped, so nothing picks it up
    // halfway.
    ghcb_current = nullptr;
    uint64_t address = ghcb_page_address();
    if (page_set_enc_mask(address)) fatal_halt("Can't map GHCB page encrypted");
    if (page_clear_present(address)) fatal_halt("Can't unmap GHCB page");
}

// The low 12 bits are masked off. For example, base + 0x7f8 matches the page base.
bool ghcb_page_contains(uint64_t address) { return (address & ~0xfffull) == ghcb_page_address(); }

extern "C" void vc_handler_msr_only(trap_frame* frame, uint64_t exit_code) {
    const auto* ip = phys_ptr<const uint8_t>(frame->rip);
    // The two checked bytes are the faulting instruction's encoding, which is why rip later
    // advances by exactly 2.
    if (exit_code != SVM_EXIT_CPUID || ip[0] != 0x0f || ip[1] != 0xa2)
        ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ);

    cpuid_query q = {(uint32_t)frame->rax, (uint32_t)frame->rcx, 0, 0, 0, 0};
    int r = snp_cpuid_from_table(snp_cpuid_msr_fallback, nullptr, &q);
    // A -95 from the table lookup sends the query to the hypervisor over the MSR protocol instead.
    if (r == -95) r = ghcb_msr_cpuid(&q);
    if (r) ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ);

    frame->rax = q.eax;
    frame->rbx = q.ebx;
    frame->rcx = q.ecx;
    frame->rdx = q.edx;
    // Answers that would let the guest go on without the SEV it runs under.
    if ((q.leaf == 0x80000000 && q.eax < 0x8000001f) || (q.leaf == 0x8000001f && !(q.eax & (1u << 1))))
        ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ);
    frame->rip += 2;
}

}  // namespace varnu
