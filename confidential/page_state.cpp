/*
 * Performs SEV-SNP page-state changes and page validation. Converting a page to the guest first
 * asks the hypervisor to make it private over the GHCB MSR protocol, then validates it. Converting
 * to the host runs in reverse order: rescind validation, then make it shared. Validation uses
 * PVALIDATE when guest_vmpl is 0 and otherwise an SVSM call whose request list sits in the calling
 * area. Any failed response ends the guest through ghcb_msr_terminate.
 */
#include "confidential/page_state.h"

#include "confidential/ghcb_msr.h"
#include "confidential/sev_startup.h"
#include "runtime/hw.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"

namespace varnu {

namespace {

constexpr uint64_t PSC_FRAME_MASK = 0x000ffffffffff000ull;
constexpr uint64_t RFLAGS_IF = 1ull << 9;
constexpr uint32_t SVSM_LIST_OFFSET = 8;

// One page's state change; the GHCB MSR keeps what it held before, so a
// GHCB address that a #VC handler wrote there survives.
void page_state_change(uint64_t page, uint64_t operation) {
    uint64_t saved = hw::rdmsr(MSR_GHCB);
    // The request packs frame bits 12 to 51, the operation at bit 52 and the request code. For
    // example, page 0x12345678 sends frame 0x12345000. A response is accepted only with the right
    // code and a zero upper half.
    uint64_t response = ghcb_msr_exchange((page & PSC_FRAME_MASK) | operation << 52 | GHCB_MSR_PSC_REQ);
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_PSC_RESP || (response >> 32) != 0)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, BOOT_TERM_PSC);
    hw::wrmsr(MSR_GHCB, saved);
}

void validate_through_svsm(uint64_t paddr, int validate, uint64_t calling_area, uint64_t calling_area_pa) {
    svsm_request_block block;
    memset(&block, 0, sizeof block);
    block.calling_area = calling_area;

    uint64_t flags = hw::read_flags();
    // Interrupts stay off while the calling area holds the request, and are turned back on only if
    // IF was set before.
    hw::cli();
    // The request list: one entry, none processed yet.
    auto* list = phys_ptr<uint8_t>(calling_area + SVSM_LIST_OFFSET);
    *reinterpret_cast<uint32_t*>(list) = 1;
    *reinterpret_cast<uint64_t*>(list + 8) = (paddr & ~0xfffull) | (validate ? 1ull << 2 : 0);
    block.in_rax = SVSM_CORE_PVALIDATE;
    block.in_rcx = calling_area_pa + SVSM_LIST_OFFSET;
    int r;
    do {
        r = svsm_call_via_msr(&block);
    } while (r == -11);
    if (r) ghcb_msr_terminate(SEV_TERM_SET_BOOT, BOOT_TERM_PVALIDATE);
    if (flags & RFLAGS_IF) hw::sti();
}

}  // namespace

void snp_page_validate(uint64_t vaddr, uint64_t paddr, int validate, uint64_t calling_area, uint64_t calling_area_pa) {
    if (guest_vmpl == 0) {
        bool unchanged;
        uint64_t rax = hw::pvalidate(vaddr, 0, validate ? 1 : 0, &unchanged);
        // An unchanged result also ends the guest, as does a nonzero rax.
        if (rax != 0 || unchanged) ghcb_msr_terminate(SEV_TERM_SET_BOOT, BOOT_TERM_PVALIDATE);
    } else {
        validate_through_svsm(paddr, validate, calling_area, calling_area_pa);
    }
    // When note_touch_rule found no no-touch bit, a validated page is read at its first and last
    // byte.
    if (validate && validate_needs_touch) {
        const volatile uint8_t* p = phys_ptr<const volatile uint8_t>(vaddr);
        (void)p[0];
        (void)p[0xfff];
    }
}

void snp_convert_to_guest_page(uint64_t page) {
    if (!(sev_msr_snapshot & SEV_SNP_ACTIVE)) return;
    // The hypervisor makes the page private before the guest validates it.
    page_state_change(page, SNP_PAGE_STATE_PRIVATE);
    snp_page_validate(page, page, 1, svsm_area_phys, svsm_area_phys);
}

void snp_convert_to_host_page(uint64_t page) {
    if (!(sev_msr_snapshot & SEV_SNP_ACTIVE)) return;
    // Validation is rescinded before the page is handed back as shared.
    snp_page_validate(page, page, 0, svsm_area_phys, svsm_area_phys);
    page_state_change(page, SNP_PAGE_STATE_SHARED);
}

void snp_convert_range_to_guest(uint64_t start, uint64_t end) {
    if (start >= end) return;
    uint64_t area = svsm_area_phys;
    // The last page of the address space ends the walk instead of letting
    // the address wrap round to 0.
    for (uint64_t a = start; a < end; a += 0x1000) {
        page_state_change(a, SNP_PAGE_STATE_PRIVATE);
        snp_page_validate(a, a, 1, area, area);
        if (a > ~0ull - 0x1000) break;
    }
}

}  // namespace varnu
