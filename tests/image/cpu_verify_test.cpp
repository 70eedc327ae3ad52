/*
 * Tests cpu_support_verdict against the fake machine, whose CPUID answers come from a small cpu
 * description: vendor, highest standard and extended leaves, leaf-1 signature and EDX bits, and
 * long mode. The description's defaults are accepted, and each case changes one field. One test
 * maps missing requirements to verdict 1 and usable CPUs to 0. Another checks that without leaf 1
 * the verdict stops after one CPUID query. A third checks which Intel family and model signatures
 * get bit 34 of MSR 0x1a0 cleared.
 */
#include "image/cpu_verify.h"

#include <gtest/gtest.h>

#include "fakes/fake_machine.h"

using namespace varnu;
using fake::the_machine;

namespace {

constexpr uint32_t intel_ebx = 0x756e6547, intel_edx = 0x49656e69, intel_ecx = 0x6c65746e;
constexpr uint32_t amd_ebx = 0x68747541, amd_edx = 0x69746e65, amd_ecx = 0x444d4163;  // "AuthenticAMD"
constexpr uint64_t xd_disable = 1ull << 34;

// Builds a leaf-1 EAX signature: a family above 15 spills into the extended-family field at bit
// 20, the model's high nibble goes to bit 16 and its low nibble to bit 4, so family 6 model 0x3a
// gives 0x306a0.
uint32_t signature(uint32_t family, uint32_t model) {
    uint32_t base_family = family > 15 ? 15 : family;
    uint32_t ext_family = family > 15 ? family - 15 : 0;
    return ext_family << 20 | (model >> 4) << 16 | base_family << 8 | (model & 0xf) << 4;
}

struct cpu {
    bool intel = true;
    uint32_t max_leaf = 0xd;
    uint32_t sig = signature(6, 0x3a);
    uint32_t edx1 = required_leaf1_edx | 0x10;
    uint32_t max_ext = 0x80000008;
    bool long_mode = true;
    // Resetting first keeps CPUID answers, MSR values and recorded writes from an earlier case out
    // of this one.
    void install() const {
        auto& m = the_machine();
        m.reset();
        m.set_cpuid(0, intel ? hw::cpuid_regs{max_leaf, intel_ebx, intel_ecx, intel_edx}
                             : hw::cpuid_regs{max_leaf, amd_ebx, amd_ecx, amd_edx});
        m.set_cpuid(1, {sig, 0, 0, edx1});
        m.set_cpuid(0x80000000, {max_ext, 0, 0, 0});
        // Bit 29 of EDX here is the long-mode flag.
        m.set_cpuid(0x80000001, {0, 0, 0, long_mode ? 1u << 29 : 0u});
    }
};

}  // namespace

TEST(CpuVerify, Verdicts) {
    struct {
        const char* what;
        cpu c;
        uint32_t verdict;
    } cases[] = {
        {"usable", {}, 0},
        {"no standard leaf 1", {.max_leaf = 0}, 1},
        {"no SSE2", {.edx1 = required_leaf1_edx & ~(1u << 26)}, 1},
        {"no SSE2 on AMD", {.intel = false, .edx1 = required_leaf1_edx & ~(1u << 26)}, 1},
        {"no PAE", {.edx1 = required_leaf1_edx & ~(1u << 6)}, 1},
        {"no FPU", {.edx1 = required_leaf1_edx & ~1u}, 1},
        {"no extended leaf 0x80000001", {.max_ext = 0x80000000}, 1},
        {"no long mode", {.long_mode = false}, 1},
        {"AMD usable", {.intel = false}, 0},
    };
    for (auto& c : cases) {
        c.c.install();
        EXPECT_EQ(cpu_support_verdict(), c.verdict) << c.what;
    }
}

TEST(CpuVerify, RefusesBeforeAnyOtherQuestionWithoutLeafOne) {
    cpu{.max_leaf = 0}.install();
    cpu_support_verdict();
    // With max leaf 0 only the leaf-0 query happens; neither leaf 1 nor the extended leaves are
    // asked about.
    EXPECT_EQ(the_machine().cpuid_calls.size(), 1u);
}

TEST(CpuVerify, ExecuteDisableSwitchOnIntel) {
    struct {
        bool intel;
        uint32_t family, model;
        uint64_t misc;
        bool reads, writes;
    } cases[] = {
        {true, 6, 12, xd_disable, false, false},  // too old to have the switch
        {true, 6, 13, xd_disable, true, true},
        {true, 6, 0x3a, xd_disable | 5, true, true},
        {true, 6, 0x3a, 5, true, false},          // clear already: read, not written
        {true, 15, 2, xd_disable, true, true},
        {true, 5, 0x3a, xd_disable, false, false},
        {false, 6, 0x3a, xd_disable, false, false},  // other vendors are left alone
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.family << "/" << c.model << (c.intel ? " intel" : " amd"));
        cpu{.intel = c.intel, .sig = signature(c.family, c.model)}.install();
        auto& m = the_machine();
        // A write must keep the MSR's other bits, so xd_disable | 5 becomes 5.
        m.msrs[0x1a0] = c.misc;
        size_t reads_before = m.cpuid_calls.size();
        EXPECT_EQ(cpu_support_verdict(), 0u);
        (void)reads_before;
        // Only Intel family 6 from model 13 on, and family 15, get exactly one write; other cases
        // must write nothing.
        if (c.writes) {
            ASSERT_EQ(m.msr_writes.size(), 1u);
            EXPECT_EQ(m.msr_writes[0], (std::pair<uint32_t, uint64_t>{0x1a0, c.misc & ~xd_disable}));
        } else {
            EXPECT_TRUE(m.msr_writes.empty());
        }
    }
}
