/*
 * Emulates the instructions that raise #VC once a GHCB page is in use. vc_handler_with_ghcb clears
 * the page's exit code and valid bitmap, decodes the bytes at the interrupted RIP, checks that the
 * opcode matches the exit code, and dispatches to the IOIO, CPUID or RDTSC/RDTSCP emulation. Each
 * emulation marks the fields it sends with ghcb_set; ghcb_exit_to_hypervisor then runs VMGEXIT and
 * maps exit information 1 and 2 to an ES_ result. On ES_OK RIP moves past the instruction; any
 * other result, except an unfinished string instruction, ends the guest.
 */
#include "confidential/vc_handler.h"

#include "confidential/ghcb_page.h"
#include "confidential/sev_startup.h"
#include "confidential/snp_cpuid.h"
#include "extract/trap_frame.h"
#include "runtime/cpu_caps.h"
#include "runtime/hw.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"

namespace varnu {

namespace {

constexpr uint64_t CR4_OSXSAVE = 1ull << 18;
constexpr uint32_t MSR_IA32_XSS = 0xda0;
constexpr uint64_t RFLAGS_DF = 1ull << 10;

// IOIO exit information 1 (AMD APM vol. 2, SVM intercept of IN/OUT).
constexpr uint64_t IOIO_TYPE_IN = 1ull << 0;
constexpr uint64_t IOIO_STRING = 1ull << 2;
constexpr uint64_t IOIO_REP = 1ull << 3;
constexpr uint64_t IOIO_DATA_8 = 1ull << 4;
constexpr uint64_t IOIO_DATA_16 = 1ull << 5;
constexpr uint64_t IOIO_DATA_32 = 1ull << 6;
constexpr uint64_t IOIO_ADDR_16 = 1ull << 7;
constexpr uint64_t IOIO_ADDR_32 = 1ull << 8;
constexpr uint64_t IOIO_ADDR_64 = 1ull << 9;
constexpr uint64_t IOIO_SEG_DS = 3ull << 10;

// Event injection (exit information 2 of a failed exit).
constexpr uint64_t EVENT_VALID = 1ull << 31;
constexpr uint64_t EVENT_ERROR_VALID = 1ull << 11;
constexpr uint64_t EVENT_TYPE_MASK = 7ull << 8;
constexpr uint64_t EVENT_TYPE_EXCEPTION = 3ull << 8;
constexpr uint64_t X86_TRAP_UD = 6, X86_TRAP_GP = 13;

[[noreturn]] void vc_fail() { ghcb_msr_terminate(SEV_TERM_SET_GEN, GHCB_SEV_ES_GEN_REQ); }

// XGETBV needs CR4.OSXSAVE; without it only bit 0 counts as enabled.
uint64_t current_xcr0() { return (hw::read_cr4() & CR4_OSXSAVE) ? hw::xgetbv(0) : 1; }

uint8_t opcode_byte(const vc_context* ctx, int i) { return ctx->insn.op_bytes.bytes[i]; }

bool opcode_is(const vc_context* ctx, uint8_t a, uint8_t b) {
    return ctx->insn.op_bytes.count == 2 && opcode_byte(ctx, 0) == a && opcode_byte(ctx, 1) == b;
}

// Exit information 1 of a port instruction, or 0 for another opcode (a
// valid value always has a size bit).
uint64_t ioio_exit_info(vc_context* ctx) {
    const decoded_insn& d = ctx->insn;
    if (d.op_bytes.count != 1) return 0;
    uint8_t op = opcode_byte(ctx, 0);
    bool string = op >= 0x6c && op <= 0x6f;
    bool immediate = op >= 0xe4 && op <= 0xe7;
    bool by_dx = op >= 0xec && op <= 0xef;
    if (!string && !immediate && !by_dx) return 0;

    uint64_t info = 0;
    // The IN forms are 6c/6d (INS), e4/e5 (immediate port) and ec/ed (port in DX).
    if (op == 0x6c || op == 0x6d || op == 0xe4 || op == 0xe5 || op == 0xec || op == 0xed) info |= IOIO_TYPE_IN;
    if (string) info |= IOIO_STRING;
    if (decode_has_rep(&ctx->insn)) info |= IOIO_REP;
    // The even opcode of each pair moves a byte; the odd one moves 16 or 32 bits by operand size.
    if (op == 0x6c || op == 0x6e || op == 0xe4 || op == 0xe6 || op == 0xec || op == 0xee)
        info |= IOIO_DATA_8;
    else
        info |= d.operand_size == 2 ? IOIO_DATA_16 : IOIO_DATA_32;
    if (d.address_size == 2) info |= IOIO_ADDR_16;
    else if (d.address_size == 4) info |= IOIO_ADDR_32;
    else if (d.address_size == 8) info |= IOIO_ADDR_64;
    // OUTS reads from DS:RSI, so its segment field names DS.
    if (op == 0x6e || op == 0x6f) info |= IOIO_SEG_DS;
    // OUT DX, AL with DX 0x3f8 and 64-bit addressing gives 0x3f8 << 16 | 0x200 | 0x10 = 0x3f80210.
    uint64_t port = immediate ? d.imm_a.bytes[0] : (ctx->frame->rdx & 0xffff);
    return info | port << 16;
}

int emulate_ioio(ghcb_page* g, vc_context* ctx) {
    trap_frame* f = ctx->frame;
    uint64_t info = ioio_exit_info(ctx);
    if (!info) return ES_VMM_ERROR;
    bool input = info & IOIO_TYPE_IN;

    if (!(info & IOIO_STRING)) {
        // Bits 4-6 shifted right by one give the width in bits: 0x10 gives 8, 0x20 gives 16, 0x40
        // gives 32.
        unsigned bits = (unsigned)(info >> 1) & 0x38;
        uint64_t mask = (1ull << bits) - 1;
        // An IN sends 0; an OUT sends only the bytes of its width.
        ghcb_set(g, GHCB_RAX, input ? 0 : f->rax & mask);
        int r = ghcb_exit_to_hypervisor(g, ctx, SVM_EXIT_IOIO, info, 0);
        if (r) return r;
        if (input) {
            if (!ghcb_is_valid(g, GHCB_RAX)) return ES_VMM_ERROR;
            // As the processor does: IN AL and IN AX keep the rest of RAX,
            // IN EAX clears bits 63:32.
            f->rax = bits == 32 ? g->rax & mask : (f->rax & ~mask) | (g->rax & mask);
        }
        return ES_OK;
    }

    bool backwards = f->rflags & RFLAGS_DF;
    // The same bits shifted by four give the bytes per element: 1, 2 or 4.
    uint64_t size = (info >> 4) & 7;
    bool rep = info & IOIO_REP;
    // Each exit moves at most one shared buffer's worth; what is left stays in RCX for the re-run
    // instruction.
    uint64_t capacity = sizeof g->shared_buffer / size;
    uint64_t count = 1;
    if (rep) {
        // A count beyond 32 bits is not supported: taking its low half
        // would leave a count of 0 with RCX non-zero, and the instruction
        // would trap again for ever without moving anything.
        if (f->rcx >> 32) return ES_VMM_ERROR;
        count = f->rcx;
        if (count > capacity) count = capacity;
    }
    uint8_t* buffer = g->shared_buffer;
    if (!input) {
        for (uint64_t i = 0; i < count; i++) {
            uint64_t from = backwards ? f->rsi - i * size : f->rsi + i * size;
            memcpy(buffer + i * size, phys_ptr<const uint8_t>(from), size);
        }
    }
    ghcb_set(g, GHCB_SCRATCH, virt_to_phys(buffer));
    int r = ghcb_exit_to_hypervisor(g, ctx, SVM_EXIT_IOIO, info, count);
    if (r) return r;
    // REP INSW with RCX 10 and DF clear: size 2, count 10, RDI advances 20 and RCX ends at 0.
    uint64_t moved = count * size;
    if (input) {
        for (uint64_t i = 0; i < count; i++) {
            uint64_t to = backwards ? f->rdi - i * size : f->rdi + i * size;
            memcpy(phys_ptr<uint8_t>(to), buffer + i * size, size);
        }
        f->rdi = backwards ? f->rdi - moved : f->rdi + moved;
    } else {
        f->rsi = backwards ? f->rsi - moved : f->rsi + moved;
    }
    if (rep) {
        f->rcx -= count;
        // Not finished: the instruction runs again for the rest.
        if (f->rcx != 0) return -1;
    }
    return ES_OK;
}

// The table is tried first, with ghcb_cpuid_callback as its hypervisor source. Its -22 is an
// emulation failure; only -95 falls back to a direct CPUID exit.
int emulate_cpuid(ghcb_page* g, vc_context* ctx) {
    trap_frame* f = ctx->frame;
    cpuid_query q = {(uint32_t)f->rax, (uint32_t)f->rcx, 0, 0, 0, 0};
    ghcb_cpuid_context cb = {g, ctx};
    int r = snp_cpuid_from_table(ghcb_cpuid_callback, &cb, &q);
    if (r == 0) {
        f->rax = q.eax;
        f->rbx = q.ebx;
        f->rcx = q.ecx;
        f->rdx = q.edx;
        return ES_OK;
    }
    if (r != -95) return ES_VMM_ERROR;

    // No table: ask the hypervisor. The shadow-stack test may probe the
    // processor (a nested #VC that reuses this GHCB), so it comes before
    // any field of this exchange is written.
    bool send_xss = f->rax == 0xd && f->rcx == 1 && cpu_has_cap(CAP_7_0_ECX_BIT7);
    // Those nested exchanges leave their fields marked valid: this one
    // hands over only its own, and takes back only what the hypervisor
    // marks for it.
    g->valid_bitmap[0] = g->valid_bitmap[1] = 0;
    ghcb_set(g, GHCB_RAX, f->rax);
    ghcb_set(g, GHCB_RCX, f->rcx);
    ghcb_set(g, GHCB_XCR0, current_xcr0());
    if (send_xss) ghcb_set(g, GHCB_XSS, hw::rdmsr(MSR_IA32_XSS));
    r = ghcb_exit_to_hypervisor(g, ctx, SVM_EXIT_CPUID, 0, 0);
    if (r) return r;
    // All four result registers must be marked valid before any is written back.
    if (!ghcb_is_valid(g, GHCB_RAX) || !ghcb_is_valid(g, GHCB_RBX) || !ghcb_is_valid(g, GHCB_RCX) ||
        !ghcb_is_valid(g, GHCB_RDX))
        return ES_VMM_ERROR;
    f->rax = g->rax;
    f->rbx = g->rbx;
    f->rcx = g->rcx;
    f->rdx = g->rdx;
    return ES_OK;
}

// Under Secure TSC the instruction is not emulated; the error ends the guest. RDTSCP also returns
// RCX.
int emulate_rdtsc(ghcb_page* g, vc_context* ctx, uint64_t exit_code) {
    if (sev_msr_snapshot & SEV_SECURE_TSC) return ES_VMM_ERROR;
    int r = ghcb_exit_to_hypervisor(g, ctx, exit_code, 0, 0);
    if (r) return r;
    bool with_aux = exit_code == SVM_EXIT_RDTSCP;
    if (!ghcb_is_valid(g, GHCB_RAX) || !ghcb_is_valid(g, GHCB_RDX) || (with_aux && !ghcb_is_valid(g, GHCB_RCX)))
        return ES_VMM_ERROR;
    trap_frame* f = ctx->frame;
    f->rax = g->rax;
    f->rdx = g->rdx;
    if (with_aux) f->rcx = g->rcx;
    return ES_OK;
}

}  // namespace

// Success needs every decoder stage up to the immediate to have run; total_len, the cursor's
// distance from the buffer start, is what RIP later advances by.
int vc_fetch_and_decode(vc_context* ctx) {
    memcpy(ctx->insn_bytes, phys_ptr<const uint8_t>(ctx->frame->rip), sizeof ctx->insn_bytes);
    decode_setup(&ctx->insn, ctx->insn_bytes, sizeof ctx->insn_bytes, 1);
    if (decode_immediates(&ctx->insn)) return ES_DECODE_FAILED;
    decoded_insn& d = ctx->insn;
    d.total_len = (uint8_t)(d.cursor - d.buf_start);
    if (d.op_bytes.have && d.modrm_byte.have && d.sib_byte.have && d.disp.have && d.imm_a.have) return ES_OK;
    return ES_DECODE_FAILED;
}

// Exit information 1 of 0 is success. A value of 1 with a valid #GP or #UD exception event in exit
// information 2 records the vector, and the error code from bits 63:32 when flagged, as
// ES_EXCEPTION; anything else is ES_VMM_ERROR.
int ghcb_exit_result(const ghcb_page* g, vc_context* ctx) {
    uint32_t result = (uint32_t)g->exit_info_1;
    if (result == 0) return ES_OK;
    if (result == 1) {
        uint64_t event = g->exit_info_2;
        uint64_t vector = event & 0xff;
        if ((event & EVENT_VALID) && (event & EVENT_TYPE_MASK) == EVENT_TYPE_EXCEPTION &&
            (vector == X86_TRAP_GP || vector == X86_TRAP_UD)) {
            ctx->exc_vector = vector;
            if (event & EVENT_ERROR_VALID) ctx->exc_error_code = event >> 32;
            return ES_EXCEPTION;
        }
    }
    return ES_VMM_ERROR;
}

int ghcb_exit_to_hypervisor(ghcb_page* g, vc_context* ctx, uint64_t exit_code, uint64_t info1, uint64_t info2) {
    g->usage = 0;
    g->protocol_version = ghcb_protocol_level;
    ghcb_set(g, GHCB_EXIT_CODE, exit_code);
    ghcb_set(g, GHCB_EXIT_INFO_1, info1);
    ghcb_set(g, GHCB_EXIT_INFO_2, info2);
    hw::wrmsr(MSR_GHCB, virt_to_phys(g));
    hw::vmgexit();
    return ghcb_exit_result(g, ctx);
}

// Hypervisor source for snp_cpuid_from_table: a failed exit or an unmarked register ends the
// guest, as the callback type requires; only the low 32 bits of each register are kept.
void ghcb_cpuid_callback(void* context, cpuid_query* q) {
    auto* cb = static_cast<ghcb_cpuid_context*>(context);
    ghcb_page* g = cb->ghcb;
    ghcb_set(g, GHCB_RAX, q->leaf);
    ghcb_set(g, GHCB_RCX, q->subleaf);
    ghcb_set(g, GHCB_XCR0, current_xcr0());
    if (ghcb_exit_to_hypervisor(g, cb->ctx, SVM_EXIT_CPUID, 0, 0))
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, BOOT_TERM_CPUID_HV);
    if (!ghcb_is_valid(g, GHCB_RAX) || !ghcb_is_valid(g, GHCB_RBX) || !ghcb_is_valid(g, GHCB_RCX) ||
        !ghcb_is_valid(g, GHCB_RDX))
        ghcb_msr_terminate(SEV_TERM_SET_BOOT, BOOT_TERM_CPUID_HV);
    q->eax = (uint32_t)g->rax;
    q->ebx = (uint32_t)g->rbx;
    q->ecx = (uint32_t)g->rcx;
    q->edx = (uint32_t)g->rdx;
}

extern "C" void vc_handler_with_ghcb(trap_frame* frame, uint64_t exit_code) {
    // The GHCB page is prepared on the first #VC; without one nothing can be emulated.
    if (!ghcb_current && !ghcb_page_prepare()) vc_fail();
    ghcb_page* g = ghcb_current;
    g->exit_code = 0;
    // Cleared so that only fields set during this emulation count as valid.
    g->valid_bitmap[0] = g->valid_bitmap[1] = 0;

    vc_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.frame = frame;

    // Exit codes 0x40 to 0x5f are refused before any decoding.
    if (exit_code >= 0x40 && exit_code <= 0x5f) vc_fail();
    if (vc_fetch_and_decode(&ctx)) vc_fail();

    int r;
    switch (exit_code) {
    case SVM_EXIT_IOIO:
        r = emulate_ioio(g, &ctx);
        break;
    case SVM_EXIT_CPUID:
        // The decoded bytes must be the instruction the exit names; a mismatch ends the guest.
        // RDTSCP is 0f 01 f9.
        if (!opcode_is(&ctx, 0x0f, 0xa2)) vc_fail();
        r = emulate_cpuid(g, &ctx);
        break;
    case SVM_EXIT_RDTSC:
        if (!opcode_is(&ctx, 0x0f, 0x31)) vc_fail();
        r = emulate_rdtsc(g, &ctx, exit_code);
        break;
    case SVM_EXIT_RDTSCP:
        if (!opcode_is(&ctx, 0x0f, 0x01) || ctx.insn.modrm_byte.count != 1 || ctx.insn.modrm_byte.bytes[0] != 0xf9)
            vc_fail();
        r = emulate_rdtsc(g, &ctx, exit_code);
        break;
    default:
        vc_fail();
    }
    // -1: a string instruction with more to do runs again.
    if (r == -1) return;
    if (r != ES_OK) vc_fail();
    // RIP advances only after a completed emulation.
    frame->rip += ctx.insn.total_len;
}

}  // namespace varnu
