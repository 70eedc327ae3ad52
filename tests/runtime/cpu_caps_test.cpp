/*
 * Drives probe_cpu_caps against a fake machine whose CPUID answers, FPU behaviour and control
 * register 0 are scripted for each case. load resets the fake, installs leaves 0, 1, 7, 0x80000000
 * and 0x80000001 from a cpu_script and clears the global cpu_caps, so every case calls it before
 * probing. The tests then read cpu_caps and cpu_has_cap to see which feature words get filled, how
 * family and model are derived, how the FPU probe and control register 0 interact, and that
 * ensure_cpu_caps issues no further CPUID once a probe has run.
 */
#include "runtime/cpu_caps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fakes/fake_machine.h"

using namespace varnu;
using fake::the_machine;

namespace {

constexpr uint32_t bit(int n) { return 1u << n; }

// "GenuineIntel" as EBX, EDX, ECX.
constexpr uint32_t GENU = 0x756e6547, INEI = 0x49656e69, NTEL = 0x6c65746e;

// One processor as CPUID describes it.
struct cpu_script {
    const char* name;
    uint32_t max_leaf;
    uint32_t leaf1_eax, leaf1_ecx, leaf1_edx;
    uint32_t leaf7_ecx;
    uint32_t max_ext;
    uint32_t ext_ecx, ext_edx;
    bool fpu;
};

// Resetting first clears any leaves and call records left by an earlier case. Clearing cpu_caps at
// the end makes the next probe start from all-zero words.
void load(const cpu_script& c) {
    auto& m = the_machine();
    m.reset();
    m.fpu_present = c.fpu;
    // The array order is EAX, EBX, ECX, EDX, so "ntel" goes in ECX and "ineI" in EDX.
    m.set_cpuid(0, {c.max_leaf, GENU, NTEL, INEI});
    m.set_cpuid(1, {c.leaf1_eax, 0, c.leaf1_ecx, c.leaf1_edx});
    m.set_cpuid(7, {0, 0, c.leaf7_ecx, 0});
    m.set_cpuid(0x80000000, {c.max_ext, 0, 0, 0});
    m.set_cpuid(0x80000001, {0, 0, c.ext_ecx, c.ext_edx});
    cpu_caps = {};
}

// Family in bits 11:8, model in 7:4, extended model in 19:16.
constexpr uint32_t signature(uint32_t family, uint32_t model, uint32_t ext_model) {
    // For example, signature(6, 0xa, 3) is 0x30000 | 0x600 | 0xa0 | 9 = 0x306a9. The "modern" row
    // expects model 0x3a from it, with the extended model above the model nibble. The low 9 is
    // never checked.
    return ext_model << 16 | family << 8 | model << 4 | 0x9;
}

}  // namespace

// Each row gives the expected level and model, and the five words that may be non-zero: word 0
// from leaf 1 EDX, word 1 from extended EDX, word 4 from leaf 1 ECX, word 6 from extended ECX and
// word 16 from leaf 7 ECX.
TEST(CpuCaps, ProbeFromScriptedCpuid) {
    // Bit 0 of EDX is also the bit the FPU probe sets, so rows can tell whether leaf 1 replaced
    // word 0 or the probe's bit stayed.
    const uint32_t edx = bit(0) | bit(4) | bit(25), ecx = bit(30) | bit(0);
    struct {
        cpu_script cpu;
        int level, model;
        uint32_t w0, w1, w4, w6, w16;
    } cases[] = {
        {{"modern", 0xd, signature(6, 0xa, 3), ecx, edx, bit(7), 0x80000008, 0x21, 0x2c100800, true},
         6, 0x3a, edx, 0x2c100800, ecx, 0x21, bit(7)},
        {{"family 5 ignores the extended model", 0xd, signature(5, 0xa, 3), ecx, edx, bit(7), 0x80000008, 1, 2,
          true},
         5, 0xa, edx, 2, ecx, 1, bit(7)},
        {{"no leaf 7", 6, signature(6, 1, 0), ecx, edx, bit(7), 0x80000008, 1, 2, true},
         6, 1, edx, 2, ecx, 1, 0},
        {{"no extended leaves", 0xd, signature(6, 1, 0), ecx, edx, bit(7), 0x80000000, 1, 2, true},
         6, 1, edx, 0, ecx, 0, bit(7)},
        {{"extended range not 0x8000xxxx", 0xd, signature(6, 1, 0), ecx, edx, 0, 0x90000001, 1, 2, true},
         6, 1, edx, 0, ecx, 0, 0},
        {{"leaf 1 clears the FPU probe's bit", 1, signature(6, 1, 0), 0, bit(4), 0, 0, 0, 0, true},
         6, 1, bit(4), 0, 0, 0, 0},
        {{"only leaf 0: the FPU probe's bit stays", 0, signature(6, 1, 0), ecx, edx, bit(7), 0, 0, 0, true},
         0, 0, 1, 0, 0, 0, 0},
        {{"only leaf 0 and no FPU", 0, 0, 0, 0, 0, 0, 0, 0, false}, 0, 0, 0, 0, 0, 0, 0},
        {{"leaf count beyond 0xffff: no leaf 1", 0x10000, signature(6, 1, 0), ecx, edx, bit(7), 0, 0, 0, true},
         0, 0, 1, 0, 0, 0, bit(7)},
    };
    // max_leaf 6 skips leaf 7, leaving word 16 at 0. max_ext 0x80000000, or a value outside
    // 0x8000xxxx, leaves words 1 and 6 at 0. max_leaf 0 or 0x10000 leaves leaf 1 unread, so level
    // and model stay 0 and word 0 holds only the FPU bit. In the 0x10000 row, leaf 7 is still
    // read.
    for (auto& c : cases) {
        load(c.cpu);
        probe_cpu_caps();
        SCOPED_TRACE(c.cpu.name);
        EXPECT_EQ(cpu_caps.probed, 1);
        EXPECT_EQ(std::string(cpu_caps.vendor_text, 12), "GenuineIntel");
        EXPECT_EQ(cpu_caps.level, c.level);
        EXPECT_EQ(cpu_caps.family, c.level);
        EXPECT_EQ(cpu_caps.model, c.model);
        EXPECT_EQ(cpu_caps.feature_words[0], c.w0);
        EXPECT_EQ(cpu_caps.feature_words[1], c.w1);
        EXPECT_EQ(cpu_caps.feature_words[4], c.w4);
        EXPECT_EQ(cpu_caps.feature_words[6], c.w6);
        EXPECT_EQ(cpu_caps.feature_words[16], c.w16);
        // Every word not named in the row must be zero, which catches a leaf stored into the wrong
        // slot.
        for (unsigned w = 0; w < cpu_cap_words; w++) {
            if (w != 0 && w != 1 && w != 4 && w != 6 && w != 16) {
                EXPECT_EQ(cpu_caps.feature_words[w], 0u) << w;
            }
        }
        // Per these checks, CAP_TSC reads word 0 bit 4, CAP_RDRAND reads word 4 bit 30 and
        // CAP_7_0_ECX_BIT7 reads word 16 bit 7.
        EXPECT_EQ(cpu_has_cap(CAP_TSC), (c.w0 & bit(4)) != 0);
        EXPECT_EQ(cpu_has_cap(CAP_RDRAND), (c.w4 & bit(30)) != 0);
        EXPECT_EQ(cpu_has_cap(CAP_7_0_ECX_BIT7), (c.w16 & bit(7)) != 0);
    }
}

TEST(CpuCaps, FpuProbe) {
    // With max_leaf 0, leaf 1 is never read, so word 0 holds only what the FPU probe sets.
    cpu_script only_leaf0{"", 0, 0, 0, 0, 0, 0, 0, 0, true};
    struct {
        const char* name;
        bool present;
        uint16_t status, control;
        uint64_t cr0;
        bool found;
    } cases[] = {
        {"default control word", true, 0, 0x037f, 0x11, true},
        {"only the masked bits count", true, 0, 0x0f3f, 0x11, true},
        {"busy status", true, 0x0001, 0x037f, 0x11, false},
        {"infinity control bit", true, 0, 0x137f, 0x11, false},
        {"nothing stored", false, 0, 0x037f, 0x11, false},
        {"EM and TS are cleared first", true, 0, 0x037f, 0x8000001f, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(only_leaf0);
        auto& m = the_machine();
        m.fpu_present = c.present;
        m.fpu_status = c.status;
        m.fpu_control = c.control;
        m.cr0 = c.cr0;
        probe_cpu_caps();
        // load resets the counter, so exactly one FPU initialisation per probe is expected.
        EXPECT_EQ(m.fpu_inits, 1);
        EXPECT_EQ(cpu_has_cap(CAP_FPU), c.found);
        // Mask 0xc covers CR0 bits 2 and 3, EM and TS. For example, 0x8000001f must end as
        // 0x80000013.
        EXPECT_EQ(m.cr0, c.cr0 & ~uint64_t(0xc));
        // Control register 0 is written only when it had EM or TS set.
        EXPECT_EQ(m.cr_writes.size(), (c.cr0 & 0xc) ? 1u : 0u);
    }
}

TEST(CpuCaps, ProbesOnceUnlessAskedAgain) {
    // This row has leaf 1 ECX bit 30 and EDX bit 4 set, so both RDRAND and TSC read true.
    load({"", 0xd, signature(6, 1, 0), bit(30), bit(4), 0, 0x80000001, 0, 0, true});
    // The first cpu_has_cap call probes on demand, since load cleared cpu_caps.
    EXPECT_TRUE(cpu_has_cap(CAP_TSC));
    size_t calls = the_machine().cpuid_calls.size();
    EXPECT_GT(calls, 0u);
    EXPECT_TRUE(cpu_has_cap(CAP_RDRAND));
    ensure_cpu_caps();
    EXPECT_EQ(the_machine().cpuid_calls.size(), calls);

    // A direct probe asks the processor again and sees what changed.
    the_machine().set_cpuid(1, {0, 0, 0, 0});
    // probe_cpu_caps re-issues CPUID even when caps are already probed, so the emptied leaf 1
    // clears TSC.
    probe_cpu_caps();
    EXPECT_GT(the_machine().cpuid_calls.size(), calls);
    EXPECT_FALSE(cpu_has_cap(CAP_TSC));

    // Bits beyond the feature words are never set.
    std::memset(cpu_caps.feature_words, 0xff, sizeof(cpu_caps.feature_words));
    EXPECT_TRUE(cpu_has_cap(cpu_cap_words * 32 - 1));
    EXPECT_FALSE(cpu_has_cap(cpu_cap_words * 32));
    EXPECT_FALSE(cpu_has_cap(-1));
}

TEST(CpuCaps, RawCpuid) {
    the_machine().reset();
    // The third argument is the subleaf. The fake records each call as a (leaf, subleaf) pair.
    the_machine().set_cpuid(0x8000001f, {1, 2, 3, 4}, 5);
    uint32_t a, b, c, d;
    cpuid_raw(0x8000001f, 5, &a, &b, &c, &d);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(d, 4u);
    ASSERT_EQ(the_machine().cpuid_calls.size(), 1u);
    EXPECT_EQ(the_machine().cpuid_calls[0], std::make_pair(0x8000001fu, 5u));
}
