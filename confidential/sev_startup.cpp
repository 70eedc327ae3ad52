/*
 * Detects SEV at start-up and sets the state the rest of the image reads: encryption mask, status
 * snapshot, touch rule, VMPL and SVSM calling area. sev_startup checks CPUID and adopts a CC blob
 * found through the loader page, whose CPUID table then answers later queries. It then reads the
 * status MSR, negotiates the GHCB protocol and, under SEV-SNP, checks hypervisor features before
 * setting cc_encrypt_mask. sev_before_cr3_switch maps the blob and its table into the new page
 * tables and runs the encryption-bit self test. snp_feature_gate ends the guest over a GHCB when
 * the status holds unsupported bits.
 */
#include "confidential/sev_startup.h"

#include "confidential/ghcb_msr.h"
#include "confidential/ghcb_page.h"
#include "confidential/snp_cpuid.h"
#include "runtime/firmware_records.h"
#include "extract/ident_map.h"
#include "runtime/boot_page.h"
#include "runtime/console.h"
#include "runtime/firmware_facts.h"
#include "runtime/hw.h"
#include "runtime/loader_info_page.h"
#include "runtime/phys.h"

namespace varnu {

// Written before the image moves itself: initialised data.
VARNU_INIT_DATA uint64_t cc_encrypt_mask = 0;
VARNU_INIT_DATA uint64_t sev_msr_snapshot = 0;
// A random value is written here through the old tables and read back through the new ones.
VARNU_INIT_DATA uint64_t cbit_probe_word = 0;
VARNU_INIT_DATA uint8_t validate_needs_touch = 0;
// A value of 0 means PVALIDATE is used directly. Any nonzero value routes snp_page_validate
// through the SVSM.
VARNU_INIT_DATA uint8_t guest_vmpl = 0;
VARNU_INIT_DATA uint64_t svsm_area_phys = 0;
// Only set by memory acceptance, after the move.
uint8_t snp_known_active;

namespace {

constexpr uint32_t CPUID_8000001F_SEV = 1u << 1;
constexpr uint32_t CPUID_8000001F_SVSM = 1u << 28;
constexpr uint32_t CPUID_8000001F_NO_TOUCH = 1u << 31;
constexpr uint64_t CR4_PGE = 1ull << 7;
constexpr uint32_t NODE_CC_BLOB = 7;

// CPUID's word on SEV: leaf 0x8000001f exists and has the SEV bit.
bool cpuid_reports_sev(hw::cpuid_regs* leaf_1f) {
    if (hw::cpuid(0x80000000).eax < 0x8000001f) return false;
    *leaf_1f = hw::cpuid(0x8000001f);
    return leaf_1f->eax & CPUID_8000001F_SEV;
}

void note_touch_rule(const hw::cpuid_regs& leaf_1f) {
    // The no-touch bit set in ebx means validated pages need not be read afterwards.
    validate_needs_touch = (leaf_1f.ebx & CPUID_8000001F_NO_TOUCH) ? 0 : 1;
}

// The CC blob's address: a firmware configuration table, else the first
// boot-data node of its kind; 0 when there is none.
uint64_t find_cc_blob(const loader_info_page* page) {
    uint64_t array;
    uint32_t count;
    if (handoff_config_tables(page, &array, &count) == 0) {
        uint64_t table = handoff_table_for_guid(page, array, count, cc_blob_guid);
        if (table) return table;
    }
    uint64_t node = page->hdr.boot_data_head;
    // The walk is bounded by boot_data_walk_limit, so a list that loops still ends.
    for (unsigned seen = 0; node && seen < boot_data_walk_limit; seen++) {
        const auto* n = phys_ptr<const boot_data_node>(node);
        if (n->node_kind == NODE_CC_BLOB) {
            // A node too short for an address names no blob.
            if (n->payload_len < sizeof(uint32_t)) return 0;
            // The payload follows the node header directly, and only a 32-bit address is read from
            // it.
            return *phys_ptr<const uint32_t>(node + sizeof(boot_data_node));
        }
        node = n->next_node;
    }
    return 0;
}

// Installs the blob's CPUID table and, below VMPL 0, takes the SVSM's
// calling area from the secrets page.
void adopt_cc_blob(const cc_blob_record* blob) {
    if (blob->magic != CC_BLOB_MAGIC) ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);
    // The CPUID table must have an address and at least one page of length.
    if (!blob->cpuid_phys || blob->cpuid_len < 0x1000) ghcb_msr_terminate(SEV_TERM_SET_BOOT, BOOT_TERM_CPUID_TABLE);
    const auto* cpuid_page = phys_ptr<const snp_cpuid_page>(blob->cpuid_phys);
    // A row count of 0, or one above SNP_CPUID_MAX_ROWS, ends the guest before the table is
    // installed.
    if (cpuid_page->count == 0 || cpuid_page->count > SNP_CPUID_MAX_ROWS)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, BOOT_TERM_CPUID_TABLE);
    snp_cpuid_install(cpuid_page);

    // RMPADJUST succeeds only at VMPL 0.
    if (hw::rmpadjust(ghcb_page_address(), 0, 1) == 0) return;

    // Reached only when RMPADJUST failed, so a secrets page of exactly one page is required.
    if (!blob->secrets_phys || blob->secrets_len != 0x1000)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, BOOT_TERM_SECRETS_PAGE);
    const auto* secrets = phys_ptr<const uint8_t>(blob->secrets_phys);
    if (*reinterpret_cast<const uint64_t*>(secrets + SECRETS_SVSM_SIZE) == 0)
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, BOOT_TERM_SVSM_SIZE);
    uint8_t vmpl = secrets[SECRETS_SVSM_VMPL];
    // A secrets page reporting VMPL 0 contradicts the failed RMPADJUST, so the guest ends.
    if (vmpl == 0) ghcb_msr_terminate(SEV_TERM_SET_BOOT, BOOT_TERM_VMPL_ZERO);
    guest_vmpl = vmpl;
    uint64_t caa = *reinterpret_cast<const uint64_t*>(secrets + SECRETS_SVSM_CAA);
    // The calling area must be page aligned.
    if (caa & 0xfff) ghcb_msr_terminate(SEV_TERM_SET_BOOT, BOOT_TERM_SVSM_CAA);
    svsm_area_phys = caa;
    // The kernel learns of the SVSM from CPUID.
    for (uint32_t i = 0; i < snp_cpuid_local.count && i < SNP_CPUID_MAX_ROWS; i++)
        if (snp_cpuid_local.rows[i].leaf == 0x8000001f) snp_cpuid_local.rows[i].eax |= CPUID_8000001F_SVSM;
}

}  // namespace

extern "C" void sev_startup(loader_info_page* page) {
    // The field is cleared first, so sev_before_cr3_switch sees 0 unless a blob was adopted.
    if (page) page->cc_blob_phys32 = 0;
    hw::cpuid_regs leaf_1f;
    if (!cpuid_reports_sev(&leaf_1f)) return;
    note_touch_rule(leaf_1f);

    bool have_blob = false;
    if (page) {
        if (uint64_t blob_pa = find_cc_blob(page)) {
            adopt_cc_blob(phys_ptr<const cc_blob_record>(blob_pa));
            // Only the low 32 bits of the blob address are kept.
            page->cc_blob_phys32 = (uint32_t)blob_pa;
            // Now answered from the installed table.
            if (!cpuid_reports_sev(&leaf_1f)) fatal_halt("SEV-SNP support indicated by CC blob, but not CPUID.");
            have_blob = true;
        }
    }
    if (!have_blob && !cpuid_reports_sev(&leaf_1f)) return;

    // The touch rule is taken again because leaf_1f may now come from the installed table.
    note_touch_rule(leaf_1f);
    sev_msr_snapshot = hw::rdmsr(MSR_SEV_STATUS);
    if (!(sev_msr_snapshot & SEV_ACTIVE)) return;

    if ((sev_msr_snapshot & SEV_ES_ACTIVE) && !ghcb_version_negotiate())
        ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_SEV_ES_PROT_UNSUPPORTED);

    if (sev_msr_snapshot & SEV_SNP_ACTIVE) {
        // SEV-SNP requires a negotiated protocol level of 2 or higher.
        if (ghcb_protocol_level < 2) ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);
        uint64_t features = ghcb_msr_exchange(GHCB_MSR_HV_FT_REQ);
        // The low 12 bits must be the feature response code, with the SNP feature bit at bit 12.
        if ((features & 0x1fff) != (GHCB_MSR_HV_FT_RESP | GHCB_HV_FT_SNP << 12))
            ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);
        if (guest_vmpl != 0 && !(features & GHCB_HV_FT_SNP_MULTI_VMPL << 12))
            ghcb_msr_terminate(SEV_TERM_SET_BOOT, BOOT_TERM_VMPL_FEATURE);
    } else if (have_blob) {
        fatal_halt("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
    }

    // The mask comes from the low 6 bits of ebx. For example, a value of 51 gives 1 << 51.
    cc_encrypt_mask = 1ull << (leaf_1f.ebx & 63);
}

// Returns 0 when CPUID reports no SEV, and otherwise the raw status MSR.
uint64_t sev_probe_msr() {
    hw::cpuid_regs leaf_1f;
    if (!cpuid_reports_sev(&leaf_1f)) return 0;
    note_touch_rule(leaf_1f);
    return hw::rdmsr(MSR_SEV_STATUS);
}

uint64_t snp_status_bits_outside_mask(uint64_t status) {
    // Outside SEV-SNP no status bits count as unsupported.
    return (status & SEV_SNP_ACTIVE) ? status & SNP_UNSUPPORTED_STATUS_BITS : 0;
}

uint64_t sev_before_cr3_switch(uint64_t top) {
    // Without a blob (SEV-SNP as a boot loader started it, without one)
    // there is nothing more to map.
    if ((sev_msr_snapshot & SEV_SNP_ACTIVE) && active_loader_page && active_loader_page->cc_blob_phys32) {
        uint64_t blob_pa = active_loader_page->cc_blob_phys32;
        map_boot_range_2m(blob_pa, blob_pa + sizeof(cc_blob_record));
        const auto* blob = phys_ptr<const cc_blob_record>(blob_pa);
        map_boot_range_2m(blob->cpuid_phys, blob->cpuid_phys + blob->cpuid_len);
    }
    return enc_bit_selftest64(top);
}

uint64_t enc_bit_selftest64(uint64_t top) {
    // Skipped, returning the table unchanged, when there is no mask or no status.
    if (!cc_encrypt_mask || !sev_msr_snapshot) return top;
    uint64_t cr4 = hw::read_cr4();
    // Clearing PGE makes the CR3 writes flush global TLB entries too, so the read-back really goes
    // through the new tables.
    hw::write_cr4(cr4 & ~CR4_PGE);
    uint64_t value;
    // Retries until RDRAND delivers a value.
    while (!hw::rdrand64(&value)) {
    }
    volatile uint64_t* probe = &cbit_probe_word;
    *probe = value;
    uint64_t cr3 = hw::read_cr3();
    hw::write_cr3(top);
    uint64_t seen = *probe;
    hw::write_cr3(cr3);
    hw::write_cr4(cr4);
    // The new tables read the word through a wrong encryption bit.
    if (seen != value) hw::halt_on_stack((uint64_t)-0x1000);
    return top;
}

void snp_feature_gate() {
    if (!(sev_msr_snapshot & SEV_SNP_ACTIVE)) return;
    uint64_t unsupported = snp_status_bits_outside_mask(sev_msr_snapshot);
    if (!unsupported) return;
    // Reporting through a GHCB needs protocol level 2. The page is prepared here if none is in
    // use.
    if (ghcb_protocol_level < 2) ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);
    if (!ghcb_current && !ghcb_page_prepare()) ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);

    ghcb_page* g = ghcb_current;
    g->exit_code = 0;
    // Clearing the bitmap leaves valid only the three fields set below.
    g->valid_bitmap[0] = g->valid_bitmap[1] = 0;
    ghcb_set(g, GHCB_EXIT_CODE, SVM_EXIT_TERMINATE);
    // exit_info_1 holds the reason code shifted left by 4 over the reason set. exit_info_2 carries
    // the unsupported bits.
    ghcb_set(g, GHCB_EXIT_INFO_1, (uint64_t)GHCB_SNP_UNSUPPORTED << 4 | SEV_TERM_SET_GEN);
    ghcb_set(g, GHCB_EXIT_INFO_2, unsupported);
    // The MSR must hold the page's physical address before VMGEXIT. Should the hypervisor return,
    // the processor halts.
    hw::wrmsr(MSR_GHCB, virt_to_phys(g));
    hw::vmgexit();
    for (;;) hw::halt();
}

bool snp_detect_cached() {
    if (snp_known_active) return true;
    hw::cpuid_regs leaf_1f;
    if (!cpuid_reports_sev(&leaf_1f)) return false;
    note_touch_rule(leaf_1f);
    if (!(hw::rdmsr(MSR_SEV_STATUS) & SEV_SNP_ACTIVE)) return false;
    snp_known_active = 1;
    // The calling area is read from the MSR only when no blob set a VMPL and CPUID reports an
    // SVSM. Setting 0xff then makes validation go through it.
    if (guest_vmpl == 0 && (leaf_1f.eax & CPUID_8000001F_SVSM)) {
        svsm_area_phys = hw::rdmsr(MSR_SVSM_CAA);
        guest_vmpl = 0xff;
    }
    return true;
}

}  // namespace varnu
