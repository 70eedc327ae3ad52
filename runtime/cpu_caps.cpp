#include "runtime/cpu_caps.h"

#include "runtime/hw.h"
#include "runtime/strlib.h"

namespace varnu {

cpu_caps_record cpu_caps;

namespace {

// Control register 0 (Intel SDM vol. 3A, 2.5): EM makes x87 instructions
// trap, TS makes the first one after a task switch trap.
constexpr uint64_t CR0_EM = 1u << 2;
constexpr uint64_t CR0_TS = 1u << 3;

// An FPU answers FNINIT with a clear status word and the default control
// word 0x037f; masked with 0x103f that reads 0x3f. Without one the preset
// 0xffff slots stay as they are.
bool fpu_present() {
    uint64_t cr0 = hw::read_cr0();
    if (cr0 & (CR0_EM | CR0_TS)) hw::write_cr0(cr0 & ~(CR0_EM | CR0_TS));
    hw::fpu_init();
    uint16_t status = 0xffff, control = 0xffff;
    hw::fpu_store_status(&status);
    hw::fpu_store_control(&control);
    return status == 0 && (control & 0x103f) == 0x3f;
}

}  // namespace

void cpuid_raw(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
    hw::cpuid_regs r = hw::cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

void probe_cpu_caps() {
    cpu_caps.probed = 1;
    if (fpu_present()) cpu_caps.feature_words[CAP_WORD_1_EDX] |= 1;

    hw::cpuid_regs r = hw::cpuid(0, 0);
    uint32_t max_leaf = r.eax;
    memcpy(cpu_caps.vendor_text + 0, &r.ebx, 4);
    memcpy(cpu_caps.vendor_text + 4, &r.edx, 4);
    memcpy(cpu_caps.vendor_text + 8, &r.ecx, 4);

    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        r = hw::cpuid(1, 0);
        cpu_caps.feature_words[CAP_WORD_1_EDX] = r.edx;
        cpu_caps.feature_words[CAP_WORD_1_ECX] = r.ecx;
        cpu_caps.level = (int32_t)((r.eax >> 8) & 0xf);
        cpu_caps.family = cpu_caps.level;
        cpu_caps.model = (int32_t)((r.eax >> 4) & 0xf);
        if (cpu_caps.family >= 6) cpu_caps.model += (int32_t)(((r.eax >> 16) & 0xf) << 4);
    }
    if (max_leaf > 6) cpu_caps.feature_words[CAP_WORD_7_0_ECX] = hw::cpuid(7, 0).ecx;

    uint32_t max_ext = hw::cpuid(0x80000000, 0).eax;
    if (max_ext >= 0x80000001 && (max_ext >> 16) == 0x8000) {
        r = hw::cpuid(0x80000001, 0);
        cpu_caps.feature_words[CAP_WORD_81_EDX] = r.edx;
        cpu_caps.feature_words[CAP_WORD_81_ECX] = r.ecx;
    }
}

void ensure_cpu_caps() {
    if (!cpu_caps.probed) probe_cpu_caps();
}

bool cpu_has_cap(int bit) {
    ensure_cpu_caps();
    // Bits outside the feature words are never set.
    if (bit < 0 || bit >= (int)(cpu_cap_words * 32)) return false;
    return (cpu_caps.feature_words[bit / 32] >> (bit % 32)) & 1;
}

}  // namespace varnu
