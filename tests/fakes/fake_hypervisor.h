// The fake hypervisor and platform firmware behind the confidential-computing
// operations of the hardware layer: VMGEXIT with the GHCB MSR protocol or a
// GHCB page, PVALIDATE, RMPADJUST, SVSM calls, TDCALL and XGETBV. By default
// it behaves as a well-mannered SEV-SNP hypervisor and TDX module; a test
// scripts the answers it wants otherwise and reads back every exchange.
// reset() between tests (the fake machine is reset separately).
//
// Like a real hypervisor it checks what the guest hands over before it
// answers: a GHCB exit with a usage other than 0, a protocol version outside
// the range it announced, a field the exit needs without its valid bit, a
// scratch area outside the GHCB's shared buffer, an exit code it does not
// know, or (under SEV-SNP) a GHCB page that was never registered is refused
// with exit information 1 = 2 and the reason in exit information 2; a
// scripted answer is only asked for exits that pass. The SVSM takes a call
// only when the calling area's call-pending byte is 1.
//
// The GHCB page is read and written through raw offsets of the published
// layout, not through the image's own structure, so a layout error in the
// image shows up as a wrong exchange.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/hw.h"

namespace varnu::fake {

struct termination {
    unsigned set, code;
    bool operator==(const termination&) const = default;
};

// What the guest had put in the GHCB page when it exited with it.
struct ghcb_exit {
    uint64_t gpa;
    uint64_t exit_code, info1, info2;
    uint64_t valid[2];
    uint64_t rax, rbx, rcx, rdx, xcr0, xss, scratch;
    uint16_t version;
    uint32_t usage;
    std::vector<uint8_t> shared;  // the 0x7f0-byte shared buffer
    uint64_t refused;             // the reason the hypervisor refused it with; 0 taken
    bool has(unsigned index) const { return valid[index / 64] >> (index % 64) & 1; }
};

// Reasons a hypervisor gives (in exit information 2, with exit information
// 1 = 2) for a GHCB exit it cannot take.
namespace ghcb_err {
constexpr uint64_t not_registered = 1, invalid_usage = 2, invalid_scratch_area = 3, missing_input = 4,
                   invalid_input = 5, invalid_event = 6;
}

struct pvalidate_call {
    uint64_t va;
    uint32_t size, validate;
};

struct svsm_call {
    hw::svsm_regs in;
    uint64_t ghcb_msr;       // the GHCB MSR when the guest entered
    uint8_t pending;         // the call-pending byte as the guest left it when it entered
    std::vector<uint8_t> area;  // the calling area's first 0x18 bytes
};

// GHCB field offsets of the published layout (for tests and the fake).
namespace ghcb_off {
constexpr unsigned xss = 0x140, rax = 0x1f8, rcx = 0x308, rdx = 0x310, rbx = 0x318;
constexpr unsigned exit_code = 0x390, info1 = 0x398, info2 = 0x3a0, scratch = 0x3a8, xcr0 = 0x3e8;
constexpr unsigned valid = 0x3f0, shared = 0x800, shared_size = 0x7f0, version = 0xffa, usage = 0xffc;
}  // namespace ghcb_off

struct hypervisor {
    // --- GHCB MSR protocol ------------------------------------------------
    // Every request word seen at a VMGEXIT (the SVSM's run-VMPL request too).
    std::vector<uint64_t> msr_requests;
    // When set and it answers, its word replaces the built-in response.
    std::function<std::optional<uint64_t>(uint64_t request)> msr_answer;
    uint16_t version_low = 1, version_high = 2;
    uint64_t features = 0x1;  // feature bits (bit 0: SEV-SNP)
    // CPUID as the hypervisor answers it, by scripted_cpuid (fake_machine.h):
    // an unlisted subleaf of a leaf that depends on it answers zeros. Through the GHCB page, leaf 0xd subleaf 0 and 1 have
    // their EBX sized from the XCR0 (and for subleaf 1 the XSS) that the
    // guest hands over, by the published XSAVE layout (xsave_size below).
    std::map<std::pair<uint32_t, uint32_t>, hw::cpuid_regs> cpuid;
    std::vector<termination> terminations;
    uint64_t registered_gpa = 0;
    uint64_t psc_error = 0;  // error code of page-state-change responses

    // --- GHCB page exits ----------------------------------------------------
    std::vector<ghcb_exit> ghcb_exits;
    // When set and it returns true, it has answered the exit itself.
    std::function<bool(uint8_t* ghcb)> ghcb_answer;
    // The published protocol has the hypervisor mark the fields it returns;
    // it need not clear the bits the guest set. When true, the built-in
    // answer leaves the guest's valid bits as they were and only adds its
    // own.
    bool keeps_guest_valid_bits = false;
    // The offset of a field that the built-in answer leaves out (neither
    // written nor marked), 0 for none: a hypervisor that forgets one.
    unsigned withheld_field = 0;
    uint32_t tsc_aux = 0;
    uint64_t termination_bits = 0;  // exit information 2 of a termination event

    // --- page validation ----------------------------------------------------
    std::vector<pvalidate_call> pvalidates;
    // (rax, carry) of each PVALIDATE; default success.
    std::function<std::pair<uint64_t, bool>(const pvalidate_call&)> pvalidate_answer;
    std::vector<uint64_t> rmpadjusts;  // the addresses asked about
    uint64_t rmpadjust_result = 0;     // 0: the guest runs at VMPL 0

    // --- SVSM ---------------------------------------------------------------
    std::vector<svsm_call> svsm_calls;
    // The calling area the SVSM serves; 0: the one the SVSM calling-area MSR
    // (0xc001f000) names.
    uint64_t svsm_caa = 0;
    // Asked only for a call the SVSM takes (run-VMPL request for VMPL 0 and
    // the pending byte 1). Default: takes the call (pending byte 0), result
    // 0 in rax.
    std::function<void(hw::svsm_regs&, uint8_t& pending)> svsm_answer;
    uint64_t svsm_response = 0x017;  // the GHCB MSR's word after the call

    // --- TDX ------------------------------------------------------------------
    std::vector<std::pair<uint64_t, hw::tdcall_regs>> tdcalls;  // (leaf, registers in)
    // RAX of each TDCALL, may change the registers; default 0.
    std::function<uint64_t(uint64_t leaf, hw::tdcall_regs&)> tdcall_answer;

    uint64_t xcr0 = 1;
    std::vector<uint64_t> halt_stacks;  // stack pointers of halt_on_stack

    // Page-state changes, PVALIDATEs and SVSM calls in the order they came,
    // as text ("psc 0x100 private", "pvalidate 0x100000 1", "svsm 0x1").
    std::vector<std::string> events;

    void reset() { *this = hypervisor(); }
    void set_cpuid(uint32_t leaf, hw::cpuid_regs r, uint32_t subleaf = 0) { cpuid[{leaf, subleaf}] = r; }
};

hypervisor& the_hypervisor();

// The XSAVE area's size for the enabled state components, as CPUID leaf 0xd
// reports it in EBX (Intel SDM vol. 1 ch. 13, AMD APM vol. 2 sec. 11.5):
// the standard form of subleaf 0 reaches to the end of the highest enabled
// component at its fixed offset; the compacted form of subleaf 1 packs the
// enabled components one after the other behind the 576-byte legacy area
// and header.
uint32_t xsave_size(uint64_t enabled, bool compacted);

// Reads and writes of GHCB fields by offset.
uint64_t ghcb_get(const uint8_t* ghcb, unsigned offset);
void ghcb_put(uint8_t* ghcb, unsigned offset, uint64_t value);
void ghcb_mark_valid(uint8_t* ghcb, unsigned offset);

}  // namespace varnu::fake
