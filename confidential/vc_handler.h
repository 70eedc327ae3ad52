// The second-stage #VC handler: under SEV-ES and SEV-SNP, once the image has
// moved, it decodes the instruction that raised #VC, hands the hypervisor
// exactly the registers it needs through the GHCB page, and writes the
// answer back into the interrupted registers. Port I/O (string forms too),
// CPUID, RDTSC and RDTSCP; anything else ends the guest.
#pragma once
#include "confidential/decoder/insn_decoder.h"
#include "confidential/ghcb_msr.h"
#include "runtime/types.h"

namespace varnu {

struct trap_frame;
struct ghcb_page;

// One emulation, on the handler's stack.
struct vc_context {
    trap_frame* frame;
    decoded_insn insn;
    uint8_t insn_bytes[decode_max_len];  // the copy the decoder reads
    uint64_t exc_vector;                 // an exception the hypervisor asks for
    uint64_t exc_error_code;
};

// Results of the emulation steps.
enum : int {
    ES_OK = 0,
    ES_VMM_ERROR = 2,
    ES_DECODE_FAILED = 3,
    ES_EXCEPTION = 4,
};

// The pair the CPUID table's callback works with.
struct ghcb_cpuid_context {
    ghcb_page* ghcb;
    vc_context* ctx;
};

extern "C" void vc_handler_with_ghcb(trap_frame* frame, uint64_t exit_code);
int vc_fetch_and_decode(vc_context* ctx);
int ghcb_exit_to_hypervisor(ghcb_page* ghcb, vc_context* ctx, uint64_t exit_code, uint64_t info1, uint64_t info2);
int ghcb_exit_result(const ghcb_page* ghcb, vc_context* ctx);
void ghcb_cpuid_callback(void* context, cpuid_query* query);

}  // namespace varnu
