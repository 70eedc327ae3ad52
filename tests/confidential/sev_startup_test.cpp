// SEV start-up: the CC blob, the CPUID table and secrets page, the VMPL,
// the protocol and feature checks, the encryption mask; the status probe and
// the unsupported-bit test; the feature check and the cached SEV-SNP test;
// the self-test of new tables; and the 32-bit entry's pieces.
#include <algorithm>

#include "cc_fixture.h"
#include "fakes/sim_memory.h"

extern "C" {
uint32_t sev_cbit_position();
int32_t vc_cpuid32_answer(uint32_t exit_code, uint32_t* regs);
void gate32_write(uint32_t handler, uint32_t vector, uint32_t* table);
}

namespace cc_test {
namespace {

using namespace varnu;

constexpr uint64_t BLOB = 0x10000, CPUID_PAGE = 0x11000, SECRETS = 0x12000, NODE = 0x13000, NODE2 = 0x13100;
constexpr uint64_t CAA = 0x20000;

// CPUID and status of an SEV-SNP guest with encryption bit 51, a CC blob
// named by a kind-7 node, and its CPUID page and secrets page. As on the
// boot-protocol path, the first-stage #VC handler is in place: under SEV-ES
// every CPUID traps to it, and it answers over the MSR protocol until the
// table is installed and from the table after.
struct startup : cc_test_base {
    std::unique_ptr<fake::text_screen> screen;
    fake::phys_window low{BLOB, 0x4000};
    loader_info_page* page = nullptr;

    // The platform's CPUID answer: the processor's own where CPUID does not
    // trap, the hypervisor's where it does.
    static void platform_cpuid(uint32_t leaf, hw::cpuid_regs r) {
        machine().set_cpuid(leaf, r);
        hv().set_cpuid(leaf, r);
    }

    void SetUp() override {
        cc_test_base::SetUp();
        screen = std::make_unique<fake::text_screen>(80, 25);
        machine().vc_handler = vc_handler_msr_only;
        page = &screen->page;
        platform_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
        platform_cpuid(0x8000001f, {0x1000b, 0x80000000 | 51, 0, 0});
        machine().msrs[MSR_SEV_STATUS] = 0x7;
        hv().features = 0x1;
        page->cc_blob_phys32 = 0xdeadbeef;

        auto* b = blob();
        b->magic = CC_BLOB_MAGIC;
        b->secrets_phys = SECRETS;
        b->secrets_len = 0x1000;
        b->cpuid_phys = CPUID_PAGE;
        b->cpuid_len = 0x1000;
        set_table({row(0, 0, 0xd, 0, 0, 0), row(0x80000000, 0, 0x8000001f, 0, 0, 0),
                   row(0x8000001f, 0, 0x1000b, 51, 0, 0)});
        std::memcpy(low.at(SECRETS + SECRETS_SVSM_SIZE), "\x00\x40\x00\x00\x00\x00\x00\x00", 8);
        uint64_t caa = CAA;
        std::memcpy(low.at(SECRETS + SECRETS_SVSM_CAA), &caa, 8);
        *low.at(SECRETS + SECRETS_SVSM_VMPL) = 2;
        add_node(NODE, 7, (uint32_t)BLOB);
    }
    // Everything as a new case finds it, for each row of a table: the
    // screen goes before its successor takes over the console, and the
    // low memory is blank again.
    void restart() {
        TearDown();
        screen.reset();
        std::memset(low.host(), 0, low.size());
        SetUp();
    }
    cc_blob_record* blob() { return reinterpret_cast<cc_blob_record*>(low.at(BLOB)); }
    snp_cpuid_page* table() { return reinterpret_cast<snp_cpuid_page*>(low.at(CPUID_PAGE)); }
    void set_table(const std::vector<snp_cpuid_row>& rows) {
        std::memset(table(), 0, sizeof(snp_cpuid_page));
        table()->count = (uint32_t)rows.size();
        for (size_t i = 0; i < rows.size(); i++) table()->rows[i] = rows[i];
    }
    // Links a boot-data node at the end of the page's list.
    void add_node(uint64_t at, uint32_t kind, uint32_t payload) {
        auto* n = reinterpret_cast<boot_data_node*>(low.at(at));
        n->next_node = 0;
        n->node_kind = kind;
        n->payload_len = 4;
        std::memcpy(low.at(at + sizeof(boot_data_node)), &payload, 4);
        // Append at the end of the list (the records are packed, so walk
        // by address rather than through pointers to their fields).
        uint8_t* link = reinterpret_cast<uint8_t*>(page) + __builtin_offsetof(loader_info_page, hdr.boot_data_head);
        for (uint64_t next; std::memcpy(&next, link, 8), next;) link = low.at(next);
        std::memcpy(link, &at, 8);
    }
    // RMPADJUST fails: the guest runs below VMPL 0.
    void below_vmpl0() { hv().rmpadjust_result = 0x1; }
    termination startup_terminates() {
        EXPECT_THROW(sev_startup(page), fake::halted);
        return last_termination();
    }
};

TEST_F(startup, NoSevLeavesEverythingButTheBlobField) {
    machine().msrs[MSR_SEV_STATUS] = 0;  // no SEV: nothing traps
    platform_cpuid(0x80000000, {0x8000001e, 0, 0, 0});
    sev_msr_snapshot = 1;
    sev_startup(page);
    EXPECT_EQ(page->cc_blob_phys32, 0u);
    EXPECT_EQ(sev_msr_snapshot, 1u);
    EXPECT_EQ(cc_encrypt_mask, 0u);
    EXPECT_EQ(snp_cpuid_local.count, 0u);
    EXPECT_EQ(sev_cbit_position(), 0u);
    platform_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
    platform_cpuid(0x8000001f, {0x1, 51, 0, 0});  // SEV bit clear
    EXPECT_EQ(sev_cbit_position(), 0u);
    sev_startup(page);
    EXPECT_EQ(sev_msr_snapshot, 1u);
}

TEST_F(startup, EncryptionBitQueryOf32BitEntry) {
    EXPECT_EQ(sev_cbit_position(), 51u);
    machine().msrs[MSR_SEV_STATUS] = 0x6;  // status bit 0 clear
    EXPECT_EQ(sev_cbit_position(), 0u);
}

TEST_F(startup, StatusWithoutSevGivesNoMask) {
    page->hdr.boot_data_head = 0;
    machine().msrs[MSR_SEV_STATUS] = 0x10;
    sev_startup(page);
    EXPECT_EQ(sev_msr_snapshot, 0x10u);
    EXPECT_EQ(cc_encrypt_mask, 0u);
}

TEST_F(startup, PlainSevSetsTheMaskWithoutTalkingToTheHypervisor) {
    page->hdr.boot_data_head = 0;
    machine().msrs[MSR_SEV_STATUS] = 0x1;
    sev_startup(page);
    EXPECT_EQ(cc_encrypt_mask, 1ull << 51);
    EXPECT_TRUE(hv().msr_requests.empty());
    EXPECT_EQ(validate_needs_touch, 0) << "EBX bit 31 set: no touch";
}

TEST_F(startup, SevEsNegotiatesTheProtocol) {
    page->hdr.boot_data_head = 0;
    machine().msrs[MSR_SEV_STATUS] = 0x3;
    platform_cpuid(0x8000001f, {0x1000b, 47, 0, 0});
    sev_startup(page);
    EXPECT_EQ(ghcb_protocol_level, 2);
    EXPECT_EQ(cc_encrypt_mask, 1ull << 47);
    EXPECT_EQ(validate_needs_touch, 1);
    restart();
    page->hdr.boot_data_head = 0;
    machine().msrs[MSR_SEV_STATUS] = 0x3;
    hv().version_low = 3;
    hv().version_high = 4;
    EXPECT_EQ(startup_terminates(), (termination{0, 1}));
}

TEST_F(startup, SnpAtVmpl0InstallsTheTable) {
    sev_startup(page);
    EXPECT_EQ(page->cc_blob_phys32, BLOB);
    EXPECT_EQ(snp_cpuid_local.count, 3u);
    EXPECT_EQ(snp_top_leaf_ext, 0x8000001fu);
    EXPECT_EQ(guest_vmpl, 0);
    EXPECT_EQ(snp_cpuid_local.rows[2].eax, 0x1000bu) << "no SVSM bit at VMPL 0";
    ASSERT_EQ(hv().rmpadjusts.size(), 1u);
    EXPECT_EQ(hv().rmpadjusts[0], ghcb_page_address());
    EXPECT_EQ(sev_msr_snapshot, 0x7u);
    EXPECT_EQ(cc_encrypt_mask, 1ull << 51);
    EXPECT_TRUE(hv().terminations.empty());
}

TEST_F(startup, CpuidPageChecks) {
    struct {
        const char* what;
        uint64_t address;
        uint32_t length;
        uint32_t count;
        bool accepted;
    } cases[] = {
        {"64 rows", CPUID_PAGE, 0x1000, 64, true},
        {"65 rows", CPUID_PAGE, 0x1000, 65, false},
        {"no rows", CPUID_PAGE, 0x1000, 0, false},
        {"short page", CPUID_PAGE, 0xfff, 3, false},
        {"longer page", CPUID_PAGE, 0x2000, 3, true},
        {"no page", 0, 0x1000, 3, false},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        blob()->cpuid_phys = c.address;
        blob()->cpuid_len = c.length;
        table()->count = c.count;
        if (c.accepted) {
            sev_startup(page);
            EXPECT_EQ(snp_cpuid_local.count, c.count);
        } else {
            EXPECT_EQ(startup_terminates(), (termination{1, 4}));
        }
    }
}

TEST_F(startup, WrongMagicTerminates) {
    blob()->magic = 0x45444d42;
    EXPECT_EQ(startup_terminates(), (termination{0, 2}));
}

TEST_F(startup, OnlyTheFirstBlobNodeCounts) {
    page->hdr.boot_data_head = 0;
    add_node(NODE, 7, 0);
    add_node(NODE2, 7, (uint32_t)BLOB);
    sev_startup(page);
    EXPECT_EQ(page->cc_blob_phys32, 0u);
    EXPECT_EQ(snp_cpuid_local.count, 0u);
    EXPECT_EQ(cc_encrypt_mask, 1ull << 51);
}

TEST_F(startup, BlobFromTheFirmwareTables) {
    page->hdr.boot_data_head = 0;
    // A 64-bit firmware's system table with one configuration table.
    struct {
        efi_guid guid;
        uint64_t table;
    } config[2] = {{{1, 2, 3, {4}}, 0x999}, {{0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}}, BLOB}};
    efi_system_table st{};
    st.NumberOfTableEntries = 2;
    st.ConfigurationTable = reinterpret_cast<efi_configuration_table*>(config);
    fake::host_mapping lent_st(&st, sizeof st), lent_config(config, sizeof config);
    uint64_t st_addr = lent_st.address();
    page->efi_handoff.firmware_tag = FIRMWARE_TAG_EL64;
    page->efi_handoff.fw_table_low = (uint32_t)st_addr;
    page->efi_handoff.fw_table_high = (uint32_t)(st_addr >> 32);
    sev_startup(page);
    EXPECT_EQ(page->cc_blob_phys32, BLOB);
    EXPECT_EQ(snp_cpuid_local.count, 3u);
}

TEST_F(startup, SecretsPageChecksBelowVmpl0) {
    struct {
        const char* what;
        std::function<void(startup&)> spoil;
        termination expected;
    } cases[] = {
        {"no secrets page", [](startup& s) { s.blob()->secrets_phys = 0; }, {1, 6}},
        {"secrets page of 8 KiB", [](startup& s) { s.blob()->secrets_len = 0x2000; }, {1, 6}},
        {"no SVSM area size", [](startup& s) { std::memset(s.low.at(SECRETS + SECRETS_SVSM_SIZE), 0, 8); }, {1, 7}},
        {"VMPL 0 in the page", [](startup& s) { *s.low.at(SECRETS + SECRETS_SVSM_VMPL) = 0; }, {1, 8}},
        {"unaligned calling area", [](startup& s) { *s.low.at(SECRETS + SECRETS_SVSM_CAA + 1) = 0x08; }, {1, 9}},  // bit 11
        {"no multi-VMPL feature", [](startup&) { hv().features = 0x1; }, {1, 3}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        below_vmpl0();
        hv().features = 0x21;
        c.spoil(*this);
        EXPECT_EQ(startup_terminates(), c.expected);
    }
}

TEST_F(startup, SnpBelowVmpl0WithTheFeature) {
    below_vmpl0();
    hv().features = 0x21;
    sev_startup(page);
    EXPECT_EQ(guest_vmpl, 2);
    EXPECT_EQ(svsm_area_phys, CAA);
    EXPECT_EQ(snp_cpuid_local.rows[2].eax, 0x1000bu | 1u << 28) << "the SVSM bit is set in the table";
    EXPECT_EQ(snp_cpuid_local.rows[1].eax, 0x8000001fu);
    EXPECT_EQ(cc_encrypt_mask, 1ull << 51);
}

TEST_F(startup, SnpProtocolAndFeatureChecks) {
    struct {
        const char* what;
        uint16_t high;
        uint64_t response;  // 0: the built-in answer
        termination expected;
    } cases[] = {
        {"protocol version 1", 1, 0, {0, 2}},
        {"no SEV-SNP feature", 2, 0x081 | 0x20ull << 12, {0, 2}},
        {"wrong response code", 2, 0x082 | 0x1ull << 12, {0, 2}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        hv().version_high = c.high;
        uint64_t r = c.response;
        if (r) hv().msr_answer = [r](uint64_t req) -> std::optional<uint64_t> {
            if ((req & 0xfff) == 0x080) return r;
            return std::nullopt;
        };
        EXPECT_EQ(startup_terminates(), c.expected);
    }
}

TEST_F(startup, BlobThatCpuidDoesNotConfirmStops) {
    // From the table on, CPUID answers come from it (as the #VC handler
    // gives them); this table lacks the SEV bit.
    machine().cpuid_hook = [](uint32_t leaf, uint32_t subleaf, hw::cpuid_regs& out) {
        cpuid_query q = {leaf, subleaf, 0, 0, 0, 0};
        if (snp_cpuid_from_table(snp_cpuid_msr_fallback, nullptr, &q)) return false;
        out = {q.eax, q.ebx, q.ecx, q.edx};
        return true;
    };
    set_table({row(0x80000000, 0, 0x8000001f, 0, 0, 0), row(0x8000001f, 0, 0x1, 51, 0, 0)});
    EXPECT_THROW(sev_startup(page), fake::halted);
    EXPECT_NE(screen->all().find("SEV-SNP support indicated by CC blob, but not CPUID."), std::string::npos)
        << screen->all();
}

// Under the first-stage handler the same table ends the guest before the
// start-up sees the answer: the handler refuses an SEV leaf without SEV.
TEST_F(startup, BlobThatCpuidDoesNotConfirmEndsInTheHandler) {
    set_table({row(0x80000000, 0, 0x8000001f, 0, 0, 0), row(0x8000001f, 0, 0x1, 51, 0, 0)});
    EXPECT_EQ(startup_terminates(), (termination{0, 0}));
    EXPECT_EQ(snp_cpuid_local.count, 2u);
    EXPECT_EQ(cc_encrypt_mask, 0u);
}

// The touch rule comes from CPUID again once the table answers it: the
// table's word counts, not the hypervisor's from before.
TEST_F(startup, TouchRuleIsReadAgainFromTheInstalledTable) {
    struct {
        uint32_t hypervisor_ebx, table_ebx;
        uint8_t touch;
    } cases[] = {{0x80000000 | 51, 51, 1}, {51, 0x80000000 | 51, 0}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "table EBX 0x" << c.table_ebx);
        restart();
        platform_cpuid(0x8000001f, {0x1000b, c.hypervisor_ebx, 0, 0});
        set_table({row(0, 0, 0xd, 0, 0, 0), row(0x80000000, 0, 0x8000001f, 0, 0, 0),
                   row(0x8000001f, 0, 0x1000b, c.table_ebx, 0, 0)});
        sev_startup(page);
        EXPECT_EQ(validate_needs_touch, c.touch);
        EXPECT_EQ(cc_encrypt_mask, 1ull << 51);
    }
}

TEST_F(startup, BlobWithoutSnpStatusStops) {
    machine().msrs[MSR_SEV_STATUS] = 0x3;
    EXPECT_THROW(sev_startup(page), fake::halted);
    EXPECT_NE(screen->all().find("SEV-SNP supported indicated by CC blob, but not SEV status MSR."),
              std::string::npos)
        << screen->all();
}

TEST_F(startup, WithoutAPageOnlyTheStatusIsRead) {
    sev_startup(nullptr);
    EXPECT_EQ(snp_cpuid_local.count, 0u);
    EXPECT_TRUE(hv().rmpadjusts.empty());
    EXPECT_EQ(cc_encrypt_mask, 1ull << 51);
    EXPECT_EQ(sev_msr_snapshot, 0x7u);
}

TEST(sev_status, UnsupportedSnpBits) {
    struct {
        uint64_t status, unsupported;
    } cases[] = {
        {0x7, 0}, {0x17, 0x10}, {0x13, 0}, {0x864b87, 0}, {0x4 | 1ull << 63, 1ull << 63},
        {0x4 | 0x8, 0x8}, {0x4 | 0x400, 0x400}, {0x4 | 0x1000000, 0x1000000}, {~0ull & ~4ull, 0},
    };
    for (auto c : cases) EXPECT_EQ(snp_status_bits_outside_mask(c.status), c.unsupported) << std::hex << c.status;
}

// Each status bit alone beside SEV-SNP: the image runs with SEV, SEV-ES,
// SEV-SNP, vTOM, reflect-#VC, restricted injection, Secure TSC, debug
// swap, IBS virtualisation, VMSA register protection and SMT protection
// (bits 0, 1, 2, 7, 8, 9, 11, 14, 17, 18, 23) and with no other.
TEST(sev_status, EveryBitOutsideTheToleratedSetIsUnsupported) {
    const unsigned tolerated[] = {0, 1, 2, 7, 8, 9, 11, 14, 17, 18, 23};
    for (unsigned n = 0; n < 64; n++) {
        bool ok = std::find(std::begin(tolerated), std::end(tolerated), n) != std::end(tolerated);
        uint64_t bit = 1ull << n;
        EXPECT_EQ(snp_status_bits_outside_mask(0x4 | bit), ok ? 0 : bit) << "bit " << n;
        if (n != 2) {
            EXPECT_EQ(snp_status_bits_outside_mask(0x3 | bit), 0u) << "without SEV-SNP, bit " << n;
        }
    }
}

TEST_F(startup, StatusProbe) {
    // The firmware's path: CPUID is whatever the firmware's handling gives.
    machine().vc_handler = nullptr;
    machine().msrs[MSR_SEV_STATUS] = 0x17;
    machine().set_cpuid(0x8000001f, {0x1000b, 51, 0, 0});
    EXPECT_EQ(sev_probe_msr(), 0x17u);
    EXPECT_EQ(validate_needs_touch, 1);
    machine().set_cpuid(0x80000000, {0x8000001e, 0, 0, 0});
    EXPECT_EQ(sev_probe_msr(), 0u);
}

struct feature_gate : cc_test_base {
    host_page ghcb;
};

TEST_F(feature_gate, SendsTheUnsupportedBitsThroughTheGhcb) {
    sev_msr_snapshot = 0x17;
    ghcb_protocol_level = 2;
    ghcb_current = ghcb.as<ghcb_page>();
    ghcb.as<ghcb_page>()->valid_bitmap[1] = ~0ull;
    EXPECT_THROW(snp_feature_gate(), fake::halted);
    ASSERT_EQ(hv().ghcb_exits.size(), 1u);
    const auto& e = hv().ghcb_exits[0];
    EXPECT_EQ(e.gpa, ghcb.address());
    EXPECT_EQ(e.exit_code, 0x8000fffeu);
    EXPECT_EQ(e.info1, 0x20u);
    EXPECT_EQ(e.info2, 0x10u);
    EXPECT_EQ(e.valid[0], 0u);
    EXPECT_EQ(e.valid[1], 0x7ull << (0x72 - 64));
    EXPECT_EQ(last_termination(), (termination{0, 2}));
}

TEST_F(feature_gate, ReturnsWhenNothingIsUnsupported) {
    for (uint64_t status : {0x7ull, 0x13ull, 0x3ull, 0x0ull}) {
        sev_msr_snapshot = status;
        snp_feature_gate();
    }
    EXPECT_TRUE(hv().ghcb_exits.empty());
    EXPECT_TRUE(hv().msr_requests.empty());
}

TEST_F(feature_gate, NeedsProtocolVersion2) {
    sev_msr_snapshot = 0x17;
    ghcb_protocol_level = 1;
    ghcb_current = ghcb.as<ghcb_page>();
    EXPECT_THROW(snp_feature_gate(), fake::halted);
    EXPECT_TRUE(hv().ghcb_exits.empty());
    EXPECT_EQ(last_termination(), (termination{0, 2}));
}

TEST_F(feature_gate, CachedSnpTest) {
    machine().set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
    machine().set_cpuid(0x8000001f, {0x1000b | 1u << 28, 51, 0, 0});
    machine().msrs[MSR_SEV_STATUS] = 0x3;
    EXPECT_FALSE(snp_detect_cached());
    EXPECT_EQ(snp_known_active, 0);
    machine().msrs[MSR_SEV_STATUS] = 0x7;
    machine().msrs[MSR_SVSM_CAA] = 0x5000;
    EXPECT_TRUE(snp_detect_cached());
    EXPECT_EQ(guest_vmpl, 0xff);
    EXPECT_EQ(svsm_area_phys, 0x5000u);
    EXPECT_EQ(validate_needs_touch, 1);
    size_t asked = machine().cpuid_calls.size();
    machine().msrs[MSR_SEV_STATUS] = 0;
    EXPECT_TRUE(snp_detect_cached());
    EXPECT_EQ(machine().cpuid_calls.size(), asked) << "a known answer asks nothing";
}

TEST_F(feature_gate, CachedSnpTestKeepsAVmplFromTheSecretsPage) {
    machine().set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
    machine().set_cpuid(0x8000001f, {0x1000b | 1u << 28, 51, 0, 0});
    machine().msrs[MSR_SEV_STATUS] = 0x7;
    machine().msrs[MSR_SVSM_CAA] = 0x5000;
    guest_vmpl = 2;
    svsm_area_phys = 0x20000;
    EXPECT_TRUE(snp_detect_cached());
    EXPECT_EQ(guest_vmpl, 2);
    EXPECT_EQ(svsm_area_phys, 0x20000u);
}

TEST_F(feature_gate, NewTablesSelfTest) {
    // Not armed: nothing happens.
    EXPECT_EQ(enc_bit_selftest64(0x9000), 0x9000u);
    EXPECT_TRUE(machine().cr_writes.empty());
    cc_encrypt_mask = 1ull << 51;
    sev_msr_snapshot = 1;
    machine().cr3 = 0x5000;
    machine().cr4 = 0x6a0;  // PGE among others
    machine().rdrand_failures = 2;
    machine().rdrand_values = {0x0123456789abcdef};
    EXPECT_EQ(sev_before_cr3_switch(0x9000), 0x9000u);
    EXPECT_EQ(cbit_probe_word, 0x0123456789abcdefu);
    EXPECT_EQ(machine().rdrand_calls, 3);
    std::vector<std::pair<int, uint64_t>> writes = {{4, 0x620}, {3, 0x9000}, {3, 0x5000}, {4, 0x6a0}};
    EXPECT_EQ(machine().cr_writes, writes);
}

// New tables with a wrong encryption bit read the probe word as something
// else (ciphertext): the guest stops on the top page's stack, after giving
// back CR3 and CR4, and never returns the tables.
TEST_F(feature_gate, NewTablesSelfTestStopsOnADifference) {
    for (uint64_t difference : {1ull << 63, 1ull, ~0ull}) {
        SCOPED_TRACE(testing::Message() << std::hex << difference);
        reset_cc_state();
        cc_encrypt_mask = 1ull << 51;
        sev_msr_snapshot = 0x7;
        machine().cr3 = 0x5000;
        machine().cr4 = 0x6a0;
        machine().rdrand_values = {0x0123456789abcdef};
        machine().on_cr_write = [difference](int reg, uint64_t v) {
            if (reg == 3) cbit_probe_word ^= difference;  // through the new tables, and back
        };
        EXPECT_THROW(enc_bit_selftest64(0x9000), fake::halted);
        EXPECT_EQ(hv().halt_stacks, std::vector<uint64_t>{(uint64_t)-0x1000});
        std::vector<std::pair<int, uint64_t>> writes = {{4, 0x620}, {3, 0x9000}, {3, 0x5000}, {4, 0x6a0}};
        EXPECT_EQ(machine().cr_writes, writes);
    }
}

// The 32-bit entry's #VC work.
TEST(entry32, CpuidAnswersOverTheMsrProtocol) {
    reset_cc_state();
    hv().set_cpuid(0x8000001f, {0x1000b, 51, 3, 4});
    hv().set_cpuid(0x80000000, {0x8000001e, 0, 0, 0});
    hv().set_cpuid(5, {1, 2, 3, 4});
    struct {
        const char* what;
        uint32_t exit_code, leaf;
        int32_t result;
    } cases[] = {
        {"CPUID", 0x72, 5, 0},
        {"SEV leaf", 0x72, 0x8000001f, 0},
        {"not CPUID", 0x7b, 5, -1},
        {"highest extended leaf too low", 0x72, 0x80000000, -1},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        hv().msr_requests.clear();
        uint32_t regs[4] = {c.leaf, 0xbb, 0x7, 0xdd};
        EXPECT_EQ(vc_cpuid32_answer(c.exit_code, regs), c.result);
        if (c.result == 0) {
            hw::cpuid_regs want = hv().cpuid[{c.leaf, 0}];
            EXPECT_EQ(regs[0], want.eax);
            EXPECT_EQ(regs[1], want.ebx);
            EXPECT_EQ(regs[2], want.ecx);
            EXPECT_EQ(regs[3], want.edx);
            ASSERT_EQ(hv().msr_requests.size(), 4u);
            for (uint64_t r = 0; r < 4; r++)
                EXPECT_EQ(hv().msr_requests[r], (uint64_t)c.leaf << 32 | r << 30 | 4) << "no subleaf is sent";
        } else {
            EXPECT_EQ(regs[1], 0xbbu) << "a refused answer changes nothing";
        }
    }
    hv().set_cpuid(0x8000001f, {0x1, 51, 3, 4});
    uint32_t regs[4] = {0x8000001f, 0, 0, 0};
    EXPECT_EQ(vc_cpuid32_answer(0x72, regs), -1) << "SEV bit missing";
    hv().msr_answer = [](uint64_t) -> std::optional<uint64_t> { return 0x005 | 0x1000; };
    regs[0] = 5;
    EXPECT_EQ(vc_cpuid32_answer(0x72, regs), -1) << "bits 29:12 of a response";
}

TEST(entry32, GateFormat) {
    uint32_t table[64] = {};
    gate32_write(0x12345678, 29, table);
    EXPECT_EQ(table[58], 0x00085678u);
    EXPECT_EQ(table[59], 0x12348e00u);
    for (int i = 0; i < 64; i++)
        if (i != 58 && i != 59) {
            EXPECT_EQ(table[i], 0u) << i;
        }
}

}  // namespace
}  // namespace cc_test
