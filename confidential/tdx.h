// Intel TDX guest calls: TDCALL into the TDX module, the TDVMCALL hypercall
// to the host, port I/O through the host in place of the port instructions,
// and the acceptance of memory the host handed over unaccepted.
#pragma once
#include "runtime/hw.h"
#include "runtime/types.h"

namespace varnu {

// The registers a TDCALL passes and returns besides RAX.
using tdcall_args = hw::tdcall_regs;

enum : uint64_t {
    TDX_TDVMCALL = 0,
    TDX_ACCEPT_PAGE = 6,
    TDVMCALL_EXPOSE_REGS_MASK = 0xffcc,  // RDX, RBX, RSI, RDI, R8-R15
    TDVMCALL_IO = 30,
};

// CPUID leaf 0x21 of a TDX guest spells this in EBX, EDX, ECX.
constexpr char tdx_ident[13] = "IntelTDX    ";

uint64_t tdx_tdcall_in(uint64_t leaf, tdcall_args* args);
uint64_t tdx_tdcall_inout(uint64_t leaf, tdcall_args* args);
uint64_t tdx_tdcall_full(uint64_t leaf, tdcall_args* args);
uint64_t tdx_vmcall(tdcall_args* args);
[[noreturn]] void tdx_vmcall_fatal();

uint8_t tdx_port_in8(uint16_t port);
void tdx_port_out8(uint8_t value, uint16_t port);
void tdx_port_out16(uint16_t value, uint16_t port);

// Whether CPUID leaf 0x21 names a TDX guest.
bool tdx_cpuid_says_guest();
void tdx_detect_and_hook_io();
bool tdx_accept_by_levels(uint64_t start, uint64_t end);

}  // namespace varnu
