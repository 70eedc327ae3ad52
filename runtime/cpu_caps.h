// What the decompressor side knows about the processor: probed once into
// cpu_caps and asked by feature bit number (word * 32 + bit).
#pragma once
#include "runtime/types.h"

namespace varnu {

constexpr unsigned cpu_cap_words = 22;

// Feature words filled by the probe; the others stay 0.
enum : unsigned {
    CAP_WORD_1_EDX = 0,         // CPUID 1 EDX (bit 0 also from the FPU probe)
    CAP_WORD_81_EDX = 1,        // CPUID 0x80000001 EDX
    CAP_WORD_1_ECX = 4,         // CPUID 1 ECX
    CAP_WORD_81_ECX = 6,        // CPUID 0x80000001 ECX
    CAP_WORD_7_0_ECX = 16,      // CPUID 7.0 ECX
};

// The bits the image asks for.
enum : int {
    CAP_FPU = CAP_WORD_1_EDX * 32 + 0,
    CAP_TSC = CAP_WORD_1_EDX * 32 + 4,        // time-stamp counter
    CAP_RDRAND = CAP_WORD_1_ECX * 32 + 30,    // 158
    CAP_7_0_ECX_BIT7 = CAP_WORD_7_0_ECX * 32 + 7,  // 519
};

struct cpu_caps_record {
    char vendor_text[12];  // EBX, EDX, ECX of leaf 0; not terminated
    int32_t level;         // bits 11:8 of leaf 1 EAX
    int32_t family;        // the same value: the extended family is not added
    int32_t model;         // bits 7:4, plus bits 19:16 << 4 from family 6 on
    uint32_t feature_words[cpu_cap_words];
    uint8_t probed;
};
extern cpu_caps_record cpu_caps;

void probe_cpu_caps();
void ensure_cpu_caps();
bool cpu_has_cap(int bit);
void cpuid_raw(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);

}  // namespace varnu
