// TDX guest calls: detection, TDVMCALL port I/O and acceptance by levels.
#include "cc_fixture.h"
#include "confidential/tdx.h"

namespace cc_test {
namespace {

using namespace varnu;

// "IntelTDX    " as CPUID leaf 0x21 spells it in EBX, EDX, ECX.
constexpr hw::cpuid_regs tdx_leaf = {0, 0x65746e49, 0x20202020, 0x5844546c};

// No members beyond the shared base: each TDX test scripts the module's answers through hv().
struct tdx : cc_test_base {};

TEST_F(tdx, DetectionReplacesThePortSlots) {
    fake::text_screen screen(80, 25);  // installs the native slots
    // The native slots are saved so each case can start from them again; otherwise a case that
    // hooked would leave the TDX functions in place for the next.
    auto native = io_access_slots;
    struct {
        const char* what;
        hw::cpuid_regs leaf;
        bool hooked;
    } cases[] = {
        {"a TDX guest", tdx_leaf, true},
        {"IntelTDX without the spaces", {0, 0x65746e49, 0x00000000, 0x5844546c}, false},
        {"IntelTDX and other bytes", {0, 0x65746e49, 0x20202021, 0x5844546c}, false},
        {"nothing", {0, 0, 0, 0}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        io_access_slots = native;
        // Detection reads leaf 0x21 from the processor, not from the hypervisor. Only the exact
        // twelve bytes hook: a zero or a changed byte in the padding does not.
        machine().set_cpuid(0x21, c.leaf);
        tdx_detect_and_hook_io();
        if (c.hooked) {
            EXPECT_EQ(io_access_slots.read_byte, &tdx_port_in8);
            EXPECT_EQ(io_access_slots.write_byte, &tdx_port_out8);
            EXPECT_EQ(io_access_slots.write_word, &tdx_port_out16);
        } else {
            EXPECT_EQ(io_access_slots.read_byte, native.read_byte);
            EXPECT_EQ(io_access_slots.write_word, native.write_word);
        }
    }
}

TEST_F(tdx, PortInput) {
    // R10 0 means the hypervisor carried out the access; R11 holds the value read, of which an
    // 8-bit input keeps only the low byte (0x1234 gives 0x34).
    hv().tdcall_answer = [](uint64_t, hw::tdcall_regs& r) {
        r.r10 = 0;
        r.r11 = 0x1234;
        return uint64_t(0);
    };
    EXPECT_EQ(tdx_port_in8(0x3f8), 0x34);
    ASSERT_EQ(hv().tdcalls.size(), 1u);
    auto [leaf, in] = hv().tdcalls[0];
    // Port input goes out as TDCALL leaf 0 with RCX 0xffcc, R11 30, R12 the access size (1), R13
    // the direction (0 here, 1 for output), R14 the port, and R15 0 because nothing is written.
    EXPECT_EQ(leaf, 0u);
    EXPECT_EQ(in.rcx, 0xffccu);
    EXPECT_EQ(in.r10, 0u);
    EXPECT_EQ(in.r11, 30u);
    EXPECT_EQ(in.r12, 1u);
    EXPECT_EQ(in.r13, 0u);
    EXPECT_EQ(in.r14, 0x3f8u);
    EXPECT_EQ(in.r15, 0u);
    hv().tdcall_answer = [](uint64_t, hw::tdcall_regs& r) {
        r.r10 = 1;
        r.r11 = 0x12;
        return uint64_t(0);
    };
    // A nonzero R10 makes the read fail, and the 8-bit result is then 0xff whatever R11 holds.
    EXPECT_EQ(tdx_port_in8(0x3f8), 0xff) << "a refused read gives all ones";
}

TEST_F(tdx, PortOutput) {
    hv().tdcall_answer = [](uint64_t, hw::tdcall_regs& r) {
        // Output ignores R10: a refused write raises no error and is simply lost.
        r.r10 = 5;  // refused: silently lost
        return uint64_t(0);
    };
    tdx_port_out16(0xabcd, 0x1f0);
    tdx_port_out8(0x5a, 0x80);
    ASSERT_EQ(hv().tdcalls.size(), 2u);
    auto& w = hv().tdcalls[0].second;
    EXPECT_EQ(w.r12, 2u);
    EXPECT_EQ(w.r13, 1u);
    EXPECT_EQ(w.r14, 0x1f0u);
    // A 16-bit output sends size 2, direction 1, the port in R14 and the value in R15.
    EXPECT_EQ(w.r15, 0xabcdu);
    auto& b = hv().tdcalls[1].second;
    EXPECT_EQ(b.r12, 1u);
    EXPECT_EQ(b.r15, 0x5au);
    // Through the slots, a wider value passes only its low bits.
    io_access_slots.write_word = tdx_port_out16;
    io_access_slots.write_word((uint16_t)0x12345, 0x60);
    EXPECT_EQ(hv().tdcalls[2].second.r15, 0x2345u);
}

// tdx_vmcall returns R10 of the answer (0x44) and sends RCX 0xffcc whatever the caller set (here
// 1). A nonzero TDCALL result, the module's own failure, halts with a message on the screen.
TEST_F(tdx, VmcallOverwritesRcxAndStopsOnModuleFailure) {
    tdcall_args a{};
    a.rcx = 0x1;
    a.r11 = 7;
    hv().tdcall_answer = [](uint64_t, hw::tdcall_regs& r) {
        r.r10 = 0x44;
        return uint64_t(0);
    };
    EXPECT_EQ(tdx_vmcall(&a), 0x44u);
    EXPECT_EQ(hv().tdcalls[0].second.rcx, 0xffccu);
    fake::text_screen screen(80, 25);
    hv().tdcall_answer = [](uint64_t, hw::tdcall_regs&) { return uint64_t(1); };
    EXPECT_THROW(tdx_vmcall(&a), fake::halted);
    EXPECT_NE(screen.all().find("TDVMCALL failed. TDX module bug?"), std::string::npos) << screen.all();
}

TEST_F(tdx, TdcallWrappersWriteBackAsTheyPromise) {
    // The module returns 9 from every call and writes RDX 0x22 and R12 0x33, so each wrapper's
    // write-back shows in which of these reach the caller.
    hv().tdcall_answer = [](uint64_t, hw::tdcall_regs& r) {
        r.rdx = 0x22;
        r.r12 = 0x33;
        return uint64_t(9);
    };
    tdcall_args a{};
    a.r12 = 0x5;
    EXPECT_EQ(tdx_tdcall_in(3, &a), 9u);
    // tdx_tdcall_in copies nothing back: RDX stays 0.
    EXPECT_EQ(a.rdx, 0u);
    EXPECT_EQ(hv().tdcalls[0].second.r12, 0u) << "only RCX, RDX and R8-R11 are passed";
    EXPECT_EQ(tdx_tdcall_inout(3, &a), 9u);
    EXPECT_EQ(a.rdx, 0x22u);
    // tdx_tdcall_inout copies RDX back but not R12, which keeps the caller's 0x5.
    EXPECT_EQ(a.r12, 0x5u);
    EXPECT_EQ(tdx_tdcall_full(3, &a), 9u);
    // tdx_tdcall_full copies back every register, R12 included.
    EXPECT_EQ(a.r12, 0x33u);
}

// Sizes of 4 KiB, 2 MiB and 1 GiB, the three levels of acceptance.
constexpr uint64_t K4 = 0x1000, M2 = 0x200000, G1 = 0x40000000;

TEST_F(tdx, AcceptanceByLevels) {
    struct {
        const char* what;
        uint64_t start, end;
        // Each call's RCX is the address ORed with its level: 2 for 1 GiB, 1 for 2 MiB, 0 for 4
        // KiB, as the expected first calls below show.
        std::function<bool(uint64_t rcx)> fails;  // which calls the module refuses
        bool result;
        size_t calls;
        std::vector<uint64_t> first_calls;  // RCX of the first calls
    } cases[] = {
        {"empty", 5 * K4, 5 * K4, nullptr, true, 0, {}},
        {"backwards", 6 * K4, 5 * K4, nullptr, true, 0, {}},
        {"one gigabyte", 0, G1, nullptr, true, 1, {2}},
        {"2 MiB steps across the 1 GiB boundary", M2, G1 + M2, nullptr, true, 512, {M2 | 1, 2 * M2 | 1}},
        {"1 GiB refused, 2 MiB pages instead", 0, G1, [](uint64_t rcx) { return (rcx & 7) == 2; }, true, 513,
         {2, 0 | 1, M2 | 1}},
        {"tail below 4 KiB", K4, K4 + 0x800, nullptr, false, 0, {}},
        {"one page then a short tail", K4, 2 * K4 + 0x800, nullptr, false, 1, {K4}},
        {"unaligned start", 0x800, 4 * K4, nullptr, false, 0, {}},
        {"4 KiB refused", 0, 3 * K4, [](uint64_t rcx) { return rcx == K4; }, false, 2, {0, K4}},
        {"2 MiB refused falls to 4 KiB", M2, 2 * M2, [](uint64_t rcx) { return (rcx & 7) == 1; }, true, 513,
         {M2 | 1, M2, M2 + K4}},
        {"mixed", M2 - K4, 2 * M2 + K4, nullptr, true, 3, {M2 - K4, M2 | 1, 2 * M2}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The recorded calls and any scripted answer from the previous case are dropped.
        hv().reset();
        auto fails = c.fails;
        hv().tdcall_answer = [fails](uint64_t leaf, hw::tdcall_regs& r) {
            // Every acceptance call must use TDCALL leaf 6.
            EXPECT_EQ(leaf, 6u);
            // A refusal is answered with a nonzero error result; every other call succeeds with 0.
            return uint64_t(fails && fails(r.rcx) ? 0xc0000b0000000000ull : 0);
        };
        EXPECT_EQ(tdx_accept_by_levels(c.start, c.end), c.result);
        EXPECT_EQ(hv().tdcalls.size(), c.calls);
        for (size_t i = 0; i < c.first_calls.size() && i < hv().tdcalls.size(); i++)
            EXPECT_EQ(hv().tdcalls[i].second.rcx, c.first_calls[i]) << "call " << i;
        // Only RCX carries input: RDX and R8 to R11 are 0 in every call.
        for (auto& [leaf, r] : hv().tdcalls) EXPECT_EQ(r.rdx | r.r8 | r.r9 | r.r10 | r.r11, 0u);
    }
}

}  // namespace
}  // namespace cc_test
