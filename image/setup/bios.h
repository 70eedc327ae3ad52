// The setup program's way to the BIOS: one register image per call, issued
// through bios_service_invoke. In the host build a scripted fake BIOS of
// the tests answers the calls.
#pragma once
#include "image/setup/layout.h"
#include "runtime/types.h"

namespace varnu::setup {

// The register image of one BIOS call. The general registers lie in the
// order of the processor's push-all (lowest address first), so the gate
// loads them with one pop-all; the stack-pointer slot is never loaded.
struct __attribute__((packed)) bios_reg_block {
    union { uint32_t edi; uint16_t di; };
    union { uint32_t esi; uint16_t si; };
    union { uint32_t ebp; uint16_t bp; };
    uint32_t esp_slot;
    union { uint32_t ebx; uint16_t bx; struct { uint8_t bl, bh; }; };
    union { uint32_t edx; uint16_t dx; struct { uint8_t dl, dh; }; };
    union { uint32_t ecx; uint16_t cx; struct { uint8_t cl, ch; }; };
    union { uint32_t eax; uint16_t ax; struct { uint8_t al, ah; }; };
    uint16_t gs, fs, es, ds;
    uint32_t eflags;
};
static_assert(sizeof(bios_reg_block) == 44);
static_assert(__builtin_offsetof(bios_reg_block, ebx) == 16);
static_assert(__builtin_offsetof(bios_reg_block, eax) == 28);
static_assert(__builtin_offsetof(bios_reg_block, gs) == 32);
static_assert(__builtin_offsetof(bios_reg_block, eflags) == 40);

// EFLAGS bits the callers test (Intel SDM vol. 1, 3.4.3).
constexpr uint32_t FLAG_CF = 1u << 0;
constexpr uint32_t FLAG_ZF = 1u << 6;

// Clears the block, sets the carry flag (a BIOS function that returns
// without touching it reports failure), DS and ES to our segment and FS and
// GS to their current values. Every BIOS call starts from such a block.
void bios_reg_block_init(bios_reg_block* r);

// One call from a fresh block with the four general registers given;
// returns the registers after it.
bios_reg_block bios_call(uint8_t vector, uint32_t eax, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edx = 0);

}  // namespace varnu::setup

// Issues INT `vector` with every register from `in`; when `out` is given,
// stores every register after the interrupt there.
extern "C" SETUP_STACK_ARGS void bios_service_invoke(uint8_t vector, const varnu::setup::bios_reg_block* in,
                                    varnu::setup::bios_reg_block* out);
