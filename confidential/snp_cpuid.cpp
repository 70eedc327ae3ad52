/*
 * Answers CPUID queries from the image's own copy of the SEV-SNP CPUID table. snp_cpuid_install
 * copies a page into snp_cpuid_local and records the highest standard, hypervisor and extended
 * leaves from the rows for leaves 0, 0x40000000 and 0x80000000. snp_cpuid_from_table then looks
 * each query up in that copy and passes the result through fix_up, which patches values that
 * depend on the running guest, some of them taken from the caller's hypervisor callback. The
 * install has to come first: while count is 0 every lookup returns -95.
 */
#include "confidential/snp_cpuid.h"

#include "runtime/hw.h"
#include "runtime/strlib.h"

namespace varnu {

// Installed by the start-up before the image moves itself.
VARNU_INIT_DATA snp_cpuid_page snp_cpuid_local = {};
VARNU_INIT_DATA uint32_t snp_top_leaf_std = 0;
VARNU_INIT_DATA uint32_t snp_top_leaf_hyp = 0;
VARNU_INIT_DATA uint32_t snp_top_leaf_ext = 0;

namespace {

constexpr uint64_t CR4_OSXSAVE = 1ull << 18;
constexpr uint64_t CR4_PKE = 1ull << 22;
constexpr uint32_t MSR_IA32_XSS = 0xda0;
constexpr uint32_t XSAVE_LEGACY_AND_HEADER = 0x240;

// The copy's count is checked when it is installed; the bound keeps a
// lookup inside the copy all the same.
uint32_t row_count() {
    uint32_t n = snp_cpuid_local.count;
    return n < SNP_CPUID_MAX_ROWS ? n : SNP_CPUID_MAX_ROWS;
}

// Returns the first row whose leaf matches, comparing subleaves only for leaves that have them;
// for leaf 0xd subleaves 0 and 1 only the row for XCR0 1 or 3 with XSS 0 is taken. nullptr when
// nothing matches.
const snp_cpuid_row* find_row(const cpuid_query* q) {
    bool by_subleaf = cpuid_leaf_has_subleaves(q->leaf);
    for (uint32_t i = 0; i < row_count(); i++) {
        const snp_cpuid_row* r = &snp_cpuid_local.rows[i];
        if (r->leaf != q->leaf) continue;
        if (by_subleaf && r->subleaf != q->subleaf) continue;
        // Rows for other XSAVE configurations than the base one.
        if (q->leaf == 0xd && (q->subleaf == 0 || q->subleaf == 1) &&
            ((r->xcr0_in & ~2ull) != 1 || r->xss_in != 0))
            continue;
        return r;
    }
    return nullptr;
}

// The XSAVE area's size for the features the guest has enabled; 0 when the
// table cannot tell.
uint32_t xsave_size(const cpuid_query* q) {
    uint64_t enabled = (hw::read_cr4() & CR4_OSXSAVE) ? hw::xgetbv(0) : 1;
    bool compacted = false;
    // Subleaf 1 sizes the compacted form, which includes the supervisor states of IA32_XSS only
    // when the table's EAX shows XSAVES; with neither XSAVES nor XSAVEC there is no compacted
    // form, so 0.
    if (q->subleaf == 1) {
        if (q->eax & (1u << 3)) {  // XSAVES
            enabled |= hw::rdmsr(MSR_IA32_XSS);
            compacted = true;
        } else if (q->eax & (1u << 1)) {  // XSAVEC
            compacted = true;
        } else {
            return 0;
        }
    }
    // Standard form: the size is the largest end (offset EBX plus size EAX) of any enabled
    // component, never below 0x240; compacted form adds each size. Components at 0x240 size 0x100
    // and at 0x340 size 0x40 give 0x380 either way.
    uint32_t size = XSAVE_LEGACY_AND_HEADER;
    uint64_t seen = 0;
    for (uint32_t i = 0; i < row_count(); i++) {
        const snp_cpuid_row* r = &snp_cpuid_local.rows[i];
        if (r->leaf != 0xd || r->subleaf < 2 || r->subleaf > 63) continue;
        uint64_t bit = 1ull << r->subleaf;
        if (!(enabled & bit) || (seen & bit)) continue;
        seen |= bit;
        if (compacted) {
            size += r->eax;
        } else {
            uint32_t end = r->ebx + r->eax;
            if (end > size) size = end;
        }
    }
    // Bits 0 and 1 lie in the legacy area and have no row; every other enabled bit must have been
    // found, or 0 reports an unknown size.
    if ((enabled & ~3ull) != seen) return 0;
    return size;
}

// Overwrites table values the launch cannot know: hypervisor-supplied EBX[31:24] and EDX bit 9 for
// leaf 1, CR4 mirrors for leaves 1 and 7, EDX of subleaf 0 for leaf 0xb, and the computed XSAVE
// size in EBX for leaf 0xd. Returns -22 only for an unknown size.
int fix_up(snp_cpuid_hv_fn hv, void* context, cpuid_query* q) {
    cpuid_query h = {q->leaf, q->subleaf, 0, 0, 0, 0};
    switch (q->leaf) {
    case 1:
        hv(context, &h);
        q->ebx = (q->ebx & 0x00ffffffu) | (h.ebx & 0xff000000u);
        q->edx = (q->edx & ~(1u << 9)) | (h.edx & (1u << 9));
        if (hw::read_cr4() & CR4_OSXSAVE) q->ecx |= 1u << 27;
        break;
    case 7:
        q->ecx = (q->ecx & ~(1u << 4)) | ((hw::read_cr4() & CR4_PKE) ? 1u << 4 : 0);
        break;
    case 0xb:
        h.subleaf = 0;
        hv(context, &h);
        q->edx = h.edx;
        break;
    case 0xd: {
        if (q->subleaf > 1) break;
        uint32_t size = xsave_size(q);
        if (!size) return -22;
        q->ebx = size;
        break;
    }
    case 0x8000001e:
        hv(context, &h);
        q->eax = h.eax;
        q->ebx = (q->ebx & ~0xffu) | (h.ebx & 0xff);
        q->ecx = (q->ecx & ~0xffu) | (h.ecx & 0xff);
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace

// Without a row the registers read 0. A leaf up to the standard top still goes through fix_up, so
// leaf 7 with top 0x10 and no row gets only its PKE bit. Hypervisor and extended leaves within
// their tops are fixed up only for 0x8000001e.
int snp_cpuid_from_table(snp_cpuid_hv_fn hv, void* context, cpuid_query* q) {
    if (snp_cpuid_local.count == 0) return -95;
    if (const snp_cpuid_row* r = find_row(q)) {
        q->eax = r->eax;
        q->ebx = r->ebx;
        q->ecx = r->ecx;
        q->edx = r->edx;
        return fix_up(hv, context, q);
    }
    q->eax = q->ebx = q->ecx = q->edx = 0;
    uint32_t leaf = q->leaf;
    if (leaf <= snp_top_leaf_std) return fix_up(hv, context, q);
    if (leaf <= 0x3fffffff) return 0;
    if (leaf <= snp_top_leaf_hyp || (leaf >= 0x80000000 && leaf <= snp_top_leaf_ext)) {
        if (leaf == 0x8000001e) return fix_up(hv, context, q);
    }
    return 0;
}

void snp_cpuid_msr_fallback(void*, cpuid_query* q) {
    if (ghcb_msr_cpuid(q)) ghcb_msr_terminate(SEV_TERM_SET_BOOT, BOOT_TERM_CPUID_HV);
}

snp_cpuid_page* snp_cpuid_copy_addr() { return &snp_cpuid_local; }

// The whole fixed-size page is copied; the scan reads only the first count rows, capped at 64, and
// a later row for the same leaf overwrites an earlier top.
void snp_cpuid_install(const snp_cpuid_page* page) {
    memcpy(&snp_cpuid_local, page, sizeof snp_cpuid_local);
    for (uint32_t i = 0; i < row_count(); i++) {
        const snp_cpuid_row* r = &snp_cpuid_local.rows[i];
        if (r->leaf == 0) snp_top_leaf_std = r->eax;
        else if (r->leaf == 0x40000000) snp_top_leaf_hyp = r->eax;
        else if (r->leaf == 0x80000000) snp_top_leaf_ext = r->eax;
    }
}

}  // namespace varnu
