// Whether the processor can run the kernel at all, decided before long mode
// is entered: cpu_support_check (image/cpu_check.S), and the leaf 1 EDX word
// that it shares with the setup program's fitness check.
#pragma once

// Leaf 1 EDX features the kernel needs: FPU, PSE, MSR, PAE, CX8, PGE, CMOV,
// FXSR, SSE and SSE2.
#define CPU_REQUIRED_LEAF1_EDX 0x0700a169

#if !defined(__ASSEMBLER__)
#include "runtime/types.h"

namespace varnu {

constexpr uint32_t required_leaf1_edx = CPU_REQUIRED_LEAF1_EDX;

// 0 in eax when the processor is usable, 1 when it is not; flags kept.
// 32-bit code whose bytes decode the same in 64-bit mode.
extern "C" uint32_t cpu_support_check();

}  // namespace varnu
#endif
