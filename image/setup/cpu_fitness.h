// Whether the processor can run the kernel, with a report of what it lacks
// and the vendor work-arounds that switch disabled features on first.
#pragma once
#include "runtime/types.h"

namespace varnu::setup {

constexpr int CPU_WORDS = 22;

// The setup program's own processor record; the word numbering is that of
// the runtime's cpu_caps: 0 CPUID 1 EDX, 1 CPUID 0x80000001 EDX, 4 CPUID 1
// ECX, 6 CPUID 0x80000001 ECX, 16 CPUID 7.0 ECX.
struct setup_cpu_record {
    uint32_t vendor[3];  // EBX, EDX, ECX of leaf 0
    int32_t level;
    int32_t family;
    int32_t model;
    uint32_t words[CPU_WORDS];
    uint8_t probed;
};
extern setup_cpu_record setup_cpu_caps;
extern uint32_t cpu_missing_words[CPU_WORDS];
extern const uint32_t required_cpu_words[CPU_WORDS];
constexpr int REQUIRED_CPU_LEVEL = 64;

void setup_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
void setup_cpu_probe();
uint32_t cpu_check_required();
int32_t cpu_level_gate(int32_t* cpu_level, int32_t* req_level, uint32_t** missing);
int32_t report_cpu_fitness();

}  // namespace varnu::setup
