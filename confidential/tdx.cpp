/*
 * Issues TDCALLs to the TDX module and, through leaf 0, TDVMCALL requests to the host. Port I/O is
 * a TDVMCALL with size, direction, port and value in R12-R15, and tdx_detect_and_hook_io routes
 * the port slots there once CPUID leaf 0x21 names a TDX guest. tdx_accept_by_levels accepts a
 * range in the largest pages that fit.
 */
#include "confidential/tdx.h"

#include "runtime/console.h"
#include "runtime/cpu_caps.h"
#include "runtime/strlib.h"

namespace varnu {

namespace {

constexpr uint64_t SZ_4K = 0x1000, SZ_2M = 0x200000, SZ_1G = 0x40000000;

// Page levels of the accept leaf (RCX bits 2:0).
enum : uint64_t { TDX_PS_4K = 0, TDX_PS_2M = 1, TDX_PS_1G = 2 };

// Direction 0 reads and 1 writes; the result is the host's status, and *read is filled from R11
// even when that status is non-zero.
uint64_t port_call(uint64_t size, uint64_t direction, uint16_t port, uint64_t value, uint64_t* read) {
    tdcall_args args;
    memset(&args, 0, sizeof args);
    args.r11 = TDVMCALL_IO;
    args.r12 = size;
    args.r13 = direction;
    args.r14 = port;
    args.r15 = value;
    uint64_t status = tdx_vmcall(&args);
    if (read) *read = args.r11;
    return status;
}

bool accept_one(uint64_t address, uint64_t level) {
    tdcall_args args;
    memset(&args, 0, sizeof args);
    args.rcx = address | level;
    return tdx_tdcall_in(TDX_ACCEPT_PAGE, &args) == 0;
}

}  // namespace

uint64_t tdx_tdcall_in(uint64_t leaf, tdcall_args* args) { return hw::tdcall_partial(leaf, args, false); }
uint64_t tdx_tdcall_inout(uint64_t leaf, tdcall_args* args) { return hw::tdcall_partial(leaf, args, true); }
uint64_t tdx_tdcall_full(uint64_t leaf, tdcall_args* args) { return hw::tdcall_full(leaf, args); }

void tdx_vmcall_fatal() { fatal_halt("TDVMCALL failed. TDX module bug?"); }

uint64_t tdx_vmcall(tdcall_args* args) {
    args->rcx = TDVMCALL_EXPOSE_REGS_MASK;
    // A failing TDCALL halts here, so callers only ever see the host's own status in R10.
    if (tdx_tdcall_full(TDX_TDVMCALL, args)) tdx_vmcall_fatal();
    return args->r10;
}

uint8_t tdx_port_in8(uint16_t port) {
    uint64_t value;
    // A non-zero host status yields 0xff in place of the value.
    if (port_call(1, 0, port, 0, &value)) return 0xff;
    return (uint8_t)value;
}

void tdx_port_out8(uint8_t value, uint16_t port) { port_call(1, 1, port, value, nullptr); }
void tdx_port_out16(uint16_t value, uint16_t port) { port_call(2, 1, port, value, nullptr); }

bool tdx_cpuid_says_guest() {
    uint32_t words[4];
    cpuid_raw(0x21, 0, &words[3], &words[0], &words[2], &words[1]);
    return memcmp(words, tdx_ident, 12) == 0;
}

void tdx_detect_and_hook_io() {
    if (!tdx_cpuid_says_guest()) return;
    io_access_slots.read_byte = tdx_port_in8;
    io_access_slots.write_byte = tdx_port_out8;
    io_access_slots.write_word = tdx_port_out16;
}

// A refused larger page falls back to the next size; only a failed 4K accept, a misaligned start
// or a tail under 4K fails. Start 0x1ff000, end 0x600000: one 4K page, then two 2M pages from
// 0x200000.
bool tdx_accept_by_levels(uint64_t start, uint64_t end) {
    uint64_t a = start;
    while (a < end) {
        uint64_t rest = end - a;
        if (a % SZ_1G == 0 && rest >= SZ_1G && accept_one(a, TDX_PS_1G)) {
            a += SZ_1G;
            continue;
        }
        if (a % SZ_2M == 0 && rest >= SZ_2M && accept_one(a, TDX_PS_2M)) {
            a += SZ_2M;
            continue;
        }
        if (a % SZ_4K != 0 || rest < SZ_4K) return false;
        if (!accept_one(a, TDX_PS_4K)) return false;
        a += SZ_4K;
    }
    return true;
}

}  // namespace varnu
