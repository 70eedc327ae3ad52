/*
 * Decides whether the processor can run the kernel, returning 0 when it can and 1 when it cannot.
 * It needs a standard leaf 1, every feature in required_leaf1_edx and an extended leaf 0x80000001
 * whose EDX bit 29 (long mode) is set. On processors matching the vendor check it first turns
 * execute-disable back on.
 */
#include "image/cpu_verify.h"

#include "runtime/hw.h"

namespace varnu {

namespace {
constexpr uint32_t msr_misc_enable = 0x1a0;
constexpr uint64_t misc_enable_xd_disable = 1ull << 34;
}  // namespace

extern "C" uint32_t cpu_support_verdict() {
    hw::cpuid_regs leaf0 = hw::cpuid(0);
    if (leaf0.eax < 1) return 1;

    // "GenuineIntel": firmware may have switched execute-disable off.
    if (leaf0.ebx == 0x756e6547 && leaf0.edx == 0x49656e69 && leaf0.ecx == 0x6c65746e) {
        uint32_t sig = hw::cpuid(1).eax;
        uint32_t family = ((sig >> 20) & 0xff) << 12 | ((sig >> 8) & 0xf);
        uint32_t model = ((sig >> 16) & 0xf) << 12 | ((sig >> 4) & 0xf);
        // Only family above 6, or family 6 from model 0xd on, has the misc-enable MSR read, and
        // the disable bit is written back only when set.
        if (family > 6 || (family == 6 && model >= 0xd)) {
            uint64_t misc = hw::rdmsr(msr_misc_enable);
            if (misc & misc_enable_xd_disable) hw::wrmsr(msr_misc_enable, misc & ~misc_enable_xd_disable);
        }
    }

    if ((hw::cpuid(1).edx & required_leaf1_edx) != required_leaf1_edx) return 1;
    // Leaf 0x80000001 is read only when the extended maximum leaf reaches it.
    if (hw::cpuid(0x80000000).eax < 0x80000001) return 1;
    if (!(hw::cpuid(0x80000001).edx & (1u << 29))) return 1;
    return 0;
}

}  // namespace varnu
