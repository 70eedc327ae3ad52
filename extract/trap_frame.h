// The register frame that every early exception entry stub builds on the
// interrupted stack, lowest address first: the fifteen general registers the
// stub pushes, the error code (pushed by the processor, or a zero the NMI
// stub pushes in its place), then the processor's own frame. The offsets are
// shared with the assembly, which checks its push and pop order against
// them as it assembles; the structure below is checked against them here.
#pragma once

#define TF_R15 0
#define TF_R14 8
#define TF_R13 16
#define TF_R12 24
#define TF_RBP 32
#define TF_RBX 40
#define TF_R11 48
#define TF_R10 56
#define TF_R9 64
#define TF_R8 72
#define TF_RAX 80
#define TF_RCX 88
#define TF_RDX 96
#define TF_RSI 104
#define TF_RDI 112
#define TF_ERROR_CODE 120
#define TF_RIP 128
#define TF_CS 136
#define TF_RFLAGS 144
#define TF_RSP 152
#define TF_SS 160
#define TF_SIZE 168

#if !defined(__ASSEMBLER__)
#include "runtime/types.h"

namespace varnu {

struct trap_frame {
    uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8;
    uint64_t rax, rcx, rdx, rsi, rdi;
    uint64_t error_code;
    uint64_t rip, cs, rflags, rsp, ss;
};

static_assert(sizeof(trap_frame) == TF_SIZE);
static_assert(__builtin_offsetof(trap_frame, r15) == TF_R15);
static_assert(__builtin_offsetof(trap_frame, r14) == TF_R14);
static_assert(__builtin_offsetof(trap_frame, r13) == TF_R13);
static_assert(__builtin_offsetof(trap_frame, r12) == TF_R12);
static_assert(__builtin_offsetof(trap_frame, rbp) == TF_RBP);
static_assert(__builtin_offsetof(trap_frame, rbx) == TF_RBX);
static_assert(__builtin_offsetof(trap_frame, r11) == TF_R11);
static_assert(__builtin_offsetof(trap_frame, r10) == TF_R10);
static_assert(__builtin_offsetof(trap_frame, r9) == TF_R9);
static_assert(__builtin_offsetof(trap_frame, r8) == TF_R8);
static_assert(__builtin_offsetof(trap_frame, rax) == TF_RAX);
static_assert(__builtin_offsetof(trap_frame, rcx) == TF_RCX);
static_assert(__builtin_offsetof(trap_frame, rdx) == TF_RDX);
static_assert(__builtin_offsetof(trap_frame, rsi) == TF_RSI);
static_assert(__builtin_offsetof(trap_frame, rdi) == TF_RDI);
static_assert(__builtin_offsetof(trap_frame, error_code) == TF_ERROR_CODE);
static_assert(__builtin_offsetof(trap_frame, rip) == TF_RIP);
static_assert(__builtin_offsetof(trap_frame, cs) == TF_CS);
static_assert(__builtin_offsetof(trap_frame, rflags) == TF_RFLAGS);
static_assert(__builtin_offsetof(trap_frame, rsp) == TF_RSP);
static_assert(__builtin_offsetof(trap_frame, ss) == TF_SS);

}  // namespace varnu
#endif
