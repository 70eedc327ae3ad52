// The GHCB MSR protocol: CPUID queries, termination words, version
// negotiation, hypervisor features, GHCB registration and SVSM calls.
#include "cc_fixture.h"

// Declared here with C linkage so the tests can call it directly. It takes a register index 0 to 3
// and a leaf, and writes the answer through the pointer; as the test below shows, it leaves the
// pointer's target untouched when it returns -1.
extern "C" int32_t sev_msr_cpuid32(uint32_t reg, uint32_t leaf, uint32_t* value);

namespace cc_test {
namespace {

using namespace varnu;

struct msr_protocol : cc_test_base {};

// Each register is fetched with its own request: the leaf in bits 63:32, the register index in
// bits 31:30 and 0x004 in the low bits. For example, 0x8000001f40000004 asks for register 1 (EBX)
// of leaf 0x8000001f, and the four requests go out in the order EAX, EBX, ECX, EDX.
TEST_F(msr_protocol, CpuidAsksFourRegistersOfTheLeaf) {
    hv().set_cpuid(0x8000001f, {0x1000b, 0x33, 0x1fd, 0x4d});
    cpuid_query q = {0x8000001f, 0, 0, 0, 0, 0};
    ASSERT_EQ(ghcb_msr_cpuid(&q), 0);
    EXPECT_EQ(q.eax, 0x1000bu);
    EXPECT_EQ(q.ebx, 0x33u);
    EXPECT_EQ(q.ecx, 0x1fdu);
    EXPECT_EQ(q.edx, 0x4du);
    std::vector<uint64_t> expected = {0x8000001f00000004, 0x8000001f40000004, 0x8000001f80000004,
                                      0x8000001fc0000004};
    EXPECT_EQ(hv().msr_requests, expected);
}

// A result of 0 means all four requests were sent, and -22 means the query was refused before any
// request. Subleaf 0 always passes, and some leaves, such as 2, 3, 0x25 and 0x80000008, pass with
// a nonzero subleaf too.
TEST_F(msr_protocol, CpuidRefusesSubleavesItCannotCarry) {
    struct {
        uint32_t leaf, subleaf;
        int result;
    } cases[] = {
        {7, 1, -22},          {7, 0, 0},     {0x8000001d, 2, -22}, {0x8000001d, 0, 0},
        {2, 5, 0},            {0xb, 3, -22}, {0xd, 1, -22},        {0x24, 1, -22},
        {0x25, 1, 0},         {3, 1, 0},     {0x1f, 9, -22},       {0x80000008, 4, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "leaf 0x" << c.leaf << " subleaf " << c.subleaf);
        // Reset for each case so that msr_requests counts only this case's requests.
        hv().reset();
        cpuid_query q = {c.leaf, c.subleaf, 0, 0, 0, 0};
        EXPECT_EQ(ghcb_msr_cpuid(&q), c.result);
        EXPECT_EQ(hv().msr_requests.size(), c.result ? 0u : 4u);
    }
}

// The protocol carries no subleaf: every leaf whose answer depends on one is
// refused for a subleaf other than 0, and no other leaf is.
TEST_F(msr_protocol, CpuidRefusesExactlyTheLeavesWithSubleaves) {
    for (uint32_t leaf : leaves_to_check()) {
        SCOPED_TRACE(testing::Message() << std::hex << "leaf 0x" << leaf);
        // Uses one small subleaf and one with only the top bit set.
        for (uint32_t subleaf : {1u, 0x80000000u}) {
            hv().reset();
            cpuid_query q = {leaf, subleaf, 0, 0, 0, 0};
            EXPECT_EQ(ghcb_msr_cpuid(&q), answer_depends_on_subleaf(leaf) ? -22 : 0);
        }
        hv().reset();
        cpuid_query q = {leaf, 0, 0, 0, 0, 0};
        EXPECT_EQ(ghcb_msr_cpuid(&q), 0);
    }
}

// Only the request for register 1 (bits 31:30 equal to 1) gets an answer whose low bits are 0x006
// rather than the 0x005 of a CPUID response. The query stops there with -5, after two requests,
// and EDX and ECX are never asked.
TEST_F(msr_protocol, CpuidStopsAtTheFirstWrongResponse) {
    hv().set_cpuid(1, {0x11, 0x22, 0x33, 0x44});
    hv().msr_answer = [](uint64_t req) -> std::optional<uint64_t> {
        if ((req >> 30 & 3) == 1) return 0x006 | 0x99ull << 32;  // EBX: not a CPUID response
        return std::nullopt;
    };
    cpuid_query q = {1, 0, 0, 0, 0, 0};
    EXPECT_EQ(ghcb_msr_cpuid(&q), -5);
    EXPECT_EQ(q.eax, 0x11u);  // answered before the failure: kept
    EXPECT_EQ(q.ebx, 0u);
    EXPECT_EQ(hv().msr_requests.size(), 2u);
}

// The answer 0x005 | 0x1000 sets bit 12, inside the reserved bits 29:12. ghcb_msr_cpuid accepts
// it, while the 32-bit form returns -1 and leaves value at 0x5a5a.
TEST_F(msr_protocol, ResponseBits29To12AreRefusedOnlyByThe32BitForm) {
    hv().msr_answer = [](uint64_t) -> std::optional<uint64_t> { return 0x005 | 0x1000 | 0x8000001full << 32; };
    cpuid_query q = {0x80000000, 0, 0, 0, 0, 0};
    EXPECT_EQ(ghcb_msr_cpuid(&q), 0);
    EXPECT_EQ(q.eax, 0x8000001fu);
    uint32_t value = 0x5a5a;
    EXPECT_EQ(sev_msr_cpuid32(0, 0x80000000, &value), -1);
    EXPECT_EQ(value, 0x5a5au);
    // This answer names register 0 in bits 31:30, yet the 32-bit form accepts it for a request for
    // register 2, whose request word 0x8000000080000004 carries 2 << 30.
    hv().msr_answer = [](uint64_t) -> std::optional<uint64_t> { return 0x005 | 0x8000001full << 32; };
    EXPECT_EQ(sev_msr_cpuid32(2, 0x80000000, &value), 0);
    EXPECT_EQ(value, 0x8000001fu);
    EXPECT_EQ(hv().msr_requests.back(), 0x8000000080000004ull);
}

// A hypervisor's CPUID response names the register it answers in bits
// 31:30; the 32-bit entry's check of the reserved bits 29:12 must let every
// register's answer through.
TEST_F(msr_protocol, The32BitFormTakesTheAnswerForEveryRegister) {
    // The fake hypervisor's own answers carry the requested register in bits 31:30. The
    // reserved-bit check must therefore mask bits 29:12 only; a mask reaching bit 30 or 31 would
    // refuse registers 1 to 3.
    hv().set_cpuid(0x8000001f, {0x1000b, 0x33, 0x1fd, 0x4d});
    uint32_t expected[4] = {0x1000b, 0x33, 0x1fd, 0x4d};
    for (uint32_t reg = 0; reg < 4; reg++) {
        SCOPED_TRACE(reg);
        hv().msr_requests.clear();
        uint32_t value = 0;
        EXPECT_EQ(sev_msr_cpuid32(reg, 0x8000001f, &value), 0);
        EXPECT_EQ(value, expected[reg]);
        EXPECT_EQ(hv().msr_requests, std::vector<uint64_t>{0x8000001f00000004ull | (uint64_t)reg << 30});
        EXPECT_EQ(machine().msrs[MSR_GHCB] >> 30 & 3, reg) << "the response names its register";
    }
}

// The word is 0x100 | (set & 0xf) << 12 | (code & 0xff) << 16. For example, {1, 9} gives 0x100 +
// 0x1000 + 0x90000 = 0x91100, and {0x1f, 0x1ff} is cut to 0xf and 0xff, giving 0xfff100 with
// nothing spilling into other bits.
TEST_F(msr_protocol, TerminationWordsAndTheHalt) {
    struct {
        unsigned set, code;
        uint64_t word;
    } cases[] = {
        {0, 0, 0x100}, {0, 2, 0x20100}, {1, 9, 0x91100}, {1, 0, 0x1100}, {0x1f, 0x1ff, 0xfff100},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << "reason " << c.set << ", " << c.code);
        // Each termination leaves a request and a halt behind, so the state is reset before each
        // case.
        reset_cc_state();
        EXPECT_THROW(ghcb_msr_terminate(c.set, c.code), fake::halted);
        ASSERT_EQ(hv().msr_requests.size(), 1u);
        EXPECT_EQ(hv().msr_requests[0], c.word);
        EXPECT_EQ(machine().halts, 1);
    }
}

// The agreed level is the highest version the hypervisor's range shares with 1..2. {3, 1} gives 2
// and {1, 1} gives 1. {2, 3} and {0, 0} share nothing, so the result is false and the level stays
// 0. Each negotiation is the single request 0x002.
TEST_F(msr_protocol, VersionNegotiation) {
    struct {
        uint16_t high, low;
        bool agreed;
        uint16_t level;
    } cases[] = {
        {3, 1, true, 2}, {1, 1, true, 1}, {2, 2, true, 2}, {2, 3, false, 0}, {0, 0, false, 0}, {0xffff, 2, true, 2},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << "versions " << c.low << ".." << c.high);
        reset_cc_state();
        hv().version_high = c.high;
        hv().version_low = c.low;
        EXPECT_EQ(ghcb_version_negotiate(), c.agreed);
        EXPECT_EQ(ghcb_protocol_level, c.level);
        EXPECT_EQ(hv().msr_requests, std::vector<uint64_t>{0x002});
    }
    reset_cc_state();
    // This answer has 0x003 in its low bits and is refused, even though its upper fields hold 2
    // and 1.
    hv().msr_answer = [](uint64_t) -> std::optional<uint64_t> { return 0x003 | 2ull << 48 | 1ull << 32; };
    EXPECT_FALSE(ghcb_version_negotiate());
}

// Below level 2 the call returns 0 without sending a request. At level 2, an answer whose low bits
// are 0x082 is also treated as no features, although it carries 0x21 from bit 12.
TEST_F(msr_protocol, HypervisorFeaturesNeedVersion2) {
    hv().features = 0x21;
    ghcb_protocol_level = 1;
    EXPECT_EQ(ghcb_msr_hv_features(), 0u);
    EXPECT_TRUE(hv().msr_requests.empty());
    ghcb_protocol_level = 2;
    EXPECT_EQ(ghcb_msr_hv_features(), 0x21u);
    hv().msr_answer = [](uint64_t) -> std::optional<uint64_t> { return 0x082 | 0x21ull << 12; };
    EXPECT_EQ(ghcb_msr_hv_features(), 0u);
}

TEST_F(msr_protocol, RegistrationMustEchoTheFrame) {
    // The request keeps only the frame: 0x7654321 loses its low 12 bits and becomes 0x7654000 |
    // 0x012.
    ghcb_msr_register_gpa(0x7654321);
    EXPECT_EQ(hv().msr_requests, std::vector<uint64_t>{0x7654012});
    EXPECT_EQ(hv().registered_gpa, 0x7654000u);
    EXPECT_TRUE(hv().terminations.empty());

    // These answers are refused: the first has the wrong frame (0x7655000), the second the wrong
    // low code (0x014), and the third frame 0. Each one ends in termination {1, 0} and a halt.
    uint64_t answers[] = {0x7655013, 0x7654014, 0x13};
    for (uint64_t a : answers) {
        SCOPED_TRACE(testing::Message() << std::hex << "answer 0x" << a);
        reset_cc_state();
        hv().msr_answer = [a](uint64_t req) -> std::optional<uint64_t> {
            if ((req & 0xfff) == 0x012) return a;
            return std::nullopt;
        };
        EXPECT_THROW(ghcb_msr_register_gpa(0x7654000), fake::halted);
        EXPECT_EQ(last_termination(), (termination{1, 0}));
    }
}

// The hypervisor's calling-area address is set to the host page, so the fake SVSM reads and writes
// the pending byte at area.bytes[0].
struct svsm_calls : cc_test_base {
    host_page area;
    svsm_request_block block{};
    void SetUp() override {
        cc_test_base::SetUp();
        block.calling_area = area.address();
        block.in_rax = 1;
        block.in_rcx = area.address() + 8;
        block.in_rdx = 3;
        block.in_r8 = 4;
        block.in_r9 = 5;
        hv().svsm_caa = area.address();
    }
};

// The status comes from rax and the MSR response together. rax 0 succeeds; 0x80000000 and
// 0x80000007 give -11; any other rax, a byte left pending, nonzero bits 63:32 of the response, or
// a low code other than 0x017 gives -22. Bits 31:12 of the response are ignored.
TEST_F(svsm_calls, ResultsByResponseAndPendingByte) {
    struct {
        const char* what;
        uint64_t result;      // the SVSM's rax
        bool leave_pending;   // the SVSM never took the call
        uint64_t response;    // the GHCB MSR after the call
        int expected;
    } cases[] = {
        {"done", 0, false, 0x017, 0},
        {"busy", 0x80000007, false, 0x017, -11},
        {"incomplete", 0x80000000, false, 0x017, -11},
        {"other error", 0x80000001, false, 0x017, -22},
        {"still pending", 0, true, 0x017, -22},
        {"error code in the response", 0, false, 0x017 | 1ull << 32, -22},
        {"bits 31:12 of the response ignored", 0, false, 0x017 | 0xfffff000, 0},
        {"wrong response code", 0, false, 0x018, -22},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        hv().reset();
        hv().svsm_caa = area.address();
        area.bytes[0] = 0;  // as the SVSM left it after the last call
        // This value lets the test check that the call writes its own 0x016 request and then
        // restores this value.
        machine().msrs[MSR_GHCB] = 0xabc000;  // a GHCB address a #VC handler left
        hv().svsm_response = c.response;
        hv().svsm_answer = [c](hw::svsm_regs& r, uint8_t& pending) {
            if (!c.leave_pending) pending = 0;
            r.rax = c.result;
            r.rcx = 0x77;
        };
        EXPECT_EQ(svsm_call_via_msr(&block), c.expected);
        ASSERT_EQ(hv().svsm_calls.size(), 1u);
        EXPECT_EQ(hv().svsm_calls[0].ghcb_msr, 0x016u);
        EXPECT_EQ(hv().svsm_calls[0].pending, 1) << "the call is marked pending before the SVSM runs";
        EXPECT_EQ(hv().svsm_calls[0].in.rax, 1u);
        EXPECT_EQ(hv().svsm_calls[0].in.r9, 5u);
        EXPECT_EQ(area.bytes[0], 0) << "the pending byte is cleared in every case";
        EXPECT_EQ(machine().msrs[MSR_GHCB], 0xabc000u) << "the MSR is given back";
        // The output registers are copied back in every case, including the failing ones.
        EXPECT_EQ(block.out_rax, c.result);
        EXPECT_EQ(block.out_rcx, 0x77u);
    }
}

// Only rax is looked at. 0 maps to 0, 0x80000000 and 0x80000007 to -11, and every other value,
// including 1 and all ones, to -22.
TEST_F(svsm_calls, ResultMapping) {
    struct {
        uint64_t rax;
        int expected;
    } cases[] = {{0, 0}, {0x80000000, -11}, {0x80000007, -11}, {0x80000001, -22}, {1, -22}, {~0ull, -22}};
    for (auto c : cases) {
        block.out_rax = c.rax;
        EXPECT_EQ(svsm_result_to_errno(&block), c.expected) << std::hex << c.rax;
    }
}

// The caller has already put 0x016 in the MSR, so the raw call writes no MSR. It marks the area
// pending for the call, then swaps: the caller's byte 0x5 goes into the area, and the caller
// receives whatever the SVSM left there.
TEST_F(svsm_calls, RawCallSwapsThePendingByteAndLeavesTheMsr) {
    struct {
        const char* what;
        bool taken;
        uint8_t caller_gets;
    } cases[] = {
        {"the SVSM took the call", true, 0},
        {"the SVSM left it pending", false, 1},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        hv().reset();
        hv().svsm_caa = area.address();
        machine().msr_writes.clear();
        area.bytes[0] = 0;
        machine().msrs[MSR_GHCB] = 0x016;  // the caller's own run-VMPL request
        hv().svsm_answer = [c](hw::svsm_regs& r, uint8_t& pending) {
            if (c.taken) pending = 0;
            r.rax = 0;
        };
        uint8_t mine = 0x5;
        EXPECT_EQ(svsm_call_raw(&block, &mine), 0);
        EXPECT_EQ(hv().svsm_calls.at(0).pending, 1) << "marked pending before the SVSM runs";
        EXPECT_EQ(mine, c.caller_gets) << "the caller gets the byte as the SVSM left it";
        EXPECT_EQ(area.bytes[0], 0x5) << "the area gets the caller's byte";
        EXPECT_EQ(hv().svsm_calls[0].ghcb_msr, 0x016u);
        EXPECT_TRUE(machine().msr_writes.empty()) << "the GHCB MSR is the caller's";
    }
}

}  // namespace
}  // namespace cc_test
