#include "confidential/ghcb_msr.h"

#include "runtime/hw.h"
#include "runtime/phys.h"

namespace varnu {

// Agreed by the start-up before the image moves itself.
VARNU_INIT_DATA uint16_t ghcb_protocol_level = 0;

namespace {
// Leaves 4..0x24 whose answer depends on ECX: 4, 7, 0xb, 0xd, 0xf, 0x10,
// 0x12, 0x14, 0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x24.
constexpr uint64_t subleaf_leaves_mask = 0x10e195a890ull;

void svsm_load(const svsm_request_block* b, hw::svsm_regs* r) {
    r->rax = b->in_rax;
    r->rcx = b->in_rcx;
    r->rdx = b->in_rdx;
    r->r8 = b->in_r8;
    r->r9 = b->in_r9;
}
void svsm_store(svsm_request_block* b, const hw::svsm_regs* r) {
    b->out_rax = r->rax;
    b->out_rcx = r->rcx;
    b->out_rdx = r->rdx;
    b->out_r8 = r->r8;
    b->out_r9 = r->r9;
}
}  // namespace

bool cpuid_leaf_has_subleaves(uint32_t leaf) {
    if (leaf == 0x8000001d) return true;
    return leaf >= 4 && leaf <= 0x24 && (subleaf_leaves_mask >> leaf & 1);
}

uint64_t ghcb_msr_exchange(uint64_t request) {
    hw::wrmsr(MSR_GHCB, request);
    hw::vmgexit();
    return hw::rdmsr(MSR_GHCB);
}

int ghcb_msr_cpuid(cpuid_query* q) {
    // The protocol carries no subleaf.
    if (q->subleaf != 0 && cpuid_leaf_has_subleaves(q->leaf)) return -22;
    uint32_t* out[4] = {&q->eax, &q->ebx, &q->ecx, &q->edx};
    for (uint64_t reg = 0; reg < 4; reg++) {
        uint64_t response = ghcb_msr_exchange((uint64_t)q->leaf << 32 | reg << 30 | GHCB_MSR_CPUID_REQ);
        if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_CPUID_RESP) return -5;
        *out[reg] = (uint32_t)(response >> 32);
    }
    return 0;
}

void ghcb_msr_terminate(unsigned reason_set, unsigned reason_code) {
    hw::wrmsr(MSR_GHCB, GHCB_MSR_TERM_REQ | (uint64_t)(reason_set & 0xf) << 12 | (uint64_t)(reason_code & 0xff) << 16);
    hw::vmgexit();
    for (;;) hw::halt();
}

uint64_t ghcb_msr_hv_features() {
    if (ghcb_protocol_level < 2) return 0;
    uint64_t response = ghcb_msr_exchange(GHCB_MSR_HV_FT_REQ);
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_HV_FT_RESP) return 0;
    return response >> 12;
}

bool ghcb_version_negotiate() {
    uint64_t response = ghcb_msr_exchange(GHCB_MSR_SEV_INFO_REQ);
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_SEV_INFO_RESP) return false;
    uint16_t highest = (uint16_t)(response >> 48);
    uint16_t lowest = (uint16_t)(response >> 32);
    if (highest == 0 || lowest > 2) return false;
    ghcb_protocol_level = highest < 2 ? highest : 2;
    return true;
}

void ghcb_msr_register_gpa(uint64_t address) {
    uint64_t frame = address & ~(uint64_t)GHCB_MSR_CODE_MASK;
    uint64_t response = ghcb_msr_exchange(frame | GHCB_MSR_REG_GPA_REQ);
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_REG_GPA_RESP ||
        (response & ~(uint64_t)GHCB_MSR_CODE_MASK) != frame)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, BOOT_TERM_GHCB_REGISTER);
}

int svsm_result_to_errno(const svsm_request_block* b) {
    if (b->out_rax == 0) return 0;
    if (b->out_rax == SVSM_ERR_INCOMPLETE || b->out_rax == SVSM_ERR_BUSY) return -11;
    return -22;
}

namespace {
// The call itself: the pending byte set to 1 so that the SVSM takes the
// call, VMGEXIT, then the byte exchanged in one locked exchange (the SVSM
// writes it too) for `swap_in`. Returns the byte as the SVSM left it.
uint8_t svsm_enter(svsm_request_block* b, uint8_t swap_in) {
    hw::svsm_regs r;
    svsm_load(b, &r);
    auto* area = phys_ptr<svsm_calling_area>(b->calling_area);
    __atomic_store_n(&area->call_pending, (uint8_t)1, __ATOMIC_RELAXED);
    hw::svsm_vmgexit(&r);
    uint8_t pending = __atomic_exchange_n(&area->call_pending, swap_in, __ATOMIC_SEQ_CST);
    svsm_store(b, &r);
    return pending;
}
}  // namespace

int svsm_call_via_msr(svsm_request_block* b) {
    uint64_t saved = hw::rdmsr(MSR_GHCB);
    hw::wrmsr(MSR_GHCB, GHCB_MSR_VMPL_REQ);  // target VMPL 0 in bits 39:32
    uint8_t pending = svsm_enter(b, 0);
    uint64_t response = hw::rdmsr(MSR_GHCB);
    hw::wrmsr(MSR_GHCB, saved);
    // Still pending: the SVSM never took the call, whatever the registers say.
    if (pending != 0) return -22;
    if ((response & GHCB_MSR_CODE_MASK) != GHCB_MSR_VMPL_RESP || (response >> 32) != 0) return -22;
    return svsm_result_to_errno(b);
}

int svsm_call_raw(svsm_request_block* b, uint8_t* pending_swap) {
    *pending_swap = svsm_enter(b, *pending_swap);
    return svsm_result_to_errno(b);
}

}  // namespace varnu
