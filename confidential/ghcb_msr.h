// The GHCB MSR protocol of SEV-ES and SEV-SNP guests: a request word in the
// GHCB MSR, VMGEXIT, the hypervisor's response word in the same MSR. It
// needs no shared page, so it serves before any GHCB exists, inside the #VC
// handlers and for page-state changes. Also the guest's termination request
// and the calls into a secure VM service module (SVSM) at VMPL 0.
#pragma once
#include "runtime/types.h"

namespace varnu {

constexpr uint32_t MSR_GHCB = 0xc0010130;

// Request and response codes (bits 11:0 of the MSR word).
enum : uint64_t {
    GHCB_MSR_SEV_INFO_REQ = 0x002,
    GHCB_MSR_SEV_INFO_RESP = 0x001,
    GHCB_MSR_CPUID_REQ = 0x004,
    GHCB_MSR_CPUID_RESP = 0x005,
    GHCB_MSR_REG_GPA_REQ = 0x012,
    GHCB_MSR_REG_GPA_RESP = 0x013,
    GHCB_MSR_PSC_REQ = 0x014,
    GHCB_MSR_PSC_RESP = 0x015,
    GHCB_MSR_VMPL_REQ = 0x016,
    GHCB_MSR_VMPL_RESP = 0x017,
    GHCB_MSR_HV_FT_REQ = 0x080,
    GHCB_MSR_HV_FT_RESP = 0x081,
    GHCB_MSR_TERM_REQ = 0x100,
    GHCB_MSR_CODE_MASK = 0xfff,
};

// Termination reasons: set 0 the protocol's general ones, set 1 the image's.
enum : unsigned {
    SEV_TERM_SET_GEN = 0,
    SEV_TERM_SET_BOOT = 1,
    GHCB_SEV_ES_GEN_REQ = 0,       // (0, 0) a #VC that cannot be handled
    GHCB_SEV_ES_PROT_UNSUPPORTED = 1,  // (0, 1) no protocol version agreed
    GHCB_SNP_UNSUPPORTED = 2,      // (0, 2) SEV-SNP cannot be run as found
    BOOT_TERM_GHCB_REGISTER = 0,   // (1, 0) GHCB registration refused
    BOOT_TERM_PSC = 1,             // (1, 1) page-state change refused
    BOOT_TERM_PVALIDATE = 2,       // (1, 2) a page not (in)validated
    BOOT_TERM_VMPL_FEATURE = 3,    // (1, 3) VMPL other than 0 unsupported
    BOOT_TERM_CPUID_TABLE = 4,     // (1, 4) CC blob's CPUID page unusable
    BOOT_TERM_CPUID_HV = 5,        // (1, 5) hypervisor CPUID for a table answer failed
    BOOT_TERM_SECRETS_PAGE = 6,    // (1, 6) secrets page missing or wrong size
    BOOT_TERM_SVSM_SIZE = 7,       // (1, 7) secrets page names no SVSM area
    BOOT_TERM_VMPL_ZERO = 8,       // (1, 8) secrets page's VMPL byte is 0
    BOOT_TERM_SVSM_CAA = 9,        // (1, 9) SVSM calling area unaligned
};

// Hypervisor feature bits (of the 0x081 response, shifted down).
constexpr uint64_t GHCB_HV_FT_SNP = 1ull << 0;
constexpr uint64_t GHCB_HV_FT_SNP_MULTI_VMPL = 1ull << 5;

// One CPUID question and its answer.
struct cpuid_query {
    uint32_t leaf, subleaf;
    uint32_t eax, ebx, ecx, edx;
};

// The registers of one SVSM call: protocol << 32 | call in rax.
struct svsm_request_block {
    uint64_t calling_area;  // address of the svsm_calling_area
    uint64_t in_rax, in_rcx, in_rdx, in_r8, in_r9;
    uint64_t out_rax, out_rcx, out_rdx, out_r8, out_r9;
};

// The page shared with the SVSM; the image uses the pending byte and the
// call buffer.
struct svsm_calling_area {
    uint8_t call_pending;
    uint8_t reserved[7];
    uint8_t buffer[4096 - 8];
};
static_assert(sizeof(svsm_calling_area) == 4096);
static_assert(__builtin_offsetof(svsm_calling_area, buffer) == 8);

// SVSM results that ask for the same call again.
constexpr uint64_t SVSM_ERR_INCOMPLETE = 0x80000000;
constexpr uint64_t SVSM_ERR_BUSY = 0x80000007;

// The agreed GHCB protocol version (1 or 2); 0 until agreed.
extern uint16_t ghcb_protocol_level;

// Whether the answer to a CPUID leaf depends on its subleaf.
bool cpuid_leaf_has_subleaves(uint32_t leaf);

// Writes a request word, VMGEXIT, returns the response word.
uint64_t ghcb_msr_exchange(uint64_t request);

int ghcb_msr_cpuid(cpuid_query* query);
[[noreturn]] void ghcb_msr_terminate(unsigned reason_set, unsigned reason_code);
uint64_t ghcb_msr_hv_features();
bool ghcb_version_negotiate();
void ghcb_msr_register_gpa(uint64_t address);
int svsm_call_via_msr(svsm_request_block* block);
int svsm_result_to_errno(const svsm_request_block* block);
int svsm_call_raw(svsm_request_block* block, uint8_t* pending_swap);

}  // namespace varnu
