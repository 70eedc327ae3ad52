// The #VC handlers: the first stage (CPUID over the MSR protocol or from the
// table) and the second stage (port I/O, CPUID, RDTSC and RDTSCP through a
// scripted GHCB), and the GHCB page's life on a real boot map.
#include "cc_fixture.h"
#include "confidential/decoder/attr_tables.h"
#include "confidential/vc_handler.h"
#include "extract/extract_fixture.h"
#include "extract/trap_frame.h"
#include "runtime/cpu_caps.h"

namespace cc_test {
namespace {

using namespace varnu;
using fake::ghcb_off::valid;

// Indexes into the GHCB's valid bitmap: each is a field's byte offset divided by 8, so RAX at 0x3f
// sits at offset 0x1f8 and RBX at 0x63 at 0x318, the offsets the CPUID test below sees in its
// answers.
constexpr unsigned IDX_RAX = 0x3f, IDX_RCX = 0x61, IDX_RDX = 0x62, IDX_RBX = 0x63, IDX_XSS = 0x28,
                   IDX_XCR0 = 0x7d, IDX_EXIT = 0x72, IDX_INFO1 = 0x73, IDX_INFO2 = 0x74, IDX_SCRATCH = 0x75;

// A frame whose RIP points at the instruction's bytes.
struct vc_case : cc_test_base {
    // The saved registers handed to the handler; RIP is pointed at the mapped instruction bytes.
    trap_frame frame{};
    // Owns the instruction bytes that lent_code maps, so it must outlive the mapping.
    std::vector<uint8_t> code;
    std::unique_ptr<fake::host_mapping> lent_code;
    // The page that the second stage uses as its GHCB through ghcb_current.
    host_page ghcb;

    // Fill pattern of the page before each case; a field the handler never wrote still reads as
    // 0xa5 bytes, as CpuidFromTheTableLeavesTheGhcbRegistersAlone checks.
    static constexpr uint8_t LEFTOVER = 0xa5;
    void SetUp() override {
        cc_test_base::SetUp();
        // Protocol level 2 is the version the handler writes into each exit, as OutDxAl checks.
        ghcb_protocol_level = 2;
        // SEV status 0x3 has bit 2 clear, so these cases do not run under SEV-SNP.
        sev_msr_snapshot = 0x3;
        // What preparing the GHCB does before the first decode.
        decode_tables_bind();
        // Whatever earlier exchanges left in the page: every field an exit
        // needs, its valid bit, the usage and the version are the
        // handler's to write.
        std::memset(ghcb.bytes, LEFTOVER, 4096);
    }
    // Everything as a new case finds it, for each row of a table.
    void restart() {
        // The base's TearDown and SetUp reset all shared state, and the frame and old code mapping
        // are dropped in between, so each table row starts as a new test would.
        TearDown();
        frame = {};
        lent_code.reset();
        SetUp();
    }
    void at(std::vector<uint8_t> bytes) {
        // The old mapping points into code's buffer, which the assignment below may replace, so it
        // is dropped first.
        lent_code.reset();
        code = bytes;
        // Padding to 32 bytes with 0x90 lets the decoder read past a short instruction into mapped
        // bytes.
        code.resize(32, 0x90);
        lent_code = std::make_unique<fake::host_mapping>(code.data(), code.size());
        frame.rip = lent_code->address();
    }
    uint64_t start() const { return lent_code->address(); }
    // The second stage with a GHCB already in use.
    void second(uint64_t exit_code) {
        // Sets the fixture's page as the current GHCB, so the handler runs without preparing a
        // page of its own.
        ghcb_current = ghcb.as<ghcb_page>();
        vc_handler_with_ghcb(&frame, exit_code);
    }
    termination second_terminates(uint64_t exit_code) {
        // The handler ends the guest by throwing halted; the reason it gave is returned so cases
        // can compare it.
        EXPECT_THROW(second(exit_code), fake::halted);
        return last_termination();
    }
    // A fresh case whose processor is probed again on the next capability
    // test.
    void restart_unprobed() {
        restart();
        // Clearing probed makes the next capability check run its CPUID probe again.
        cpu_caps.probed = 0;
    }
    const fake::ghcb_exit& exit(size_t i = 0) {
        // A missing exit is reported first; at() then throws rather than reading past the list.
        EXPECT_GT(hv().ghcb_exits.size(), i);
        return hv().ghcb_exits.at(i);
    }
};

// --- first stage ------------------------------------------------------------

TEST_F(vc_case, FirstStageAnswersCpuidOverTheMsrProtocol) {
    at({0x0f, 0xa2});
    // Only the low 32 bits name the leaf: RAX's upper half is ignored and leaf 5 is asked.
    frame.rax = 0xffffffff00000005;
    frame.rbx = 0xffffffffffffffff;
    hv().set_cpuid(5, {0xffffffff, 2, 3, 4});
    vc_handler_msr_only(&frame, 0x72);
    // Every register receives its 32-bit answer zero-extended, so RAX's old upper half and RBX's
    // all ones are gone, and RIP steps over the two-byte CPUID.
    EXPECT_EQ(frame.rax, 0x00000000ffffffffu);
    EXPECT_EQ(frame.rbx, 2u);
    EXPECT_EQ(frame.rcx, 3u);
    EXPECT_EQ(frame.rdx, 4u);
    EXPECT_EQ(frame.rip, start() + 2);
}

TEST_F(vc_case, FirstStageRefusals) {
    struct {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t exit_code;
        uint32_t leaf, subleaf;
        hw::cpuid_regs answer;
    } cases[] = {
        {"RDTSC bytes", {0x0f, 0x31}, 0x72, 5, 0, {1, 1, 1, 1}},
        {"port exit", {0x0f, 0xa2}, 0x7b, 5, 0, {1, 1, 1, 1}},
        {"subleaf the protocol cannot carry", {0x0f, 0xa2}, 0x72, 0x8000001d, 1, {1, 1, 1, 1}},
        {"extended leaves end below SEV", {0x0f, 0xa2}, 0x72, 0x80000000, 0, {0x8000001e, 0, 0, 0}},
        {"SEV leaf without SEV", {0x0f, 0xa2}, 0x72, 0x8000001f, 0, {0x1, 51, 0, 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_cc_state();
        at(c.bytes);
        frame.rax = c.leaf;
        frame.rcx = c.subleaf;
        hv().set_cpuid(c.leaf, c.answer, c.subleaf);
        EXPECT_THROW(vc_handler_msr_only(&frame, c.exit_code), fake::halted);
        EXPECT_EQ(last_termination(), (termination{0, 0}));
        EXPECT_EQ(frame.rip, start());
    }
    // Once the extended top reaches 0x8000001f, leaf 0x80000000 is answered and RIP moves on.
    reset_cc_state();
    at({0x0f, 0xa2});
    frame.rax = 0x80000000;
    hv().set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
    vc_handler_msr_only(&frame, 0x72);
    EXPECT_EQ(frame.rip, start() + 2);
}

TEST_F(vc_case, FirstStageAnswersFromTheTable) {
    install_table({row(0, 0, 0xd, 0, 0, 0), row(0x80000000, 0, 0x8000001f, 0, 0, 0), row(4, 1, 0x41, 0x42, 0x43, 0x44)});
    at({0x0f, 0xa2});
    frame.rax = 4;
    frame.rcx = 1;
    vc_handler_msr_only(&frame, 0x72);
    EXPECT_EQ(frame.rax, 0x41u);
    EXPECT_EQ(frame.rdx, 0x44u);
    // With a table the first stage answers from it, subleaf included, and sends no MSR requests.
    EXPECT_TRUE(hv().msr_requests.empty());
    // A table error is fatal: leaf 0xd subleaf 1 without XSAVEC or XSAVES.
    install_table({row(0, 0, 0xd, 0, 0, 0), row(0xd, 1, 0, 0, 0, 0, 1, 0)});
    frame.rax = 0xd;
    frame.rcx = 1;
    // The successful call above moved RIP past CPUID, so it is set back to the instruction.
    frame.rip = start();
    EXPECT_THROW(vc_handler_msr_only(&frame, 0x72), fake::halted);
    // The row for leaf 0xd subleaf 1 has EAX 0, so neither XSAVEC nor XSAVES is reported; the size
    // lookup fails as in XsaveSizes, and the first stage turns that failure into a termination.
    EXPECT_EQ(last_termination(), (termination{0, 0}));
}

// A table with no answer for a question that the MSR protocol could answer
// (leaf 0xd subleaf 0 with an enabled component that has no row) is a
// failure: the handler does not ask the hypervisor instead.
TEST_F(vc_case, FirstStageTableErrorIsNotAskedOfTheHypervisor) {
    install_table({row(0, 0, 0xd, 0, 0, 0), row(0xd, 0, 0x7, 0x240, 0, 0, 1, 0)});
    machine().cr4 = 1ull << 18;  // OSXSAVE
    hv().xcr0 = 0x7;             // AVX enabled, and no row for component 2
    hv().set_cpuid(0xd, {0x7, 0x340, 0x340, 0});
    at({0x0f, 0xa2});
    frame.rax = 0xd;
    frame.rcx = 0;
    EXPECT_THROW(vc_handler_msr_only(&frame, 0x72), fake::halted);
    EXPECT_EQ(last_termination(), (termination{0, 0}));
    // The only MSR request is 0x100, the termination itself: nothing asked the hypervisor for leaf
    // 0xd.
    EXPECT_EQ(hv().msr_requests, std::vector<uint64_t>{0x100}) << "only the termination";
    EXPECT_EQ(frame.rip, start());
}

// CPUID writes 32-bit registers: answers with bit 31 set reach the saved
// registers zero-extended, from either stage and either source.
TEST_F(vc_case, CpuidAnswersAreZeroExtended) {
    // Every register's answer has bit 31 set, so sign extension would show as ones in the upper
    // half.
    const hw::cpuid_regs answer = {0x80000001, 0x80000002, 0xfffffffe, 0x80000004};
    for (bool second_stage : {false, true})
        for (bool table : {false, true}) {
            SCOPED_TRACE(testing::Message() << (second_stage ? "second stage" : "first stage")
                                            << (table ? ", from the table" : ", from the hypervisor"));
            restart();
            if (table) install_table({row(0, 0, 0xd, 0, 0, 0), row(5, 0, answer.eax, answer.ebx, answer.ecx, answer.edx)});
            hv().set_cpuid(5, answer);
            at({0x0f, 0xa2});
            // RAX's upper half and all of RBX, RCX and RDX start as ones, and must be zero above
            // bit 31 afterwards.
            frame.rax = 0xffffffff00000005;
            frame.rbx = frame.rcx = frame.rdx = ~0ull;
            if (second_stage)
                second(0x72);
            else
                vc_handler_msr_only(&frame, 0x72);
            EXPECT_EQ(frame.rax, 0x80000001u);
            EXPECT_EQ(frame.rbx, 0x80000002u);
            EXPECT_EQ(frame.rcx, 0xfffffffeu);
            EXPECT_EQ(frame.rdx, 0x80000004u);
            EXPECT_EQ(frame.rip, start() + 2);
        }
}

// --- second stage: port I/O ---------------------------------------------------

TEST_F(vc_case, OutDxAl) {
    at({0xee});
    frame.rax = 0x1234;
    frame.rdx = 0x3d5;
    second(0x7b);
    const auto& e = exit();
    EXPECT_EQ(e.exit_code, 0x7bu);
    // Exit information 1 for OUT DX, AL: the port (0x3d5) in bits 31:16, 0x10 for an 8-bit access,
    // 0x200 for 64-bit addressing, and bit 0 clear for output.
    EXPECT_EQ(e.info1, 0x3d5ull << 16 | 0x10 | 0x200);
    EXPECT_EQ(e.info2, 0u);
    // Only AL is sent: 0x1234 becomes 0x34.
    EXPECT_EQ(e.rax, 0x34u);
    EXPECT_TRUE(e.has(IDX_RAX) && e.has(IDX_EXIT) && e.has(IDX_INFO1) && e.has(IDX_INFO2));
    EXPECT_FALSE(e.has(IDX_SCRATCH));
    EXPECT_EQ(e.version, 2);
    // Version and usage are written by the handler and replace the 0xa5 fill.
    EXPECT_EQ(e.usage, 0u);
    EXPECT_EQ(machine().port_writes, (std::vector<fake::port_access>{{0x3d5, 0x34, 1}}));
    EXPECT_EQ(frame.rip, start() + 1);
    // The GHCB MSR must name the page when the exit is made.
    EXPECT_EQ(machine().msrs[MSR_GHCB], ghcb.address());
}

TEST_F(vc_case, PortExitInformationByInstruction) {
    struct {
        const char* what;
        std::vector<uint8_t> bytes;
        // Bit 0 marks input, 0x10, 0x20 and 0x40 the 8-, 16- and 32-bit sizes, 0x200 or 0x100 the
        // 64- or 32-bit address size, 0x8 REP and 0x4 a string form.
        uint64_t info1;  // port 0x3d5 in RDX
        unsigned length;
        // Only a REP string instruction changes RCX: rep outsw and the like end at 0, while rep
        // out dx, al keeps 9.
        uint64_t rcx = 9;  // RCX after, from 9
    } cases[] = {
        {"in al, dx", {0xec}, 0x3d5ull << 16 | 0x211, 1},
        {"in eax, dx", {0xed}, 0x3d5ull << 16 | 0x241, 1},
        {"in ax, dx", {0x66, 0xed}, 0x3d5ull << 16 | 0x221, 2},
        {"out dx, eax", {0xef}, 0x3d5ull << 16 | 0x240, 1},
        {"out 0x80, al", {0xe6, 0x80}, 0x80ull << 16 | 0x210, 2},
        {"in al, 0x61", {0xe4, 0x61}, 0x61ull << 16 | 0x211, 2},
        {"out 0x70, ax", {0x66, 0xe7, 0x70}, 0x70ull << 16 | 0x220, 3},
        {"out dx, al with a 32-bit address size", {0x67, 0xee}, 0x3d5ull << 16 | 0x110, 2},
        {"rep out dx, al: the REP bit only", {0xf3, 0xee}, 0x3d5ull << 16 | 0x218, 2},
        // The string forms: bit 2, the element's size bit, the address
        // size, and for output the segment DS (3) in bits 12:10; input
        // stores through ES (0).
        {"outsb", {0x6e}, 0x3d5ull << 16 | 0xe14, 1},
        {"outsw", {0x66, 0x6f}, 0x3d5ull << 16 | 0xe24, 2},
        {"outsd", {0x6f}, 0x3d5ull << 16 | 0xe44, 1},
        {"rep outsw", {0xf3, 0x66, 0x6f}, 0x3d5ull << 16 | 0xe2c, 3, 0},
        {"rep outsd", {0xf3, 0x6f}, 0x3d5ull << 16 | 0xe4c, 2, 0},
        {"outsw with a 32-bit address size", {0x67, 0x66, 0x6f}, 0x3d5ull << 16 | 0xd24, 3},
        {"rep outsd with a 32-bit address size", {0xf3, 0x67, 0x6f}, 0x3d5ull << 16 | 0xd4c, 3, 0},
        {"insw", {0x66, 0x6d}, 0x3d5ull << 16 | 0x225, 2},
        {"rep insd", {0xf3, 0x6d}, 0x3d5ull << 16 | 0x24d, 2, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        at(c.bytes);
        // Mapped memory for the string forms to read from or write to through RSI and RDI.
        std::vector<uint8_t> memory(64);
        fake::host_mapping lent(memory.data(), memory.size());
        frame.rsi = frame.rdi = lent.address();
        // Only the low 16 bits of RDX name the port: 0xffff03d5 gives 0x3d5.
        frame.rdx = 0xffff03d5;
        frame.rcx = 9;
        second(0x7b);
        EXPECT_EQ(exit().info1, c.info1);
        EXPECT_EQ(frame.rip, start() + c.length);
        EXPECT_EQ(frame.rcx, c.rcx);
    }
}

// IN AL and IN AX write only their width of RAX, as the processor does;
// IN EAX clears bits 63:32.
TEST_F(vc_case, InputWritesItsWidthOfRax) {
    struct {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t port_value;
        uint64_t rax;
    } cases[] = {
        {"in al, dx", {0xec}, 0xab, 0x123456789abcdeab},
        {"in al, 0x60", {0xe4, 0x60}, 0xab, 0x123456789abcdeab},
        {"in ax, dx", {0x66, 0xed}, 0xbeef, 0x123456789abcbeef},
        {"in eax, dx", {0xed}, 0xcafef00d, 0x00000000cafef00d},
        {"in eax, 0x60", {0xe5, 0x60}, 0xcafef00d, 0x00000000cafef00d},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        at(c.bytes);
        // Starts with every byte of RAX set so the expected values show which bits the input
        // replaced: 0xab lands in AL only, 0xbeef in AX only, and a 32-bit input clears the upper
        // half.
        frame.rax = 0x123456789abcdef0;
        frame.rdx = 0x60;
        machine().port_queue[0x60].push_back(c.port_value);
        second(0x7b);
        EXPECT_EQ(exit().rax, 0u) << "input sends RAX 0";
        EXPECT_TRUE(exit().has(IDX_RAX));
        EXPECT_EQ(frame.rax, c.rax);
    }
}

TEST_F(vc_case, InputWithoutAValidRaxTerminates) {
    at({0xec});
    hv().ghcb_answer = [](uint8_t* g) {
        // The answer clears both words of the valid bitmap and reports success, so AL's value was
        // never marked as returned.
        fake::ghcb_put(g, valid, 0);
        fake::ghcb_put(g, valid + 8, 0);
        fake::ghcb_put(g, fake::ghcb_off::info1, 0);
        return true;
    };
    EXPECT_EQ(second_terminates(0x7b), (termination{0, 0}));
    // The guest is ended before the instruction completes, so RIP still points at it.
    EXPECT_EQ(frame.rip, start());
}

TEST_F(vc_case, RepOutsbInBufferFuls) {
    std::vector<uint8_t> source(5000);
    // Each byte differs from its neighbours, so a dropped or repeated byte shows in the check at
    // the end.
    for (size_t i = 0; i < source.size(); i++) source[i] = (uint8_t)(i * 7 + 1);
    fake::host_mapping lent(source.data(), source.size());
    at({0xf3, 0x6e});
    frame.rsi = lent.address();
    frame.rdx = 0x3f8;
    frame.rcx = 5000;
    // The buffer holds 2032 bytes (0x7f0), so 5000 bytes take three exits: 5000 − 2032 = 2968,
    // 2968 − 2032 = 936, and 936 finish the count. RIP stays on the instruction until RCX reaches
    // 0, so the instruction traps again for the next buffer-full.
    uint64_t expected_rcx[] = {2968, 936, 0};
    uint64_t expected_count[] = {2032, 2032, 936};
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        second(0x7b);
        const auto& e = exit(round);
        EXPECT_EQ(e.info2, expected_count[round]);
        // Each round sends port 0x3f8 with DS in bits 12:10 (0xc00), 64-bit addressing, 8-bit
        // size, REP and string.
        EXPECT_EQ(e.info1, 0x3f8ull << 16 | 0xc00 | 0x200 | 0x10 | 0x8 | 0x4);
        // The scratch area is the second half of the GHCB page, at offset 0x800.
        EXPECT_EQ(e.scratch, ghcb.address() + 0x800);
        EXPECT_TRUE(e.has(IDX_SCRATCH));
        EXPECT_EQ(frame.rcx, expected_rcx[round]);
        EXPECT_EQ(frame.rip, round < 2 ? start() : start() + 2);
    }
    // RSI has moved over all 5000 bytes, and the bytes reached the port in their original order.
    EXPECT_EQ(frame.rsi, lent.address() + 5000);
    ASSERT_EQ(machine().port_writes.size(), 5000u);
    for (size_t i = 0; i < 5000; i++) ASSERT_EQ(machine().port_writes[i].value, source[i]) << i;
}

TEST_F(vc_case, RepInswWithCountZero) {
    at({0xf3, 0x66, 0x6d});
    std::vector<uint8_t> dest(8, 0xee);
    fake::host_mapping lent(dest.data(), dest.size());
    frame.rdi = lent.address();
    frame.rcx = 0;
    // A REP count of 0 still makes one exit, with count 0, and then only steps over the
    // instruction: no port read, no write to memory, RDI unchanged.
    second(0x7b);
    EXPECT_EQ(exit().info2, 0u);
    EXPECT_EQ(frame.rip, start() + 3);
    EXPECT_EQ(frame.rdi, lent.address());
    EXPECT_EQ(dest, std::vector<uint8_t>(8, 0xee));
    EXPECT_TRUE(machine().port_reads.empty());
}

TEST_F(vc_case, OutsbWithoutRepSendsOneByte) {
    uint8_t source[4] = {0x41, 0x42, 0x43, 0x44};
    fake::host_mapping lent(source, sizeof source);
    at({0x6e});
    frame.rsi = lent.address();
    frame.rdx = 0xe9;
    frame.rcx = 7;
    second(0x7b);
    // Without REP exactly one element moves, whatever RCX holds, and RCX keeps its 7.
    EXPECT_EQ(exit().info2, 1u);
    EXPECT_EQ(machine().port_writes, (std::vector<fake::port_access>{{0xe9, 0x41, 1}}));
    EXPECT_EQ(frame.rsi, lent.address() + 1);
    EXPECT_EQ(frame.rcx, 7u);
    EXPECT_EQ(frame.rip, start() + 1);
}

TEST_F(vc_case, RepInsbBackwards) {
    uint8_t dest[8] = {};
    fake::host_mapping lent(dest, sizeof dest);
    at({0xf3, 0x6c});
    frame.rdi = lent.address() + 5;
    frame.rdx = 0x60;
    frame.rcx = 3;
    // 0x400 is RFLAGS.DF, so the string steps downward; bit 1 is always set in RFLAGS.
    frame.rflags = 0x402;
    machine().port_queue[0x60] = {0x11, 0x22, 0x33};
    second(0x7b);
    EXPECT_EQ(dest[5], 0x11);
    EXPECT_EQ(dest[4], 0x22);
    EXPECT_EQ(dest[3], 0x33);
    EXPECT_EQ(dest[6], 0);
    EXPECT_EQ(dest[2], 0);
    // Three bytes stored at offsets 5, 4 and 3 leave RDI at offset 2, and the neighbours at 6 and
    // 2 stay 0.
    EXPECT_EQ(frame.rdi, lent.address() + 2);
    EXPECT_EQ(frame.rcx, 0u);
    EXPECT_EQ(frame.rip, start() + 2);
}

// Backwards string I/O steps by the element size: element i is at RSI or
// RDI minus i times 1, 2 or 4 bytes, and the pointer ends n elements lower.
TEST_F(vc_case, BackwardStringsStepByTheElementSize) {
    struct {
        const char* what;
        std::vector<uint8_t> bytes;
        unsigned size;
        bool input;
    } cases[] = {
        {"rep outsb", {0xf3, 0x6e}, 1, false}, {"rep outsw", {0xf3, 0x66, 0x6f}, 2, false},
        {"rep outsd", {0xf3, 0x6f}, 4, false}, {"rep insb", {0xf3, 0x6c}, 1, true},
        {"rep insw", {0xf3, 0x66, 0x6d}, 2, true}, {"rep insd", {0xf3, 0x6d}, 4, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        std::vector<uint8_t> memory(64);
        for (size_t i = 0; i < memory.size(); i++) memory[i] = (uint8_t)(0x80 + i);
        const std::vector<uint8_t> before = memory;
        fake::host_mapping lent(memory.data(), memory.size());
        // The first element is at offset 32, so three elements going down stay inside the 64
        // mapped bytes for every size.
        uint64_t last = lent.address() + 32;  // the first element, the highest
        at(c.bytes);
        frame.rflags = 0x402;
        frame.rcx = 3;
        frame.rdx = 0x1f0;
        (c.input ? frame.rdi : frame.rsi) = last;
        const uint32_t port_values[3] = {0x11223344, 0x55667788, 0x99aabbcc};
        for (uint32_t v : port_values) machine().port_queue[0x1f0].push_back(v);
        second(0x7b);
        EXPECT_EQ(exit().info2, 3u);
        // The pointer ends three elements lower: for rep outsd, 32 − 3 × 4 gives offset 20.
        EXPECT_EQ(c.input ? frame.rdi : frame.rsi, last - 3 * c.size);
        EXPECT_EQ(frame.rcx, 0u);
        std::vector<uint8_t> expected = before;
        for (unsigned i = 0; i < 3; i++) {
            // Element i starts at offset 32 − i × size: for rep outsd the third element, i = 2, is
            // at 24.
            size_t at = 32 - i * c.size;
            uint32_t element = 0;
            if (c.input) {
                // An input element is the first size bytes of its port value, stored into the
                // expected memory at the element's offset.
                std::memcpy(&expected[at], &port_values[i], c.size);
            } else {
                // An output element is the size bytes found in memory before the call, and the
                // port must receive that value with that size.
                std::memcpy(&element, &before[at], c.size);
                ASSERT_GT(machine().port_writes.size(), i);
                EXPECT_EQ(machine().port_writes[i], (fake::port_access{0x1f0, element, (int)c.size})) << i;
            }
        }
        EXPECT_EQ(memory, expected);
    }
}

// A REP count beyond 32 bits is not supported: the guest ends before
// anything moves, instead of trapping for ever on a count whose low half is
// 0. The largest 32-bit count is taken a buffer-full at a time.
TEST_F(vc_case, RepCountBeyond32BitsTerminates) {
    // 1016 words are 2032 bytes, exactly one buffer-full.
    std::vector<uint16_t> source(1016, 0x1111);
    fake::host_mapping lent(source.data(), source.size() * 2);
    // Each count has bits above 31: the first's low half is 0, the second's is 2, and the last two
    // are ones above or throughout.
    for (uint64_t rcx : {0x100000000ull, 0x100000002ull, 0xffffffff00000000ull, ~0ull}) {
        SCOPED_TRACE(testing::Message() << std::hex << rcx);
        restart();
        at({0xf3, 0x66, 0x6f});
        uint64_t rsi = lent.address();
        frame.rsi = rsi;
        frame.rdx = 0x1f0;
        frame.rcx = rcx;
        EXPECT_EQ(second_terminates(0x7b), (termination{0, 0}));
        EXPECT_TRUE(hv().ghcb_exits.empty());
        EXPECT_TRUE(machine().port_writes.empty());
        // The guest ends before any exit: RCX, RSI and RIP are as they were.
        EXPECT_EQ(frame.rcx, rcx);
        EXPECT_EQ(frame.rsi, rsi);
        EXPECT_EQ(frame.rip, start());
    }
    restart();
    at({0xf3, 0x66, 0x6f});
    frame.rsi = lent.address();
    frame.rdx = 0x1f0;
    // The largest 32-bit count is accepted: one buffer of 1016 words moves, and RCX drops by 1016.
    frame.rcx = 0xffffffff;
    second(0x7b);
    EXPECT_EQ(exit().info2, 1016u);
    EXPECT_EQ(frame.rcx, 0xffffffffu - 1016);
    EXPECT_EQ(frame.rip, start()) << "more to do: the instruction runs again";
    EXPECT_EQ(machine().port_writes.size(), 1016u);
}

// --- second stage: refusals -----------------------------------------------------

TEST_F(vc_case, SecondStageRefusals) {
    struct {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t exit_code;
    } cases[] = {
        {"CPUID bytes with a port exit", {0x0f, 0xa2}, 0x7b},
        {"RDTSCP with the RDTSC exit", {0x0f, 0x01, 0xf9}, 0x6e},
        {"RDTSC with the RDTSCP exit", {0x0f, 0x31}, 0x87},
        {"another 0F 01 form with the RDTSCP exit", {0x0f, 0x01, 0xf8}, 0x87},
        {"a MOV with the CPUID exit", {0x89, 0xc0}, 0x72},
        {"an exception exit", {0xee}, 0x40},
        {"another exception exit", {0xee}, 0x5f},
        {"an unsupported exit", {0x0f, 0x30}, 0x7c},
        {"an instruction that does not end", std::vector<uint8_t>(15, 0x66), 0x7b},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        at(c.bytes);
        EXPECT_EQ(second_terminates(c.exit_code), (termination{0, 0}));
        EXPECT_TRUE(hv().ghcb_exits.empty());
        EXPECT_EQ(frame.rip, start());
    }
}

TEST_F(vc_case, ExceptionReportedByTheHypervisor) {
    at({0xee});
    hv().ghcb_answer = [](uint8_t* g) {
        fake::ghcb_put(g, fake::ghcb_off::info1, 1);
        // The hypervisor reports an event in exit information 2: bit 31 valid, type 3 in bits
        // 10:8, bit 11 for an error code, and vector 13 in the low byte.
        fake::ghcb_put(g, fake::ghcb_off::info2, 1ull << 31 | 3ull << 8 | 1ull << 11 | 13);
        return true;
    };
    ghcb_current = ghcb.as<ghcb_page>();
    // The page is filled with 0xa5, so the bitmap starts with every bit set; it is cleared before
    // the exit.
    ghcb_current->valid_bitmap[0] = ghcb_current->valid_bitmap[1] = 0;
    vc_context ctx{};
    ctx.frame = &frame;
    // The exit returns 4 and records vector 13 with error code 0, because bits 63:32 of exit
    // information 2 are 0.
    EXPECT_EQ(ghcb_exit_to_hypervisor(ghcb_current, &ctx, 0x7b, 0x11, 0), 4);
    EXPECT_EQ(ctx.exc_vector, 13u);
    EXPECT_EQ(ctx.exc_error_code, 0u);
    // The same answer during a full second-stage exit ends the guest.
    EXPECT_EQ(second_terminates(0x7b), (termination{0, 0}));
}

TEST_F(vc_case, ExitResults) {
    struct {
        uint64_t info1, info2;
        int result;
        uint64_t vector, error_code;
    } cases[] = {
        {0, 0, 0, 0, 0},
        {0xffffffff00000000, 0, 0, 0, 0},  // only the low 32 bits count
        {2, 0, 2, 0, 0},
        {1, 0, 2, 0, 0},                                          // no valid event
        {1, 1ull << 31 | 3ull << 8 | 6, 4, 6, 0},                  // #UD, no error code
        {1, 0x5ull << 32 | 1ull << 31 | 3ull << 8 | 1ull << 11 | 13, 4, 13, 5},
        {1, 1ull << 31 | 3ull << 8 | 14, 2, 0, 0},                 // #PF is not passed on
        {1, 1ull << 31 | 2ull << 8 | 13, 2, 0, 0},                 // not an exception
    };
    // The same page serves every case; both exit fields are overwritten before each call.
    ghcb_page* g = ghcb.as<ghcb_page>();
    for (auto c : cases) {
        vc_context ctx{};
        g->exit_info_1 = c.info1;
        g->exit_info_2 = c.info2;
        EXPECT_EQ(ghcb_exit_result(g, &ctx), c.result) << std::hex << c.info1 << " " << c.info2;
        EXPECT_EQ(ctx.exc_vector, c.vector);
        EXPECT_EQ(ctx.exc_error_code, c.error_code);
    }
}

// --- second stage: CPUID, RDTSC, RDTSCP ------------------------------------------

TEST_F(vc_case, CpuidWithoutATableAsksThroughTheGhcb) {
    at({0x0f, 0xa2});
    frame.rax = 0xaaaa00000000000d;
    frame.rcx = 0xbbbb000000000001;
    hv().ghcb_answer = [](uint8_t* g) {
        // Each register is answered with 0x100000000 plus its own field offset, so a value shows
        // which field it was read from.
        for (unsigned off : {fake::ghcb_off::rax, fake::ghcb_off::rbx, fake::ghcb_off::rcx, fake::ghcb_off::rdx})
            fake::ghcb_put(g, off, 0x100000000ull + off), fake::ghcb_mark_valid(g, off);
        fake::ghcb_put(g, fake::ghcb_off::info1, 0);
        return true;
    };
    second(0x72);
    const auto& e = exit();
    EXPECT_EQ(e.exit_code, 0x72u);
    // Without a table, all 64 bits of RAX and RCX are handed over as the frame holds them.
    EXPECT_EQ(e.rax, 0xaaaa00000000000du) << "all 64 bits";
    EXPECT_EQ(e.rcx, 0xbbbb000000000001u);
    // With CR4.OSXSAVE clear, XCR0 is sent as 1 and marked valid.
    EXPECT_EQ(e.xcr0, 1u) << "CR4.OSXSAVE clear";
    EXPECT_TRUE(e.has(IDX_XCR0));
    EXPECT_FALSE(e.has(IDX_XSS)) << "RAX is not 0xd: no XSS";
    // The frame takes the GHCB values as they are: RAX gets 0x100000000 + 0x1f8, RBX 0x100000000 +
    // 0x318.
    EXPECT_EQ(frame.rax, 0x100000000ull + 0x1f8);
    EXPECT_EQ(frame.rbx, 0x100000000ull + 0x318);
    EXPECT_EQ(frame.rip, start() + 2);
}

TEST_F(vc_case, CpuidXssOnlyWithShadowStacks) {
    for (bool cet : {false, true}) {
        SCOPED_TRACE(cet ? "shadow stacks" : "no shadow stacks");
        restart_unprobed();
        machine().set_cpuid(0, {7, 0, 0, 0});
        // Leaf 7 ECX bit 7 (0x80) is the processor's shadow-stack bit; these CPUIDs answer the
        // capability probe, not the guest's query.
        machine().set_cpuid(7, {0, 0, cet ? 0x80u : 0u, 0});
        // IA32_XSS 0x1800 and XCR0 0x207 are what the handler can send for leaf 0xd.
        machine().msrs[0xda0] = 0x1800;
        machine().cr4 = 1ull << 18;
        hv().xcr0 = 0x207;
        hv().set_cpuid(0xd, {1, 2, 3, 4}, 1);
        at({0x0f, 0xa2});
        frame.rax = 0xd;
        frame.rcx = 1;
        second(0x72);
        EXPECT_EQ(exit().xcr0, 0x207u);
        // XSS goes to the hypervisor only when the probe found shadow stacks.
        EXPECT_EQ(exit().has(IDX_XSS), cet);
        if (cet) {
            EXPECT_EQ(exit().xss, 0x1800u);
        }
        // The hypervisor sizes the compacted area from what it was given:
        // legacy area and header, AVX and PKRU, and the CET user and
        // supervisor state only when XSS was sent.
        EXPECT_EQ(frame.rbx, cet ? 576u + 256 + 8 + 16 + 24 : 576u + 256 + 8);
        EXPECT_EQ(frame.rax, 1u);
        // probed is cleared again so the next case and later tests probe afresh.
        cpu_caps.probed = 0;
    }
}

// The shadow-stack test probes the processor on its first use; under SEV-ES
// each of the probe's CPUIDs is a #VC of its own, handled inside this one
// through the same GHCB. The exchange that follows hands over only its own
// fields, and takes back only what the hypervisor marked for it: a
// hypervisor that keeps the guest's valid bits and leaves RBX out must not
// pass for one that answered with the RBX of the probe's last exchange.
TEST_F(vc_case, CpuidAfterANestedProbeUsesOnlyItsOwnFields) {
    for (bool rbx_left_out : {false, true}) {
        SCOPED_TRACE(rbx_left_out ? "RBX left out" : "every register returned");
        restart_unprobed();
        machine().msrs[0xc0010131] = 0x3;
        // Each CPUID the probe runs traps into vc_handler_with_ghcb, nested inside the exit being
        // handled, and uses the same GHCB.
        machine().vc_handler = vc_handler_with_ghcb;
        machine().msrs[0xda0] = 0x1800;
        hv().set_cpuid(0, {7, 0x11, 0x22, 0x33});
        hv().set_cpuid(7, {0, 0, 0x80, 0});
        hv().set_cpuid(0xd, {1, 0x2222, 3, 4}, 1);
        if (rbx_left_out) {
            // Only the outer exchange (RAX 0xd) is scripted, and it returns RAX, RCX and RDX but
            // not RBX; returning false leaves the probe's exchanges to the hypervisor's normal
            // answers.
            hv().ghcb_answer = [](uint8_t* g) {
                if (fake::ghcb_get(g, fake::ghcb_off::rax) != 0xd) return false;
                for (unsigned off : {fake::ghcb_off::rax, fake::ghcb_off::rcx, fake::ghcb_off::rdx})
                    fake::ghcb_put(g, off, 0x77), fake::ghcb_mark_valid(g, off);
                fake::ghcb_put(g, fake::ghcb_off::info1, 0);
                return true;
            };
        }
        at({0x0f, 0xa2});
        frame.rax = 0xd;
        frame.rcx = 1;
        if (rbx_left_out) {
            // RBX still holds the value and valid bit from the probe's last exchange, yet the
            // handler must end the guest instead of taking it.
            EXPECT_EQ(second_terminates(0x72), (termination{0, 0}));
            continue;
        }
        second(0x72);
        ASSERT_GT(hv().ghcb_exits.size(), 1u) << "the probe's CPUIDs went to the handler";
        // The last exit is the outer CPUID; the earlier ones came from the probe.
        const auto& e = hv().ghcb_exits.back();
        EXPECT_EQ(e.rax, 0xdu);
        EXPECT_EQ(e.rcx, 1u);
        EXPECT_EQ(e.xss, 0x1800u);
        for (unsigned idx : {IDX_RAX, IDX_RCX, IDX_XCR0, IDX_XSS, IDX_EXIT, IDX_INFO1, IDX_INFO2})
            EXPECT_TRUE(e.has(idx)) << std::hex << idx;
        EXPECT_FALSE(e.has(IDX_RBX) || e.has(IDX_RDX)) << "fields of the probe's exchange handed over again";
        EXPECT_EQ(frame.rax, 1u);
        EXPECT_EQ(frame.rip, start() + 2);
    }
    cpu_caps.probed = 0;
}

TEST_F(vc_case, CpuidAnswerWithoutValidRegistersTerminates) {
    at({0x0f, 0xa2});
    // Leaf 1; the answer marks RAX, RBX and RCX but not RDX, so the handler ends the guest.
    frame.rax = 1;
    hv().ghcb_answer = [](uint8_t* g) {
        fake::ghcb_put(g, valid, 0);
        fake::ghcb_put(g, valid + 8, 0);
        for (unsigned off : {fake::ghcb_off::rax, fake::ghcb_off::rbx, fake::ghcb_off::rcx})
            fake::ghcb_mark_valid(g, off);
        fake::ghcb_put(g, fake::ghcb_off::info1, 0);
        return true;
    };
    EXPECT_EQ(second_terminates(0x72), (termination{0, 0}));
}

// Every register that the handler takes back must have been marked valid by
// the hypervisor. Each case leaves one returned field out, once from a
// hypervisor that clears the guest's valid bits first and once from one
// that keeps them and only adds its own (there a field the guest itself
// marked, such as RAX of a CPUID or an IN, looks returned, so only the
// others can be left out).
TEST_F(vc_case, ReturnedRegistersMustBeValid) {
    using namespace fake::ghcb_off;
    struct {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t exit_code;
        // true sends leaf 1 through the table, whose fix-up asks the hypervisor through the
        // callback and fails with reason (1, 5).
        bool table;  // CPUID through the table's fix-up (leaf 1)
        // needed lists the fields the handler takes back; sent lists those the guest itself marks
        // valid before the exit.
        std::vector<unsigned> needed, sent;
        termination reason;
    } cases[] = {
        {"CPUID", {0x0f, 0xa2}, 0x72, false, {rax, rbx, rcx, rdx}, {rax, rcx}, {0, 0}},
        {"CPUID fix-up", {0x0f, 0xa2}, 0x72, true, {rax, rbx, rcx, rdx}, {rax, rcx}, {1, 5}},
        {"RDTSC", {0x0f, 0x31}, 0x6e, false, {rax, rdx}, {}, {0, 0}},
        {"RDTSCP", {0x0f, 0x01, 0xf9}, 0x87, false, {rax, rcx, rdx}, {}, {0, 0}},
        {"IN", {0xec}, 0x7b, false, {rax}, {rax}, {0, 0}},
    };
    for (auto& c : cases)
        for (bool keeps : {false, true})
            for (unsigned withheld : c.needed) {
                // A hypervisor that keeps the guest's bits leaves a sent field marked, so
                // withholding it cannot be seen and the case is skipped.
                if (keeps && std::find(c.sent.begin(), c.sent.end(), withheld) != c.sent.end()) continue;
                SCOPED_TRACE(testing::Message() << c.what << std::hex << ", field 0x" << withheld << " left out by a "
                                                << (keeps ? "keeping" : "clearing") << " hypervisor");
                // The run without withholding must succeed, so a termination in the other run is
                // due to the missing field alone.
                for (bool leave_out : {false, true}) {
                    restart();
                    if (c.table) install_table({row(0, 0, 0xd, 0, 0, 0), row(1, 0, 0, 0, 0, 0)});
                    hv().keeps_guest_valid_bits = keeps;
                    if (leave_out) hv().withheld_field = withheld;
                    at(c.bytes);
                    // RAX 1 makes the CPUID query leaf 1, the leaf with the table fix-up.
                    frame.rax = 1;
                    if (leave_out) {
                        EXPECT_EQ(second_terminates(c.exit_code), c.reason);
                        EXPECT_EQ(frame.rip, start());
                    } else {
                        second(c.exit_code);
                        EXPECT_NE(frame.rip, start());
                    }
                }
            }
}

TEST_F(vc_case, CpuidFromTheTableLeavesTheGhcbRegistersAlone) {
    install_table({row(0, 0, 0xd, 0, 0, 0), row(5, 0, 0x51, 0x52, 0x53, 0x54), row(0xb, 0, 1, 2, 3, 0)});
    at({0x0f, 0xa2});
    frame.rax = 5;
    second(0x72);
    // An answer from the table makes no exit at all.
    EXPECT_TRUE(hv().ghcb_exits.empty());
    EXPECT_EQ(frame.rcx, 0x53u);
    // The GHCB's RAX still holds the 0xa5 fill: the table path wrote nothing there.
    EXPECT_EQ(ghcb.as<ghcb_page>()->rax, 0xa5a5a5a5a5a5a5a5u);
    // A fix-up asks the hypervisor through the callback, for subleaf 0.
    hv().set_cpuid(0xb, {0, 0, 0, 0x77}, 0);
    frame.rax = 0xb;
    frame.rcx = 0;
    // The previous call moved RIP past CPUID, so it is set back to the instruction.
    frame.rip = start();
    second(0x72);
    ASSERT_EQ(hv().ghcb_exits.size(), 1u);
    EXPECT_EQ(exit().rax, 0xbu);
    EXPECT_EQ(exit().rcx, 0u);
    // The fix-up's question is for leaf 0xb subleaf 0 and carries no XSS.
    EXPECT_FALSE(exit().has(IDX_XSS));
    EXPECT_EQ(frame.rdx, 0x77u);
}

TEST_F(vc_case, CpuidCallbackFailureTerminatesWithTheTableReason) {
    install_table({row(0, 0, 0xd, 0, 0, 0), row(1, 0, 0, 0, 0, 0)});
    at({0x0f, 0xa2});
    frame.rax = 1;
    hv().ghcb_answer = [](uint8_t* g) {
        // Exit information 1 of 2 makes the exit fail, so the callback fails inside the table
        // lookup.
        fake::ghcb_put(g, fake::ghcb_off::info1, 2);
        return true;
    };
    // The termination carries the table's reason (1, 5), not the handler's usual (0, 0).
    EXPECT_EQ(second_terminates(0x72), (termination{1, 5}));
}

TEST_F(vc_case, RdtscAndRdtscp) {
    // RDTSC takes the first value: 0x123456789a splits into EDX 0x12 and EAX 0x3456789a. RDTSCP
    // takes the second: 0xabcdef0123 gives EDX 0xab and EAX 0xcdef0123.
    machine().tsc_values = {0x123456789a, 0xabcdef0123};
    hv().tsc_aux = 3;
    at({0x0f, 0x31});
    second(0x6e);
    EXPECT_EQ(frame.rax, 0x3456789au);
    EXPECT_EQ(frame.rdx, 0x12u);
    EXPECT_EQ(frame.rip, start() + 2);
    at({0x0f, 0x01, 0xf9});
    frame.rcx = 99;
    second(0x87);
    EXPECT_EQ(frame.rax, 0xef0123u | 0xcd000000u);
    EXPECT_EQ(frame.rdx, 0xabu);
    // RDTSCP's RCX is the hypervisor's TSC_AUX, 3, replacing the frame's 99.
    EXPECT_EQ(frame.rcx, 3u);
    EXPECT_EQ(frame.rip, start() + 3);
}

TEST_F(vc_case, RdtscpNeedsAValidRcxAndNoSecureTsc) {
    at({0x0f, 0x01, 0xf9});
    hv().ghcb_answer = [](uint8_t* g) {
        fake::ghcb_put(g, valid, 0);
        fake::ghcb_put(g, valid + 8, 0);
        // RAX and RDX are marked but RCX is not, so RDTSCP's answer is incomplete.
        fake::ghcb_mark_valid(g, fake::ghcb_off::rax);
        fake::ghcb_mark_valid(g, fake::ghcb_off::rdx);
        fake::ghcb_put(g, fake::ghcb_off::info1, 0);
        return true;
    };
    EXPECT_EQ(second_terminates(0x87), (termination{0, 0}));
    restart();
    // SEV-SNP status 0x7 with bit 11 added; here RDTSC ends the guest without making any exit.
    sev_msr_snapshot = 0x807;
    at({0x0f, 0x31});
    EXPECT_EQ(second_terminates(0x6e), (termination{0, 0}));
    EXPECT_TRUE(hv().ghcb_exits.empty());
}

TEST_F(vc_case, EachExceptionStartsFromAClearedBitmap) {
    at({0xee});
    // Every valid bit and the exit code start set, as an earlier exchange could leave them.
    ghcb.as<ghcb_page>()->valid_bitmap[0] = ~0ull;
    ghcb.as<ghcb_page>()->valid_bitmap[1] = ~0ull;
    ghcb.as<ghcb_page>()->exit_code = 0x1234;
    second(0x7b);
    // After OUT only RAX is marked in word 0, and in word 1 only the exit code and both
    // exit-information fields: indexes 0x72 to 0x74, that is 7 << (0x72 − 64) = 7 << 50.
    EXPECT_EQ(exit().valid[0], 1ull << IDX_RAX);
    EXPECT_EQ(exit().valid[1], 7ull << (IDX_EXIT - 64));
}

// --- what the hypervisor takes --------------------------------------------------------

// The hypervisor checks a GHCB exit before it takes it and refuses a
// malformed one with exit information 1 = 2 and its reason; the handler's
// exit result is then a failure. Each case spoils one thing of a
// well-formed exit.
TEST_F(vc_case, HypervisorRefusesMalformedExits) {
    using namespace fake::ghcb_off;
    namespace err = fake::ghcb_err;
    // Clears a field's valid bit: the index is offset / 8, held in bitmap word index / 64 at bit
    // index % 64; RAX at 0x1f8 gives index 0x3f, word 0, bit 63.
    auto unmark = [](uint8_t* g, unsigned offset) {
        unsigned i = offset / 8;
        uint64_t w = fake::ghcb_get(g, valid + 8 * (i / 64));
        fake::ghcb_put(g, valid + 8 * (i / 64), w & ~(1ull << (i % 64)));
    };
    // The version is 16 bits and the usage 32 bits wide, so these write just those bytes.
    auto put16 = [](uint8_t* g, unsigned offset, uint16_t v) { std::memcpy(g + offset, &v, 2); };
    auto put32 = [](uint8_t* g, unsigned offset, uint32_t v) { std::memcpy(g + offset, &v, 4); };
    // OUTSB on port 0x3f8: 64-bit addressing, 8-bit size, string.
    constexpr uint64_t GPA_STRING = 0x3f8ull << 16 | 0x200 | 0x10 | 0x4;  // OUTSB
    struct {
        const char* what;
        uint64_t exit_code, info1, info2;
        std::function<void(uint8_t*, uint64_t gpa)> spoil;
        uint64_t reason;
    } cases[] = {
        {"OUT as it should be", 0x7b, 0x3f8ull << 16 | 0x210, 0, nullptr, 0},
        {"IN needs no RAX", 0x7b, 0x3f8ull << 16 | 0x211, 0, [&](uint8_t* g, uint64_t) { unmark(g, rax); }, 0},
        {"OUT without RAX", 0x7b, 0x3f8ull << 16 | 0x210, 0, [&](uint8_t* g, uint64_t) { unmark(g, rax); },
         err::missing_input},
        {"usage 1", 0x7b, 0x3f8ull << 16 | 0x210, 0, [&](uint8_t* g, uint64_t) { put32(g, usage, 1); },
         err::invalid_usage},
        {"version 0", 0x7b, 0x3f8ull << 16 | 0x210, 0, [&](uint8_t* g, uint64_t) { put16(g, version, 0); },
         err::invalid_input},
        {"version 3", 0x7b, 0x3f8ull << 16 | 0x210, 0, [&](uint8_t* g, uint64_t) { put16(g, version, 3); },
         err::invalid_input},
        {"exit code not marked", 0x7b, 0x3f8ull << 16 | 0x210, 0, [&](uint8_t* g, uint64_t) { unmark(g, exit_code); },
         err::missing_input},
        {"exit information 1 not marked", 0x7b, 0x3f8ull << 16 | 0x210, 0,
         [&](uint8_t* g, uint64_t) { unmark(g, info1); }, err::missing_input},
        {"exit information 2 not marked", 0x6e, 0, 0, [&](uint8_t* g, uint64_t) { unmark(g, info2); },
         err::missing_input},
        {"CPUID as it should be", 0x72, 0, 0, nullptr, 0},
        {"CPUID without RAX", 0x72, 0, 0, [&](uint8_t* g, uint64_t) { unmark(g, rax); }, err::missing_input},
        {"CPUID without RCX", 0x72, 0, 0, [&](uint8_t* g, uint64_t) { unmark(g, rcx); }, err::missing_input},
        {"CPUID without XCR0", 0x72, 0, 0, [&](uint8_t* g, uint64_t) { unmark(g, xcr0); }, err::missing_input},
        {"string output filling the buffer", 0x7b, GPA_STRING, 0x7f0, nullptr, 0},
        {"string output without the scratch area", 0x7b, GPA_STRING, 1,
         [&](uint8_t* g, uint64_t) { unmark(g, scratch); }, err::missing_input},
        {"string output beyond the buffer", 0x7b, GPA_STRING, 0x7f1, nullptr, err::invalid_scratch_area},
        {"scratch area in the middle of the buffer", 0x7b, GPA_STRING, 0x7f0,
         [&](uint8_t* g, uint64_t gpa) { fake::ghcb_put(g, scratch, gpa + shared + 0x10); },
         err::invalid_scratch_area},
        {"scratch area outside the page", 0x7b, GPA_STRING, 1,
         [&](uint8_t* g, uint64_t gpa) { fake::ghcb_put(g, scratch, gpa + 0x1000); }, err::invalid_scratch_area},
        {"no access size", 0x7b, 0x3f8ull << 16 | 0x200, 0, nullptr, err::invalid_input},
        {"an exit code the hypervisor does not know", 0x7c, 0, 0, nullptr, err::invalid_event},
        {"an exception exit", 0x41, 0, 0, nullptr, err::invalid_event},
        {"not registered under SEV-SNP", 0x6e, 0, 0,
         [&](uint8_t*, uint64_t) { machine().msrs[MSR_SEV_STATUS] = 0x7; }, err::not_registered},
        {"registered under SEV-SNP", 0x6e, 0, 0,
         [&](uint8_t*, uint64_t gpa) {
             machine().msrs[MSR_SEV_STATUS] = 0x7;
             hv().registered_gpa = gpa;
         },
         0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        uint8_t* g = ghcb.bytes;
        ghcb_page* page = ghcb.as<ghcb_page>();
        // The page comes with every bit set by the fill; clearing them first leaves only the
        // fields marked below.
        page->valid_bitmap[0] = page->valid_bitmap[1] = 0;
        // Everything an exit of any kind may need, marked valid.
        for (unsigned off : {rax, rcx, xcr0}) fake::ghcb_put(g, off, 0), fake::ghcb_mark_valid(g, off);
        // The scratch area must start at the shared buffer; 0x7f0 bytes fill it exactly and 0x7f1
        // goes past its end.
        fake::ghcb_put(g, scratch, ghcb.address() + shared);
        fake::ghcb_mark_valid(g, scratch);
        vc_context ctx{};
        ctx.frame = &frame;
        if (c.spoil) {
            // Spoiled after the handler's own writes: hook the exit.
            auto spoil = c.spoil;
            uint64_t gpa = ghcb.address();
            machine().on_msr_write = [spoil, g, gpa](uint32_t msr, uint64_t v) {
                if (msr == MSR_GHCB && v == gpa) spoil(g, gpa);
            };
        }
        int r = ghcb_exit_to_hypervisor(page, &ctx, c.exit_code, c.info1, c.info2);
        ASSERT_EQ(hv().ghcb_exits.size(), 1u);
        // refused is 0 when the hypervisor took the exit, otherwise the reason it gave.
        EXPECT_EQ(hv().ghcb_exits[0].refused, c.reason);
        if (c.reason) {
            // A refusal comes back as exit information 1 = 2 with the reason in exit information
            // 2, and the handler reports ES_VMM_ERROR; the port was never written.
            EXPECT_EQ(r, ES_VMM_ERROR);
            EXPECT_EQ(page->exit_info_1, 2u);
            EXPECT_EQ(page->exit_info_2, c.reason);
            EXPECT_TRUE(machine().port_writes.empty()) << "nothing was done";
        } else {
            EXPECT_EQ(r, ES_OK);
        }
    }
}

// A guest that asks to be ended is ended, whatever version the page names
// (the SEV-SNP feature check writes none); but it must say what it asks.
TEST_F(vc_case, TerminationEventNeedsOnlyItsExitFields) {
    for (bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "exit fields marked" : "exit information 2 not marked");
        restart();
        ghcb_page* g = ghcb.as<ghcb_page>();
        // A zeroed page: version 0, usage 0, no valid bits.
        std::memset(g, 0, sizeof *g);
        ghcb_set(g, GHCB_EXIT_CODE, 0x8000fffe);
        ghcb_set(g, GHCB_EXIT_INFO_1, 0x20);
        // ghcb_set marks a field valid; the direct store in the other branch writes the value
        // without its valid bit.
        if (marked)
            ghcb_set(g, GHCB_EXIT_INFO_2, 0x10);
        else
            g->exit_info_2 = 0x10;
        // The exit is made directly, without the handler, so only what was set above reaches the
        // hypervisor.
        hw::wrmsr(MSR_GHCB, ghcb.address());
        hw::vmgexit();
        EXPECT_EQ(hv().terminations.size(), marked ? 1u : 0u);
        // Without exit information 2 marked, the request is refused with missing_input and the
        // guest is not ended.
        EXPECT_EQ(hv().ghcb_exits.at(0).refused, marked ? 0 : fake::ghcb_err::missing_input);
    }
}

// --- the GHCB page on a real boot map ---------------------------------------------

struct ghcb_on_boot_map : testing::Test {
    std::unique_ptr<extract_test::sim_image> img;
    // A 4 KiB page inside the range the boot map covers; the tests check its own table entry.
    static constexpr uint64_t GHCB_PA = 0x5200000;  // inside the image's mapped range
    std::unique_ptr<fake::phys_window> page;
    void SetUp() override {
        extract_test::reset_extract_state();
        reset_cc_state();
        img = std::make_unique<extract_test::sim_image>();
        // Bit 47 is the encryption bit the tables carry and the walk looks for.
        cc_encrypt_mask = 1ull << 47;
        build_boot_ident_maps(img->page());
        // Fills the page with 0x5a so that the zeroing done by preparation can be seen.
        page = std::make_unique<fake::phys_window>(GHCB_PA, 0x1000, 0x5a);
        // The GHCB code uses this physical page, so ghcb_current later points at the window's host
        // memory.
        test_ghcb_page = GHCB_PA;
    }
    void TearDown() override {
        // Undone in reverse order of SetUp, so no later test finds this page set.
        test_ghcb_page = 0;
        page.reset();
        img.reset();
        reset_cc_state();
        extract_test::reset_extract_state();
    }
    // The 4 KiB entry of the page, present or not: found through the page
    // directory entry that names its page table.
    uint64_t pte() {
        // GHCB_PA & ~0x1fffff is 0x5200000, the page's 2 MiB region; the entry index (0x5200000 >>
        // 12) & 511 is 0, the table's first entry.
        extract_test::page_tree tree = extract_test::walk_tree(ident_map_top, false, cc_encrypt_mask);
        for (auto& l : tree.links)
            if (l.level == 2 && l.va == (GHCB_PA & ~0x1fffffull))
                return phys_ptr<const uint64_t>(l.table)[(GHCB_PA >> 12) & 511];
        ADD_FAILURE() << "the page's 2 MiB region was not split";
        return 0;
    }
};

TEST_F(ghcb_on_boot_map, PreparedRetiredAndRetiredAgain) {
    // Status 0x7: SEV-SNP, so the page is registered and its state changed through the hypervisor.
    sev_msr_snapshot = 0x7;
    EXPECT_TRUE(ghcb_page_prepare());
    EXPECT_EQ(ghcb_current, reinterpret_cast<ghcb_page*>(page->host()));
    EXPECT_EQ(page->host()[0], 0);
    EXPECT_EQ(page->host()[0xfff], 0);
    EXPECT_EQ(hv().registered_gpa, GHCB_PA);
    EXPECT_EQ(pte() & cc_encrypt_mask, 0u);
    // Preparation zeroes the page, registers its address, clears the encryption bit in its entry,
    // and first rescinds validation (pvalidate 0) before making it shared.
    EXPECT_EQ(hv().events, (std::vector<std::string>{"pvalidate 0x5200000 0", "psc 0x5200 shared"}));

    hv().events.clear();
    machine().set_cpuid(0, {1, 0, 0, 0});
    // Leaf 1 ECX bit 30 reports RDRAND, which retirement needs, as the next test's message shows.
    machine().set_cpuid(1, {0, 0, 1u << 30, 0});
    cpu_caps.probed = 0;
    ghcb_page_retire();
    EXPECT_EQ(ghcb_current, nullptr);
    // Retirement runs in reverse: the page is made private, then validated again.
    EXPECT_EQ(hv().events, (std::vector<std::string>{"psc 0x5200 private", "pvalidate 0x5200000 1"}));
    uint64_t entry = pte();
    EXPECT_EQ(entry & 1, 0u) << "no longer present";
    EXPECT_NE(entry & cc_encrypt_mask, 0u) << "encrypted again";
    hv().events.clear();
    // A second retirement finds no page and does nothing.
    ghcb_page_retire();
    EXPECT_TRUE(hv().events.empty());
    cpu_caps.probed = 0;
}

TEST_F(ghcb_on_boot_map, RetirementNeedsRdrand) {
    EXPECT_TRUE(ghcb_page_prepare());
    // Under the status left by reset_cc_state the page is prepared but not registered.
    EXPECT_EQ(hv().registered_gpa, 0u) << "registration only under SEV-SNP";
    fake::text_screen screen(80, 25);
    // The highest leaf is 1 with no leaf-1 answer, so the probe finds no RDRAND and retirement
    // halts with that message.
    machine().set_cpuid(0, {1, 0, 0, 0});
    cpu_caps.probed = 0;
    EXPECT_THROW(ghcb_page_retire(), fake::halted);
    EXPECT_NE(screen.all().find("RDRAND instruction not supported - no trusted source of randomness available"),
              std::string::npos);
    cpu_caps.probed = 0;
}

TEST_F(ghcb_on_boot_map, SecondStagePreparesTheGhcbOnFirstUse) {
    // Under SEV-SNP the hypervisor takes exits only through a registered
    // GHCB.
    for (uint64_t status : {0x3ull, 0x7ull}) {
        SCOPED_TRACE(testing::Message() << "SEV status " << status);
        TearDown();
        SetUp();
        sev_msr_snapshot = status;
        // Both the snapshot and the processor's SEV status MSR are set, since the hypervisor
        // checks registration against the MSR.
        machine().msrs[MSR_SEV_STATUS] = status;
        ghcb_protocol_level = 2;
        // The decoder's tables as they are before the GHCB is first
        // prepared: only the one-byte map can be read.
        std::memset(opmap_escape_index, 0, sizeof opmap_escape_index);
        std::memset(opmap_group_index, 0, sizeof opmap_group_index);
        std::memset(opmap_vex_index, 0, sizeof opmap_vex_index);
        std::memset(opmap_xop_index, 0, sizeof opmap_xop_index);
        std::vector<uint8_t> code = {0x0f, 0x01, 0xf9, 0x90};  // RDTSCP: a group of the 0F map
        code.resize(15, 0x90);  // the handler fetches the longest instruction
        fake::host_mapping lent(code.data(), code.size());
        trap_frame frame{};
        frame.rip = lent.address();
        vc_handler_with_ghcb(&frame, 0x87);
        EXPECT_EQ(ghcb_current, reinterpret_cast<ghcb_page*>(page->host()));
        ASSERT_EQ(hv().ghcb_exits.size(), 1u);
        // The exit was made through the page at GHCB_PA, and under SEV-SNP it was taken because
        // preparation registered it.
        EXPECT_EQ(hv().ghcb_exits[0].gpa, GHCB_PA);
        EXPECT_EQ(hv().ghcb_exits[0].refused, 0u);
        EXPECT_EQ(frame.rip, lent.address() + 3);
        // Restores the bound tables for the tests that follow.
        decode_tables_bind();
    }
}

TEST(ghcb_address, ContainsTheWholePageOnly) {
    uint64_t a = ghcb_page_address();
    EXPECT_TRUE(ghcb_page_contains(a));
    EXPECT_TRUE(ghcb_page_contains(a + 0xfff));
    EXPECT_FALSE(ghcb_page_contains(a + 0x1000));
    EXPECT_FALSE(ghcb_page_contains(a - 1));
    // The address is page-aligned, and contains accepts exactly a to a + 0xfff.
    EXPECT_EQ(a & 0xfff, 0u);
}

}  // namespace
}  // namespace cc_test

namespace cc_test {
namespace {

// Under SEV-SNP the boot map also covers the CC blob and its CPUID page,
// and the new tables pass the encryption-bit self-test before CR3 moves.
TEST(boot_map_under_snp, MapsTheBlobAndTheCpuidPage) {
    using namespace varnu;
    // The CPUID page at 0x7fe01000 with length 0x200000 ends at 0x80001000, so it spans the 2 MiB
    // regions at 0x7fe00000 and 0x80000000.
    constexpr uint64_t BLOB_PA = 0x3f000000, CPUID_PA = 0x7fe01000;
    for (uint64_t status : {0x7ull, 0x3ull}) {
        SCOPED_TRACE(testing::Message() << "SEV status " << status);
        extract_test::reset_extract_state();
        reset_cc_state();
        {
            extract_test::sim_image img;
            fake::phys_window blob_mem(BLOB_PA, 0x1000);
            auto* blob = reinterpret_cast<cc_blob_record*>(blob_mem.host());
            blob->magic = CC_BLOB_MAGIC;
            blob->cpuid_phys = CPUID_PA;
            blob->cpuid_len = 0x200000;  // reaches into the next 2 MiB region
            // The image's 32-bit field is what points the boot code at the blob.
            img.page()->cc_blob_phys32 = (uint32_t)BLOB_PA;
            sev_msr_snapshot = status;
            cc_encrypt_mask = 1ull << 47;
            // The RDRAND value becomes the self-test's probe word, so finding it afterwards shows
            // the test ran.
            machine().rdrand_values = {0x1122334455667788};
            build_boot_ident_maps(img.page());
            std::set<uint64_t> regions =
                extract_test::walk_tree(ident_map_top, false, cc_encrypt_mask).regions_2m();
            // Bit 2 of the status marks SEV-SNP: 0x7 maps the blob and both CPUID regions, 0x3
            // maps none of them.
            bool snp = status & 4;
            EXPECT_EQ(regions.count(0x3f000000), snp ? 1u : 0u);
            EXPECT_EQ(regions.count(0x7fe00000), snp ? 1u : 0u);
            EXPECT_EQ(regions.count(0x80000000), snp ? 1u : 0u);
            EXPECT_EQ(cbit_probe_word, 0x1122334455667788u) << "the self-test ran in both cases";
            // CR3 moves to the new tables after the self-test, in both cases.
            EXPECT_EQ(machine().cr3, ident_map_top);
        }
    }
    reset_cc_state();
    extract_test::reset_extract_state();
}

}  // namespace
}  // namespace cc_test
