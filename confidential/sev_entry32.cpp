// The 32-bit entry's share of the SEV support: the encryption-bit query,
// the gate writer and the CPUID answers of its #VC handler over the GHCB
// MSR protocol. Compiled as 32-bit code into the image: no globals here,
// everything comes in arguments (the assembly finds the data relative to
// its own address).
#include "runtime/hw.h"

namespace varnu {

namespace {
constexpr uint32_t msr_sev_status = 0xc0010131;
constexpr uint32_t msr_ghcb = 0xc0010130;
constexpr uint32_t exit_cpuid = 0x72;
}  // namespace

extern "C" {

uint32_t sev_cbit_position() {
    if (hw::cpuid(0x80000000).eax < 0x8000001f) return 0;
    hw::cpuid_regs r = hw::cpuid(0x8000001f);
    if (!(r.eax & (1u << 1))) return 0;
    if (!(hw::rdmsr(msr_sev_status) & 1)) return 0;
    return r.ebx & 0x3f;
}

// One register of a CPUID leaf over the GHCB MSR protocol; 0 with the value,
// or -1 for a response of the wrong kind.
int32_t sev_msr_cpuid32(uint32_t reg, uint32_t leaf, uint32_t* value) {
    hw::wrmsr(msr_ghcb, (uint64_t)leaf << 32 | (uint64_t)reg << 30 | 0x004);
    hw::vmgexit();
    uint64_t response = hw::rdmsr(msr_ghcb);
    uint32_t low = (uint32_t)response;
    if ((low & 0xfff) != 0x005 || (low & 0x3ffff000u) != 0) return -1;
    *value = (uint32_t)(response >> 32);
    return 0;
}

// Present 32-bit interrupt gate, privilege 0, code selector 0x08.
void gate32_write(uint32_t handler, uint32_t vector, uint32_t* table) {
    table[vector * 2] = (handler & 0xffff) | 0x08u << 16;
    table[vector * 2 + 1] = (handler & 0xffff0000u) | 0x8e00;
}

// The 32-bit #VC handler's work: the CPUID that raised exit_code, answered
// into regs (eax, ebx, ecx, edx, as saved; eax holds the leaf). 0, or -1
// when the guest must end.
int32_t vc_cpuid32_answer(uint32_t exit_code, uint32_t* regs) {
    if (exit_code != exit_cpuid) return -1;
    uint32_t leaf = regs[0];
    uint32_t answer[4];
    for (uint32_t reg = 0; reg < 4; reg++)
        if (sev_msr_cpuid32(reg, leaf, &answer[reg])) return -1;
    if (leaf == 0x80000000 && answer[0] < 0x8000001f) return -1;
    if (leaf == 0x8000001f && !(answer[0] & (1u << 1))) return -1;
    for (uint32_t reg = 0; reg < 4; reg++) regs[reg] = answer[reg];
    return 0;
}

}  // extern "C"

}  // namespace varnu
