// Fuzz target of the second-stage #VC handler: hostile instruction bytes at
// the saved RIP and a hostile hypervisor behind the GHCB (exit information,
// returned registers and their valid bits, the shared buffer's contents,
// fields the guest wrote overwritten), over the fake machine and the fake
// hypervisor, which still checks every exit the guest makes.
//
// Input (read through FuzzedDataProvider): the exit code, the interrupted
// registers, the guest's state (Secure TSC, CR4, XCR0, shadow stacks, an
// SNP CPUID table or none), 15 instruction bytes, then the hypervisor's
// answers, one script per exit.
//
// After each exception either the guest asked to be terminated (and
// halted), or:
//  - the exit code was one the handler emulates, and every GHCB exit it
//    made was one the hypervisor took;
//  - RIP moved by exactly the decoded instruction's length, or it stayed
//    for a REP string instruction that made progress (RCX smaller, not 0);
//  - registers the instruction does not write are unchanged; IN AL / IN AX
//    keep the rest of RAX, OUT leaves RAX alone;
//  - string transfers stay inside the buffer RSI or RDI names (a heap block
//    of one shared-buffer's size, so AddressSanitizer sees an overrun), and
//    element i, forwards or backwards, is the one at RSI or RDI plus or
//    minus i times the element size: for output in the shared buffer the
//    hypervisor was handed, for input in memory, where nothing else changes;
//  - every register taken from the GHCB was marked valid by the hypervisor;
//  - a CPUID exit asks about the leaf and subleaf of the interrupted RAX and
//    RCX (the table's leaf-0xb fix-up about subleaf 0), and with the
//    hypervisor's own answer the registers are its answer for that very
//    subleaf (each (leaf, subleaf) pair answers differently).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "confidential/decoder/attr_tables.h"
#include "confidential/decoder/insn_decoder.h"
#include "confidential/ghcb_msr.h"
#include "confidential/ghcb_page.h"
#include "confidential/sev_startup.h"
#include "confidential/snp_cpuid.h"
#include "confidential/vc_handler.h"
#include "extract/trap_frame.h"
#include "fakes/fake_hypervisor.h"
#include "fakes/fake_machine.h"
#include "fakes/sim_memory.h"
#include "fuzz/fuzz_support.h"
#include "runtime/cpu_caps.h"

using namespace varnu;

namespace {

using fuzz::check;

constexpr size_t SHARED = 0x7f0;

// One hostile answer to a GHCB exit, or the fake's own well-mannered one.
bool hostile_answer(FuzzedDataProvider& in, uint8_t* g) {
    using namespace fake::ghcb_off;
    uint8_t how = in.ConsumeIntegral<uint8_t>();
    if (how < 96) return false;  // the hypervisor's own answer
    uint64_t info1;
    switch (how & 3) {
    case 0: info1 = 0; break;
    case 1: info1 = 1; break;
    case 2: info1 = 2; break;
    default: info1 = in.ConsumeIntegral<uint64_t>(); break;
    }
    fake::ghcb_put(g, valid, in.ConsumeBool() ? ~0ull : in.ConsumeIntegral<uint64_t>());
    fake::ghcb_put(g, valid + 8, in.ConsumeBool() ? ~0ull : in.ConsumeIntegral<uint64_t>());
    fake::ghcb_put(g, fake::ghcb_off::info1, info1);
    fake::ghcb_put(g, fake::ghcb_off::info2, in.ConsumeIntegral<uint64_t>());
    for (unsigned off : {rax, rbx, rcx, rdx}) fake::ghcb_put(g, off, in.ConsumeIntegral<uint64_t>());
    if (how & 4) fake::ghcb_put(g, scratch, in.ConsumeIntegral<uint64_t>());
    if (how & 8) fake::ghcb_put(g, exit_code, in.ConsumeIntegral<uint64_t>());
    if (how & 16) {
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(SHARED);
        if (!bytes.empty()) std::memcpy(g + shared, bytes.data(), bytes.size());
    }
    return true;
}

// The element size of a string port instruction, from its decoded form.
unsigned string_element(const decoded_insn& d) {
    if (d.op_bytes.count != 1) return 0;
    uint8_t op = d.op_bytes.bytes[0];
    if (op < 0x6c || op > 0x6f) return 0;
    if (op == 0x6c || op == 0x6e) return 1;
    return d.operand_size == 2 ? 2 : 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fake::the_machine().reset();
    fake::the_hypervisor().reset();
    auto& m = fake::the_machine();
    auto& h = fake::the_hypervisor();

    // The guest's state.
    static const uint64_t exit_codes[] = {0x7b, 0x72, 0x6e, 0x87};
    uint64_t exit_code = in.ConsumeIntegralInRange<uint8_t>(0, 4) < 4 ? exit_codes[in.ConsumeIntegralInRange(0, 3)]
                                                                      : in.ConsumeIntegral<uint32_t>();
    sev_msr_snapshot = in.ConsumeBool() ? 0x803 : 0x3;
    ghcb_protocol_level = 2;
    m.cr4 = in.ConsumeBool() ? 1ull << 18 | 1ull << 22 : 0;
    h.xcr0 = in.ConsumeIntegral<uint64_t>() | 1;
    m.msrs[0xda0] = in.ConsumeIntegral<uint64_t>();
    m.set_cpuid(0, {7, 0, 0, 0});
    m.set_cpuid(7, {0, 0, in.ConsumeBool() ? 0x80u : 0u, 0});
    cpu_caps.probed = 0;
    h.tsc_aux = in.ConsumeIntegral<uint32_t>();
    // A hypervisor may leave the guest's own valid bits set.
    h.keeps_guest_valid_bits = in.ConsumeBool();
    // The hypervisor's CPUID: a different answer for each of a few subleaves
    // of the leaf asked, the other subleaves zeros.
    auto hv_answer = [](uint32_t leaf, uint32_t subleaf) {
        uint32_t tag = leaf * 0x9e3779b1u ^ subleaf * 0x85ebca77u;
        return hw::cpuid_regs{tag | 0x80000000u, tag ^ 0x5555, tag ^ 0xaaaa0000u, ~tag};
    };

    // An SNP CPUID table, or none.
    static snp_cpuid_page table;
    std::memset(&table, 0, sizeof table);
    snp_top_leaf_std = snp_top_leaf_hyp = snp_top_leaf_ext = 0;
    unsigned rows = in.ConsumeIntegralInRange<unsigned>(0, 6);
    table.count = rows;
    for (unsigned i = 0; i < rows; i++) {
        static const uint32_t leaves[] = {0, 1, 7, 0xb, 0xd, 0x80000000, 0x8000001e};
        snp_cpuid_row& r = table.rows[i];
        r.leaf = in.ConsumeBool() ? leaves[in.ConsumeIntegralInRange<size_t>(0, 6)] : in.ConsumeIntegral<uint32_t>();
        r.subleaf = in.ConsumeIntegralInRange<uint32_t>(0, 3);
        r.xcr0_in = in.ConsumeIntegralInRange<uint64_t>(0, 7);
        r.eax = in.ConsumeIntegral<uint32_t>();
        r.ebx = in.ConsumeIntegral<uint32_t>();
        r.ecx = in.ConsumeIntegral<uint32_t>();
        r.edx = in.ConsumeIntegral<uint32_t>();
    }
    snp_cpuid_install(&table);

    // The interrupted registers.
    trap_frame f{};
    f.rax = in.ConsumeIntegral<uint64_t>();
    uint8_t count_kind = in.ConsumeIntegral<uint8_t>();
    f.rcx = count_kind < 128 ? in.ConsumeIntegralInRange<uint64_t>(0, 5000) : in.ConsumeIntegral<uint64_t>();
    f.rdx = in.ConsumeIntegral<uint64_t>();
    f.rbx = 0x1111111111111111;
    f.rbp = 0x2222222222222222;
    f.r8 = 0x8888888888888888;
    f.r15 = 0xffff0000ffff0000;
    f.rsp = 0x7ff0;
    f.rflags = in.ConsumeBool() ? 0x402 : 0x2;
    const uint32_t leaf = (uint32_t)f.rax, subleaf = (uint32_t)f.rcx;
    // (A leaf that ignores ECX answers alike for every subleaf.)
    for (uint32_t sub : {0u, 1u, 2u, subleaf})
        if (sub == 0 || fake::answer_depends_on_subleaf(leaf)) h.set_cpuid(leaf, hv_answer(leaf, sub), sub);

    // 15 instruction bytes in a block of exactly 15.
    std::vector<uint8_t> bytes_in = in.ConsumeBytes<uint8_t>(decode_max_len);
    bytes_in.resize(decode_max_len, 0x90);
    // Half the time the instruction is one that the exit code stands for
    // (a port instruction of any form, with or without REP and an address
    // size prefix), so that the emulations are reached as often as the
    // refusals; the bytes after it stay the input's.
    uint8_t form = in.ConsumeIntegral<uint8_t>();
    if (form & 0x80) {
        static const std::vector<uint8_t> port_forms[] = {
            {0xec}, {0xed}, {0x66, 0xed}, {0xee}, {0xef}, {0x66, 0xef}, {0xe4}, {0xe5},
            {0x66, 0xe5}, {0xe6}, {0xe7}, {0x66, 0xe7}, {0x6c}, {0x6d}, {0x66, 0x6d}, {0x6e}, {0x6f}, {0x66, 0x6f}};
        std::vector<uint8_t> insn;
        if (exit_code == 0x72) insn = {0x0f, 0xa2};
        else if (exit_code == 0x6e) insn = {0x0f, 0x31};
        else if (exit_code == 0x87) insn = {0x0f, 0x01, 0xf9};
        else {
            if (form & 0x40) insn.push_back(0xf3);
            if (form & 0x20) insn.push_back(0x67);
            const auto& p = port_forms[(form & 0x1f) % (sizeof port_forms / sizeof *port_forms)];
            insn.insert(insn.end(), p.begin(), p.end());
        }
        std::memcpy(bytes_in.data(), insn.data(), insn.size());
    }
    auto* code = new uint8_t[decode_max_len];
    std::memcpy(code, bytes_in.data(), decode_max_len);
    // The guest's code, memory and GHCB lie where the host keeps them.
    auto lent_code = std::make_unique<fake::host_mapping>(code, decode_max_len);
    f.rip = lent_code->address();

    // The memory a string instruction reads or writes: one buffer-full,
    // from its start forwards or from its last element backwards.
    decoded_insn d;
    int decoded = decode_whole_insn(&d, code, decode_max_len, 1);
    auto* memory = new uint8_t[SHARED];
    for (size_t i = 0; i < SHARED; i++) memory[i] = (uint8_t)(i * 13 + 7);
    std::vector<uint8_t> memory_before(memory, memory + SHARED);
    auto lent_memory = std::make_unique<fake::host_mapping>(memory, SHARED);
    unsigned element = decoded == 0 ? string_element(d) : 0;
    bool backwards = f.rflags & 0x400;
    uint64_t at = lent_memory->address() + (backwards && element ? SHARED - element : 0);
    f.rsi = f.rdi = at;

    // The GHCB, and the hypervisor's answers from the rest of the input.
    auto* ghcb = static_cast<ghcb_page*>(std::aligned_alloc(4096, 4096));
    std::memset(ghcb, 0, 4096);
    auto lent_ghcb = std::make_unique<fake::host_mapping>(ghcb, 4096);
    ghcb_current = ghcb;
    std::vector<bool> own_answer;  // per exit: the hypervisor's own answer
    h.ghcb_answer = [&in, &own_answer](uint8_t* g) {
        bool hostile = hostile_answer(in, g);
        own_answer.push_back(!hostile);
        return hostile;
    };

    const trap_frame before = f;
    bool terminated = false;
    try {
        vc_handler_with_ghcb(&f, exit_code);
    } catch (const fake::halted&) {
        terminated = true;
    }

    if (terminated) {
        check(!h.terminations.empty(), "a halt follows a termination request");
        fake::termination t = h.terminations.back();
        check((t.set == 0 && t.code == 0) || (t.set == 1 && t.code == 5), "termination reason (0, 0) or (1, 5)");
    } else {
        check(h.terminations.empty(), "no termination on success");
        check(exit_code == 0x7b || exit_code == 0x72 || exit_code == 0x6e || exit_code == 0x87,
              "only emulated exit codes succeed");
        for (const auto& e : h.ghcb_exits) check(e.refused == 0, "every exit was taken by the hypervisor");
        check(decoded == 0, "the instruction decodes");
        if (f.rip == before.rip) {
            check(exit_code == 0x7b && element != 0, "RIP stays only for a string instruction");
            check(f.rcx != 0 && f.rcx < before.rcx, "an unfinished REP string instruction made progress");
        } else {
            check(f.rip == before.rip + d.total_len, "RIP moves by the decoded length");
        }
        check(f.rbp == before.rbp && f.r8 == before.r8 && f.r15 == before.r15 && f.rsp == before.rsp &&
                  f.rflags == before.rflags,
              "registers the instruction does not write");
        if (exit_code != 0x72) check(f.rbx == before.rbx, "only CPUID writes RBX");
        if (exit_code == 0x7b && element == 0 && d.op_bytes.count == 1) {
            uint8_t op = d.op_bytes.bytes[0];
            bool input = op == 0xe4 || op == 0xe5 || op == 0xec || op == 0xed;
            unsigned width = (op == 0xe4 || op == 0xe6 || op == 0xec || op == 0xee) ? 8 : d.operand_size == 2 ? 16 : 32;
            if (!input) check(f.rax == before.rax, "OUT leaves RAX alone");
            if (input && width < 32) check(f.rax >> width == before.rax >> width, "IN AL / IN AX keep the rest of RAX");
            if (input && width == 32) check(f.rax >> 32 == 0, "IN EAX clears bits 63:32");
            check(f.rsi == before.rsi && f.rdi == before.rdi && f.rcx == before.rcx, "port I/O without a string");
        }
        if (exit_code == 0x7b && element != 0) {
            uint64_t moved = (f.rsi != before.rsi ? f.rsi - before.rsi : f.rdi - before.rdi);
            if (backwards) moved = -moved;
            check(moved <= SHARED && moved % element == 0, "a string moves at most one shared buffer");
            check(h.ghcb_exits.size() == 1, "one exit per string exception");
            const fake::ghcb_exit& e = h.ghcb_exits[0];
            uint64_t n = e.info2;
            check(n * element == moved, "the pointer moves by the elements sent");
            bool input = d.op_bytes.bytes[0] == 0x6c || d.op_bytes.bytes[0] == 0x6d;
            // Element i's place in memory, from RSI or RDI as the exception
            // found them.
            auto place = [&](uint64_t i) {
                uint64_t from = lent_memory->address();
                uint64_t first = at - from;
                return backwards ? first - i * element : first + i * element;
            };
            const uint8_t* buffer = reinterpret_cast<const uint8_t*>(ghcb) + 0x800;
            std::vector<uint8_t> expected = memory_before;
            for (uint64_t i = 0; i < n; i++) {
                uint64_t p = place(i);
                check(p + element <= SHARED, "elements inside the buffer RSI or RDI names");
                if (input)
                    std::memcpy(&expected[p], buffer + i * element, element);
                else
                    check(std::memcmp(&e.shared[i * element], &memory_before[p], element) == 0,
                          "output element i is the one at RSI -/+ i times its size");
            }
            check(std::memcmp(expected.data(), memory, SHARED) == 0,
                  "input element i lands at RDI -/+ i times its size, nothing else changes");
        }
        // Registers taken back from the last exit, and whether they were
        // marked valid when the handler read them (the page keeps them).
        const auto* g = reinterpret_cast<const uint8_t*>(ghcb);
        auto valid_now = [&](unsigned offset) {
            unsigned index = offset / 8;
            return fake::ghcb_get(g, fake::ghcb_off::valid + 8 * (index / 64)) >> (index % 64) & 1;
        };
        using namespace fake::ghcb_off;
        if (!h.ghcb_exits.empty()) {
            if (exit_code == 0x72)
                check(valid_now(rax) && valid_now(rbx) && valid_now(rcx) && valid_now(rdx),
                      "CPUID takes only valid registers");
            if (exit_code == 0x87)
                check(valid_now(rax) && valid_now(rcx) && valid_now(rdx), "RDTSCP takes only valid registers");
            if (exit_code == 0x6e) check(valid_now(rax) && valid_now(rdx), "RDTSC takes only valid registers");
            if (exit_code == 0x7b && element == 0 && d.op_bytes.count == 1) {
                uint8_t op = d.op_bytes.bytes[0];
                if (op == 0xe4 || op == 0xe5 || op == 0xec || op == 0xed) check(valid_now(rax), "IN takes only a valid RAX");
            }
        }
        if (exit_code == 0x72) {
            bool from_table = table.count != 0;
            for (const auto& e : h.ghcb_exits) {
                check(e.exit_code == 0x72, "CPUID exits only as CPUID");
                if (from_table) {
                    check((uint32_t)e.rax == leaf && e.rax >> 32 == 0, "a fix-up asks about the leaf asked");
                    check(e.rcx == (leaf == 0xb ? 0 : subleaf), "a fix-up asks about the subleaf asked");
                } else {
                    check(e.rax == before.rax && e.rcx == before.rcx, "CPUID hands over RAX and RCX whole");
                }
            }
            if (!from_table && own_answer.size() == 1 && own_answer[0]) {
                hw::cpuid_regs want = hv_answer(leaf, fake::answer_depends_on_subleaf(leaf) ? subleaf : 0);
                bool sized = leaf == 0xd && subleaf <= 1;  // EBX is the hypervisor's XSAVE size
                check(f.rax == want.eax && (sized || f.rbx == want.ebx) && f.rcx == want.ecx && f.rdx == want.edx,
                      "the hypervisor's answer for the subleaf asked");
            }
        }
    }

    lent_ghcb.reset();
    lent_memory.reset();
    lent_code.reset();
    std::free(ghcb);
    ghcb_current = nullptr;
    delete[] memory;
    delete[] code;
    return 0;
}
