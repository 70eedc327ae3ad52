// Whether the processor can run the kernel at all, decided before long mode
// is entered.
#pragma once
#include "runtime/types.h"

namespace varnu {

// Leaf 1 EDX features the kernel needs: FPU, PSE, MSR, PAE, CX8, PGE, CMOV,
// FXSR, SSE and SSE2. The setup program's fitness check uses the same word.
constexpr uint32_t required_leaf1_edx = 0x0700a169;

// 0 when the processor is usable, 1 when it is not. On Intel processors
// that have it, lifts the firmware's execute-disable switch on the way.
// Runs in 32-bit protected mode with paging off; it uses only registers and
// the stack. cpu_support_check (image/cpu_check.S) wraps it with the flags
// saved and cleared.
extern "C" uint32_t cpu_support_verdict();

}  // namespace varnu
