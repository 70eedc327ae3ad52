// Fuzz target of the SNP CPUID table and the CC blob: the start-up over a
// hostile blob, CPUID page and secrets page (found through a boot-data node
// of hostile length), or the table installed straight from hostile bytes
// with any count; then lookups of every kind over what was installed.
//
// Input (read through FuzzedDataProvider): a selector, the processor's and
// hypervisor's state, the page bytes, then the lookups with the answers of
// the hypervisor callback.
//
// Checked:
//  - the start-up, under the first-stage #VC handler that answers its
//    CPUID instructions, ends in a termination with one of the CC blob's
//    reasons (or the handler's), in one of its two fatal halts, or returns
//    with a table of 1 to 64 rows from a CPUID page of at least 4 KiB, the
//    blob's address in the page and an aligned SVSM area;
//  - the top leaves come from valid rows only (the last row of the leaf);
//  - a lookup returns 0, -95 exactly when no table is installed (the query
//    untouched), or -22 only for XSAVE sizes; outside the bits a fix-up may
//    change, its answer is a valid row's with the query's leaf (and its
//    subleaf, for a leaf whose answer depends on it), or zeros;
//    rows past the count are never used (they are filled with decoys of the
//    same leaves whose values no valid row has);
//  - the hypervisor is asked only for the leaves with fix-ups, for leaf 0xb
//    always about subleaf 0;
//  - the page and the blob sit in blocks of their exact size, so
//    AddressSanitizer sees any read past them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "confidential/ghcb_msr.h"
#include "confidential/ghcb_page.h"
#include "confidential/sev_startup.h"
#include "confidential/snp_cpuid.h"
#include "fakes/fake_hypervisor.h"
#include "fakes/fake_machine.h"
#include "fakes/sim_memory.h"
#include "fuzz/fuzz_support.h"
#include "runtime/boot_page.h"
#include "runtime/console.h"
#include "runtime/loader_info_page.h"

using namespace varnu;

namespace {

using fuzz::check;

constexpr uint64_t NODE = 0x10000, BLOB = 0x11000, CPUID_PAGE = 0x12000, SECRETS = 0x13000;
constexpr uint32_t DECOY = 0xdec0de00;  // high byte pattern no valid row carries

const uint32_t leaves[] = {0,    1,    4,    7,    0xb,  0xd,  0xd,        0xd,        0xf,        0x10,
                           0x12, 0x14, 0x17, 0x18, 0x1d, 0x1e, 0x1f,       0x24,       0x40000000, 0x80000000,
                           0x8000001d, 0x8000001e, 0x8000001f, 0x80000008, 2,    0x25};

uint32_t some_leaf(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? leaves[in.ConsumeIntegralInRange<size_t>(0, sizeof leaves / sizeof *leaves - 1)]
                            : in.ConsumeIntegral<uint32_t>();
}

// A row as the fuzzer gives it; its values never carry the decoys' pattern,
// and XSAVE component sizes are kept small enough that a decoy's would show.
snp_cpuid_row some_row(FuzzedDataProvider& in) {
    snp_cpuid_row r{};
    r.leaf = some_leaf(in);
    r.subleaf = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 3) : in.ConsumeIntegral<uint32_t>();
    r.xcr0_in = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 7) : in.ConsumeIntegral<uint64_t>();
    r.xss_in = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint64_t>();
    uint32_t* out[4] = {&r.eax, &r.ebx, &r.ecx, &r.edx};
    for (uint32_t* o : out) {
        *o = in.ConsumeIntegral<uint32_t>();
        if ((*o & 0xffffff00) == DECOY) *o ^= 0x01000000;
    }
    if (r.leaf == 0xd) r.eax &= 0xffff, r.ebx &= 0xffff;
    return r;
}

// Rows past the count: decoys with the leaves and subleaves of valid rows
// (and of the top leaves), whose outputs no valid row has.
void fill_decoys(snp_cpuid_page* p, uint32_t valid) {
    for (uint32_t i = valid; i < SNP_CPUID_MAX_ROWS; i++) {
        snp_cpuid_row& r = p->rows[i];
        const snp_cpuid_row& like = p->rows[valid ? i % valid : 0];
        r = like;
        if (!valid || i % 4 == 0) r.leaf = leaves[i % (sizeof leaves / sizeof *leaves)];
        r.xcr0_in = i % 2 ? 1 : 3;
        r.xss_in = 0;
        r.eax = r.ebx = r.ecx = r.edx = DECOY | i;
        if (r.leaf == 0xd) r.eax = r.ebx = 0x40000000;  // an XSAVE size no valid rows reach
    }
}

// A page of the given count: rows from the input for the valid ones (some
// repeated), decoys after them.
void fill_page(FuzzedDataProvider& in, snp_cpuid_page* page, uint32_t count) {
    page->count = count;
    uint32_t valid = count < SNP_CPUID_MAX_ROWS ? count : SNP_CPUID_MAX_ROWS;
    uint32_t given = in.ConsumeIntegralInRange<uint32_t>(0, valid);
    for (uint32_t i = 0; i < given; i++) page->rows[i] = some_row(in);
    for (uint32_t i = given; i < valid && given; i++) page->rows[i] = page->rows[i % given];
    fill_decoys(page, valid);
}

// Bits of each answer register that a fix-up of the leaf may change.
void fixup_masks(uint32_t leaf, uint32_t subleaf, uint32_t m[4]) {
    m[0] = m[1] = m[2] = m[3] = 0;
    switch (leaf) {
    case 1: m[1] = 0xff000000; m[2] = 1u << 27; m[3] = 1u << 9; break;
    case 7: m[2] = 1u << 4; break;
    case 0xb: m[3] = ~0u; break;
    case 0xd: if (subleaf <= 1) m[1] = ~0u; break;
    case 0x8000001e: m[0] = ~0u; m[1] = 0xff; m[2] = 0xff; break;
    }
}

struct callback_log {
    FuzzedDataProvider* in;
    std::vector<cpuid_query> asked;
};

void hv_callback(void* context, cpuid_query* q) {
    auto* log = static_cast<callback_log*>(context);
    log->asked.push_back(*q);
    q->eax = log->in->ConsumeIntegral<uint32_t>();
    q->ebx = log->in->ConsumeIntegral<uint32_t>();
    q->ecx = log->in->ConsumeIntegral<uint32_t>();
    q->edx = log->in->ConsumeIntegral<uint32_t>();
}

void check_top_leaves() {
    uint32_t n = snp_cpuid_local.count < SNP_CPUID_MAX_ROWS ? snp_cpuid_local.count : SNP_CPUID_MAX_ROWS;
    uint32_t want[3] = {0, 0, 0};
    const uint32_t top[3] = {0, 0x40000000, 0x80000000};
    for (uint32_t i = 0; i < n; i++)
        for (int k = 0; k < 3; k++)
            if (snp_cpuid_local.rows[i].leaf == top[k]) want[k] = snp_cpuid_local.rows[i].eax;
    check(snp_top_leaf_std == want[0] && snp_top_leaf_hyp == want[1] && snp_top_leaf_ext == want[2],
          "the top leaves are the last valid rows' of their leaf");
}

void lookups(FuzzedDataProvider& in) {
    uint32_t n = snp_cpuid_local.count < SNP_CPUID_MAX_ROWS ? snp_cpuid_local.count : SNP_CPUID_MAX_ROWS;
    unsigned asks = in.ConsumeIntegralInRange<unsigned>(1, 16);
    for (unsigned k = 0; k < asks && in.remaining_bytes(); k++) {
        callback_log log{&in, {}};
        cpuid_query q{};
        q.leaf = some_leaf(in);
        q.subleaf = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 3) : in.ConsumeIntegral<uint32_t>();
        q.eax = q.ebx = q.ecx = q.edx = 0x77777777;
        fake::the_machine().cr4 = in.ConsumeIntegral<uint8_t>() & 1 ? 1ull << 18 | 1ull << 22 : 0;
        fake::the_hypervisor().xcr0 = in.ConsumeIntegral<uint64_t>();
        fake::the_machine().msrs[0xda0] = in.ConsumeIntegral<uint64_t>();
        const cpuid_query asked = q;

        int r = snp_cpuid_from_table(hv_callback, &log, &q);
        check(r == 0 || r == -95 || r == -22, "result 0, -95 or -22");
        check((r == -95) == (snp_cpuid_local.count == 0), "-95 exactly without a table");
        check(q.leaf == asked.leaf && q.subleaf == asked.subleaf, "the question stays");
        if (r == -95) {
            check(q.eax == asked.eax && q.ebx == asked.ebx && q.ecx == asked.ecx && q.edx == asked.edx,
                  "no table: the query untouched");
            check(log.asked.empty(), "no table: no hypervisor question");
            continue;
        }
        if (r == -22) {
            check(q.leaf == 0xd && q.subleaf <= 1, "-22 only for an XSAVE size");
            continue;
        }
        for (const cpuid_query& h : log.asked) {
            check(h.leaf == q.leaf && (h.leaf == 1 || h.leaf == 0xb || h.leaf == 0x8000001e),
                  "the hypervisor is asked only for a fix-up of the same leaf");
            check(h.leaf != 0xb || h.subleaf == 0, "leaf 0xb asks about subleaf 0");
        }
        check(log.asked.size() <= 1, "at most one hypervisor question");

        uint32_t mask[4];
        fixup_masks(q.leaf, q.subleaf, mask);
        uint32_t got[4] = {q.eax, q.ebx, q.ecx, q.edx};
        bool zero = true;
        for (int i = 0; i < 4; i++) zero = zero && (got[i] & ~mask[i]) == 0;
        bool from_row = false;
        for (uint32_t i = 0; i < n && !from_row; i++) {
            const snp_cpuid_row& row = snp_cpuid_local.rows[i];
            if (row.leaf != q.leaf) continue;
            if (fake::answer_depends_on_subleaf(q.leaf) && row.subleaf != q.subleaf) continue;
            uint32_t want[4] = {row.eax, row.ebx, row.ecx, row.edx};
            bool same = true;
            for (int j = 0; j < 4; j++) same = same && ((got[j] ^ want[j]) & ~mask[j]) == 0;
            from_row = same;
        }
        check(zero || from_row, "the answer is a valid row's of the leaf (and of the subleaf asked, where the "
                                "answer depends on it), or zeros");
        for (int i = 0; i < 4; i++)
            check((got[i] & 0xffffff00) != DECOY || (mask[i] & 0xffffff00), "no decoy row's value");
        if (q.leaf == 0xd && q.subleaf <= 1) check(q.ebx < 0x400000, "no decoy row in an XSAVE size");
    }
}

// The start-up over a CC blob named by a boot-data node.
void startup(FuzzedDataProvider& in) {
    auto& m = fake::the_machine();
    auto& h = fake::the_hypervisor();
    m.set_cpuid(0x80000000, {in.ConsumeBool() ? 0x8000001fu : in.ConsumeIntegral<uint32_t>(), 0, 0, 0});
    uint32_t sev_eax = in.ConsumeBool() ? 0x1000b : in.ConsumeIntegral<uint32_t>();
    m.set_cpuid(0x8000001f, {sev_eax, in.ConsumeIntegral<uint32_t>(), 0, 0});
    m.msrs[MSR_SEV_STATUS] = in.ConsumeBool() ? 0x7 : in.ConsumeIntegral<uint64_t>();
    h.rmpadjust_result = in.ConsumeBool() ? 0 : 1;
    h.features = in.ConsumeIntegral<uint8_t>();
    h.version_low = in.ConsumeIntegralInRange<uint16_t>(0, 3);
    h.version_high = in.ConsumeIntegralInRange<uint16_t>(0, 3);

    // The node, with a payload of any length up to 8 bytes.
    uint32_t payload_len = in.ConsumeIntegralInRange<uint32_t>(0, 8);
    fake::phys_window node(NODE, sizeof(boot_data_node) + payload_len);
    auto* n = reinterpret_cast<boot_data_node*>(node.host());
    n->next_node = 0;
    n->node_kind = 7;
    n->payload_len = payload_len;
    uint32_t blob_at = in.ConsumeIntegralInRange<uint8_t>(0, 7) ? (uint32_t)BLOB : 0;
    std::memcpy(node.host() + sizeof(boot_data_node), &blob_at, payload_len < 4 ? payload_len : 4);

    fake::phys_window blob_mem(BLOB, sizeof(cc_blob_record));
    auto* blob = reinterpret_cast<cc_blob_record*>(blob_mem.host());
    blob->magic = in.ConsumeIntegralInRange<uint8_t>(0, 15) ? CC_BLOB_MAGIC : in.ConsumeIntegral<uint32_t>();
    blob->cpuid_phys = in.ConsumeIntegralInRange<uint8_t>(0, 7) ? CPUID_PAGE : 0;
    // Lengths about 4 KiB, the least a CPUID page may have, half the time.
    blob->cpuid_len = in.ConsumeBool() ? 0x1000 - 2 + in.ConsumeIntegralInRange<uint32_t>(0, 3)
                                       : in.ConsumeIntegral<uint32_t>();
    blob->secrets_phys = in.ConsumeIntegralInRange<uint8_t>(0, 7) ? SECRETS : 0;
    blob->secrets_len = in.ConsumeBool() ? 0x1000 : in.ConsumeIntegral<uint32_t>();

    // The CPUID page: exactly the 0xc10 bytes the image keeps.
    fake::phys_window page_mem(CPUID_PAGE, sizeof(snp_cpuid_page));
    auto* page = reinterpret_cast<snp_cpuid_page*>(page_mem.host());
    uint32_t count = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 65) : in.ConsumeIntegral<uint32_t>();
    fill_page(in, page, count);

    fake::phys_window secrets(SECRETS, 0x1000);
    uint64_t svsm_size = in.ConsumeBool() ? 0x4000 : in.ConsumeIntegral<uint64_t>();
    uint64_t caa = in.ConsumeBool() ? 0x20000 : in.ConsumeIntegral<uint64_t>();
    std::memcpy(secrets.at(SECRETS + SECRETS_SVSM_SIZE), &svsm_size, 8);
    std::memcpy(secrets.at(SECRETS + SECRETS_SVSM_CAA), &caa, 8);
    *secrets.at(SECRETS + SECRETS_SVSM_VMPL) = in.ConsumeIntegral<uint8_t>();

    static loader_info_page boot_page;
    std::memset(&boot_page, 0, sizeof boot_page);
    boot_page.hdr.boot_data_head = NODE;

    // The first-stage #VC handler is in place, as on the boot-protocol
    // path: under SEV-ES every CPUID traps to it, and it answers from the
    // hypervisor (the same answers) until the table is in and from the
    // table after.
    for (uint32_t leaf : {0x80000000u, 0x8000001fu}) h.set_cpuid(leaf, m.cpuid_leaves[{leaf, 0}]);
    m.vc_handler = vc_handler_msr_only;

    bool halted = false;
    try {
        sev_startup(&boot_page);
    } catch (const fake::halted&) {
        halted = true;
    }
    m.vc_handler = nullptr;
    if (halted) {
        // A termination with a reason of the blob and its pages, or one of
        // the two fatal halts (which ask the hypervisor for nothing).
        if (!h.terminations.empty()) {
            fake::termination t = h.terminations.back();
            bool known = (t.set == 0 && t.code <= 2) || (t.set == 1 && t.code >= 3 && t.code <= 9);
            check(known, "termination with a start-up reason");
        }
    } else {
        check(h.terminations.empty(), "no termination on return");
        if (boot_page.cc_blob_phys32) {
            check(boot_page.cc_blob_phys32 == BLOB, "the accepted blob's address");
            check(blob->cpuid_phys != 0 && blob->cpuid_len >= 0x1000, "an accepted CPUID page has its 4 KiB");
            check(snp_cpuid_local.count >= 1 && snp_cpuid_local.count <= SNP_CPUID_MAX_ROWS, "1 to 64 rows");
            check((svsm_area_phys & 0xfff) == 0, "an aligned SVSM calling area");
            check((guest_vmpl != 0) == (h.rmpadjust_result != 0), "a VMPL below 0 only when RMPADJUST fails");
        } else {
            check(snp_cpuid_local.count == 0, "no blob, no table");
        }
    }
    check(snp_cpuid_local.count <= SNP_CPUID_MAX_ROWS, "an installed table has at most 64 rows");
    check_top_leaves();
    lookups(in);
}

// The table straight from bytes, with any count.
void install(FuzzedDataProvider& in) {
    auto* page = new snp_cpuid_page;
    std::memset(page, 0, sizeof *page);
    uint32_t count = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 70) : in.ConsumeIntegral<uint32_t>();
    fill_page(in, page, count);
    snp_cpuid_install(page);
    delete page;
    check(snp_cpuid_local.count == count, "the count is copied as given");
    check_top_leaves();
    lookups(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fake::the_machine().reset();
    fake::the_hypervisor().reset();
    std::memset(&snp_cpuid_local, 0, sizeof snp_cpuid_local);
    snp_top_leaf_std = snp_top_leaf_hyp = snp_top_leaf_ext = 0;
    sev_msr_snapshot = cc_encrypt_mask = 0;
    validate_needs_touch = guest_vmpl = 0;
    svsm_area_phys = 0;
    ghcb_protocol_level = 0;
    screen_cols = screen_rows = 0;
    if (in.ConsumeBool())
        startup(in);
    else
        install(in);
    return 0;
}
