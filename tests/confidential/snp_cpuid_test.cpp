// Lookups in the SNP CPUID table and the fields filled in at query time.
#include "cc_fixture.h"

namespace cc_test {
namespace {

using namespace varnu;

// CR4 bits 18 and 22; tests store them in machine().cr4 to switch the leaf 1 OSXSAVE bit, the leaf
// 7 PKE bit and the leaf 0xd XCR0 read on or off.
constexpr uint64_t CR4_OSXSAVE = 1ull << 18, CR4_PKE = 1ull << 22;

// The hypervisor callback of a test: counts its calls and answers from the
// fake hypervisor's CPUID.
struct callback_log {
    // Each (leaf, subleaf) the table code passed to the callback, in call order; an empty list
    // shows that no fix-up consulted the hypervisor.
    std::vector<std::pair<uint32_t, uint32_t>> asked;
};
// context must point at a callback_log; the query's leaf and subleaf are logged before it is
// answered, so even a question the hypervisor cannot answer is counted.
void test_callback(void* context, cpuid_query* q) {
    static_cast<callback_log*>(context)->asked.push_back({q->leaf, q->subleaf});
    auto it = hv().cpuid.find({q->leaf, q->subleaf});
    // A leaf the hypervisor was never given answers all zeros, so a fix-up that asks about an
    // unknown leaf gets zero registers rather than failing.
    hw::cpuid_regs r = it == hv().cpuid.end() ? hw::cpuid_regs{0, 0, 0, 0} : it->second;
    q->eax = r.eax;
    q->ebx = r.ebx;
    q->ecx = r.ecx;
    q->edx = r.edx;
}

struct snp_table : cc_test_base {
    callback_log log;
    // Each register starts as 0xdead so a test can see which ones the lookup wrote; the result
    // code is checked against expected_result, and the query is returned even when the lookup
    // fails.
    cpuid_query ask(uint32_t leaf, uint32_t subleaf, int expected_result = 0) {
        cpuid_query q = {leaf, subleaf, 0xdead, 0xdead, 0xdead, 0xdead};
        EXPECT_EQ(snp_cpuid_from_table(test_callback, &log, &q), expected_result);
        return q;
    }
};

// Without an installed table every leaf, standard or extended, gets -95, the caller's registers (1
// to 4) are left as they were, and the hypervisor is never asked.
TEST_F(snp_table, NoTableLeavesTheQueryAlone) {
    for (uint32_t leaf : {0u, 1u, 0xdu, 0x80000000u}) {
        cpuid_query q = {leaf, 0, 1, 2, 3, 4};
        EXPECT_EQ(snp_cpuid_from_table(test_callback, &log, &q), -95);
        EXPECT_EQ(q.eax, 1u);
        EXPECT_EQ(q.edx, 4u);
    }
    EXPECT_TRUE(log.asked.empty());
}

TEST_F(snp_table, TopLeavesAreTheLastRowsOfTheirLeaf) {
    // Rows are in no particular order and leaf 0 appears twice: its last row (EAX 0xd) sets the
    // standard top, not the earlier 0x10, and each range takes its top from the EAX of its own
    // leaf's last row.
    install_table({row(0, 0, 0x10, 0, 0, 0), row(0x80000000, 0, 0x80000021, 0, 0, 0), row(0, 0, 0xd, 0, 0, 0),
                   row(0x40000000, 0, 0x40000001, 0, 0, 0)});
    EXPECT_EQ(snp_top_leaf_std, 0xdu);
    EXPECT_EQ(snp_top_leaf_hyp, 0x40000001u);
    EXPECT_EQ(snp_top_leaf_ext, 0x80000021u);
}

TEST_F(snp_table, RowsMatchOnSubleafOnlyForIndexedLeaves) {
    // Leaf 2 has a single row for subleaf 0, yet it answers subleaf 7; leaves 4 and 0x8000001d
    // have a row per subleaf and each query finds its own.
    install_table({row(0, 0, 0x20, 0, 0, 0), row(2, 0, 0x2a, 0, 0, 0), row(4, 1, 0x41, 0, 0, 0),
                   row(4, 0, 0x40, 0, 0, 0), row(0x80000000, 0, 0x8000001f, 0, 0, 0),
                   row(0x8000001d, 0, 0x1d0, 0, 0, 0), row(0x8000001d, 2, 0x1d2, 0, 0, 0)});
    EXPECT_EQ(ask(2, 7).eax, 0x2au) << "leaf 2 ignores its subleaf";
    EXPECT_EQ(ask(4, 0).eax, 0x40u);
    EXPECT_EQ(ask(4, 1).eax, 0x41u);
    EXPECT_EQ(ask(0x8000001d, 2).eax, 0x1d2u);
    // Not in the table, within the extended range: zeros, no fix-up.
    cpuid_query q = ask(0x8000001d, 3);
    EXPECT_EQ(q.eax | q.ebx | q.ecx | q.edx, 0u);
    // None of these leaves has a fix-up, so no lookup here called back into the hypervisor.
    EXPECT_TRUE(log.asked.empty());
}

// Every leaf with rows for subleaves 0 and 1: a leaf whose answer depends on
// the subleaf finds the row of the subleaf asked, any other leaf its first
// row. ECX bits 15:8 tell the rows apart, bits that no fix-up touches.
TEST_F(snp_table, EveryLeafMatchesOnSubleafExactlyWhenItsAnswerDependsOnIt) {
    for (uint32_t leaf : leaves_to_check()) {
        SCOPED_TRACE(testing::Message() << std::hex << "leaf 0x" << leaf);
        // Each leaf gets a fresh state and a table of its own, so the top leaf and rows of one
        // iteration cannot answer the next.
        reset_cc_state();
        // EAX 2 (XSAVEC) and XCR0 input 1 keep leaf 0xd's rows usable.
        install_table({row(leaf, 0, 2, 0, 0x0a00, 0, 1), row(leaf, 1, 2, 0, 0x0b00, 0, 1)});
        cpuid_query q = ask(leaf, 1);
        // Bits 15:8 of ECX name the row that answered: 0x0b00 >> 8 gives 0x0b for the subleaf-1
        // row, 0x0a for the subleaf-0 row.
        EXPECT_EQ(q.ecx >> 8 & 0xff, answer_depends_on_subleaf(leaf) ? 0x0bu : 0x0au);
        q = ask(leaf, 0);
        EXPECT_EQ(q.ecx >> 8 & 0xff, 0x0au);
    }
}

TEST_F(snp_table, MissingLeavesByRange) {
    // Standard top 0x10, extended top 0x80000008, and no row for 0x40000000, so the hypervisor
    // range's top is 0.
    install_table({row(0, 0, 0x10, 0, 0, 0), row(0x80000000, 0, 0x80000008, 0, 0, 0)});
    // The hypervisor could answer 0x8000001e, but that leaf lies above the extended top, so it
    // must not be asked.
    hv().set_cpuid(0x8000001e, {0xe1, 0xe2, 0xe3, 0xe4});
    hv().set_cpuid(1, {0x11, 0x22000000, 0x33, 0x200});
    struct {
        uint32_t leaf;
        bool asks_hypervisor;
    } cases[] = {
        {0x10, false},        // at the standard top, no fix-up for it
        {1, true},            // within the standard range: the leaf-1 fix-up runs
        {0x11, false},        // above the standard top, below the hypervisor range
        {0x3fffffff, false},
        {0x40000000, false},  // above the hypervisor top (0)
        {0x80000008, false},
        {0x8000001e, false},  // above the extended top: no fix-up
        {0xffffffff, false},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "leaf 0x" << c.leaf);
        log.asked.clear();
        cpuid_query q = ask(c.leaf, 0);
        // A case asks the hypervisor exactly when its fix-up runs, which here is only leaf 1.
        EXPECT_EQ(!log.asked.empty(), c.asks_hypervisor);
        // Leaf 1's fix-up copies APIC fields from the hypervisor's answer, so its registers are
        // not all zero.
        if (c.leaf != 1) {
            EXPECT_EQ(q.eax | q.ebx | q.ecx | q.edx, 0u);
        }
    }
}

// A leaf missing from the table at or below the top standard leaf still has
// its fix-up; above it, none.
TEST_F(snp_table, MissingLeafUpToTheStandardTopIsFixedUp) {
    // The x2APIC identifier 0x42 is given only for subleaf 0; the query below asks subleaf 1, and
    // the fix-up reads subleaf 0 regardless.
    hv().set_cpuid(0xb, {0, 0, 0, 0x42}, 0);
    struct {
        uint32_t top;
        uint32_t edx;  // leaf 0xb's x2APIC identifier
    } cases[] = {{0xa, 0}, {0xb, 0x42}, {0xc, 0x42}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "top 0x" << c.top);
        log.asked.clear();
        install_table({row(0, 0, c.top, 0, 0, 0)});
        cpuid_query q = ask(0xb, 1);
        EXPECT_EQ(q.edx, c.edx);
        EXPECT_EQ(q.eax | q.ebx | q.ecx, 0u);
        // With top 0xa, leaf 0xb is out of range: no callback and EDX 0. With top 0xb or 0xc one
        // callback supplies EDX 0x42.
        EXPECT_EQ(log.asked.size(), c.edx ? 1u : 0u);
    }
}

TEST_F(snp_table, Leaf8000001eFixUpEvenWhenMissing) {
    // Extended top 0x80000021, so 0x8000001e is within range although no row for it exists.
    install_table({row(0x80000000, 0, 0x80000021, 0, 0, 0)});
    hv().set_cpuid(0x8000001e, {0xaabbccdd, 0x1234, 0x5678, 0x9});
    cpuid_query q = ask(0x8000001e, 0);
    EXPECT_EQ(q.eax, 0xaabbccddu);
    // The missing row counts as zeros: EAX comes whole from the hypervisor, EBX and ECX take only
    // its low byte (0x1234 becomes 0x34, 0x5678 becomes 0x78), and EDX stays 0.
    EXPECT_EQ(q.ebx, 0x34u);
    EXPECT_EQ(q.ecx, 0x78u);
    EXPECT_EQ(q.edx, 0u);
    install_table({row(0x80000000, 0, 0x80000021, 0, 0, 0), row(0x8000001e, 0, 1, 0xff00, 0xff00, 7)});
    q = ask(0x8000001e, 0);
    EXPECT_EQ(q.eax, 0xaabbccddu);
    // With a row, the table's bits above the low byte stay and the hypervisor's low byte is merged
    // in: 0xff00 with 0x34 gives 0xff34; EDX 7 comes from the row.
    EXPECT_EQ(q.ebx, 0xff34u);
    EXPECT_EQ(q.ecx, 0xff78u);
    EXPECT_EQ(q.edx, 7u);
}

TEST_F(snp_table, Leaf1TakesApicFieldsFromTheHypervisor) {
    install_table({row(0, 0, 0xd, 0, 0, 0), row(1, 0, 0xa00f11, 0x00ffffff, 1u << 27, 0xffffffff)});
    hv().set_cpuid(1, {0, 0x07000000, 0, 0});  // APIC id 7, no on-chip APIC bit
    cpuid_query q = ask(1, 0);
    // The top byte of EBX, the APIC id, is replaced by the hypervisor's 7, while the row's lower
    // 24 bits stay: 0x00ffffff becomes 0x07ffffff.
    EXPECT_EQ(q.ebx, 0x07ffffffu);
    // The row's EDX of all ones loses bit 9 (0x200) because the hypervisor's EDX has it clear:
    // 0xffffffff becomes 0xfffffdff.
    EXPECT_EQ(q.edx, 0xfffffdffu);
    EXPECT_EQ(q.ecx, 1u << 27) << "OSXSAVE stays set although CR4.OSXSAVE is clear";
    install_table({row(0, 0, 0xd, 0, 0, 0), row(1, 0, 0, 0, 0, 0)});
    machine().cr4 = CR4_OSXSAVE;
    // OSXSAVE is set when either the row or CR4.OSXSAVE has it: here the row is 0 and CR4 supplies
    // the bit.
    EXPECT_EQ(ask(1, 0).ecx, 1u << 27);
}

TEST_F(snp_table, Leaf7MirrorsCr4Pke) {
    // ECX bit 4 of leaf 7 follows CR4.PKE alone: the row's 0x10 is cleared while CR4.PKE is clear,
    // and once it is set both subleaves report it, even subleaf 1 whose row is 0.
    install_table({row(0, 0, 0xd, 0, 0, 0), row(7, 0, 0, 0, 0x10, 0), row(7, 1, 0, 0, 0, 0)});
    EXPECT_EQ(ask(7, 0).ecx, 0u);
    machine().cr4 = CR4_PKE;
    EXPECT_EQ(ask(7, 0).ecx, 0x10u);
    EXPECT_EQ(ask(7, 1).ecx, 0x10u);
    EXPECT_TRUE(log.asked.empty());
}

TEST_F(snp_table, LeafBTakesTheX2ApicIdOfSubleaf0) {
    // The hypervisor gives different x2APIC ids for subleaves 0 (0x42) and 1 (0x99), which shows
    // which subleaf the fix-up asks.
    install_table({row(0, 0, 0xd, 0, 0, 0), row(0xb, 0, 1, 2, 0x100, 0), row(0xb, 1, 4, 8, 0x201, 0)});
    hv().set_cpuid(0xb, {9, 9, 9, 0x42}, 0);
    hv().set_cpuid(0xb, {9, 9, 9, 0x99}, 1);
    cpuid_query q = ask(0xb, 1);
    EXPECT_EQ(q.eax, 4u);
    EXPECT_EQ(q.ebx, 8u);
    EXPECT_EQ(q.ecx, 0x201u);
    // EAX, EBX and ECX come from the table's subleaf-1 row; EDX is the hypervisor's subleaf-0
    // value, fetched with exactly one callback.
    EXPECT_EQ(q.edx, 0x42u);
    ASSERT_EQ(log.asked.size(), 1u);
    EXPECT_EQ(log.asked[0], (std::pair<uint32_t, uint32_t>{0xb, 0}));
}

TEST_F(snp_table, XsaveRowsOfOtherConfigurationsArePassedOver) {
    // Both rows are for leaf 0xd subleaf 0, with XCR0 inputs 0x7 and 0x3. With CR4.OSXSAVE clear
    // the lookup's XCR0 is 1, which only 0x3 matches once bit 1 is set aside (0x7 leaves 5).
    install_table({row(0, 0, 0xd, 0, 0, 0), row(0xd, 0, 0x7, 0x111, 0, 0, 0x7, 0), row(0xd, 0, 0x3, 0x222, 0, 0, 0x3, 0)});
    EXPECT_EQ(ask(0xd, 0).eax, 0x3u) << "the second row, whose XCR0 input less bit 1 is 1";
    // Both rows name XCR0 input 1, but the first also has XSS input 0x100; with IA32_XSS at 0 that
    // row is skipped and the second answers.
    install_table({row(0, 0, 0xd, 0, 0, 0), row(0xd, 0, 0x1, 0, 0, 0, 0x1, 0x100), row(0xd, 0, 0x5, 0, 0, 0, 0x1, 0)});
    EXPECT_EQ(ask(0xd, 0).eax, 0x5u) << "a row with an XSS input is passed over";
}

TEST_F(snp_table, XsaveSizes) {
    struct {
        const char* what;
        uint32_t subleaf;
        uint64_t xcr0;        // XGETBV(0); CR4.OSXSAVE set
        uint64_t xss;         // IA32_XSS
        uint32_t sub1_eax;    // the table's leaf 0xd subleaf 1 EAX
        // Rows for the XSAVE components, as row(0xd, component, size, offset, ...): EAX is the
        // component's size and EBX its offset in the standard layout.
        std::vector<snp_cpuid_row> components;
        int result;
        uint32_t size;
    } cases[] = {
        {"standard, one component", 0, 0x7, 0, 0, {row(0xd, 2, 256, 576, 0, 0)}, 0, 832},
        {"standard, no row for an enabled component", 0, 0x7, 0, 0, {}, -22, 0},
        {"standard, the largest end counts", 0, 0x7 | 0x20, 0, 0,
         {row(0xd, 5, 64, 1088, 0, 0), row(0xd, 2, 256, 576, 0, 0)}, 0, 1152},
        {"compacted with XSAVEC", 1, 0x7, 0xffff, 0x2, {row(0xd, 2, 256, 576, 0, 0)}, 0, 832},
        {"compacted with XSAVES adds IA32_XSS", 1, 0x7, 0x100, 0x8,
         {row(0xd, 2, 256, 576, 0, 0), row(0xd, 8, 16, 0, 0, 0)}, 0, 848},
        {"XSAVES without a row for an XSS component", 1, 0x7, 0x100, 0x8, {row(0xd, 2, 256, 576, 0, 0)}, -22, 0},
        {"neither XSAVEC nor XSAVES", 1, 0x7, 0, 0x1, {row(0xd, 2, 256, 576, 0, 0)}, -22, 0},
        {"duplicate component rows count once", 1, 0x7, 0, 0x2,
         {row(0xd, 2, 256, 576, 0, 0), row(0xd, 2, 512, 576, 0, 0)}, 0, 832},
        {"rows of components that are not enabled are skipped", 0, 0x3, 0, 0, {row(0xd, 2, 256, 576, 0, 0)}, 0,
         0x240},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_cc_state();
        machine().cr4 = CR4_OSXSAVE;
        hv().xcr0 = c.xcr0;
        // MSR 0xda0 holds IA32_XSS, which only the XSAVES case reads.
        machine().msrs[0xda0] = c.xss;
        // The table's EBX of 0x999 never appears in the expected sizes, so EBX must be computed
        // from the component rows rather than copied.
        std::vector<snp_cpuid_row> rows = {row(0, 0, 0xd, 0, 0, 0), row(0xd, 0, 0x7, 0x999, 0, 0, 0x1, 0),
                                           row(0xd, 1, c.sub1_eax, 0x999, 0, 0, 0x1, 0)};
        rows.insert(rows.end(), c.components.begin(), c.components.end());
        install_table(rows);
        cpuid_query q = ask(0xd, c.subleaf, c.result);
        if (c.result == 0) {
            EXPECT_EQ(q.ebx, c.size);
        }
    }
}

// With CR4.OSXSAVE clear, XCR0 is not read and is treated as x87 only; component 2's row is
// ignored and EBX is the 576-byte (0x240) base.
TEST_F(snp_table, XsaveWithoutOsxsaveCountsOnlyX87) {
    install_table({row(0, 0, 0xd, 0, 0, 0), row(0xd, 0, 0x7, 0, 0, 0, 0x1, 0), row(0xd, 2, 256, 576, 0, 0)});
    hv().xcr0 = 0x7;  // not read: CR4.OSXSAVE is clear
    EXPECT_EQ(ask(0xd, 0).ebx, 0x240u);
}

TEST_F(snp_table, MsrFallbackTerminatesWhenTheHypervisorFails) {
    // Every MSR request is answered with 0x7, which the fallback does not accept as an answer, so
    // it ends the guest with reason (1, 5).
    hv().msr_answer = [](uint64_t) -> std::optional<uint64_t> { return 0x7; };
    cpuid_query q = {1, 0, 0, 0, 0, 0};
    EXPECT_THROW(snp_cpuid_msr_fallback(nullptr, &q), fake::halted);
    EXPECT_EQ(last_termination(), (termination{1, 5}));
    reset_cc_state();
    hv().set_cpuid(1, {5, 6, 7, 8});
    // After the reset the hypervisor answers normally, and the same query, reused after the halt,
    // is filled: EBX 6.
    snp_cpuid_msr_fallback(nullptr, &q);
    EXPECT_EQ(q.ebx, 6u);
}

}  // namespace
}  // namespace cc_test
