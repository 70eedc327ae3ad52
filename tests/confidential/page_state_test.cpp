// Page-state changes and page validation under SEV-SNP, by PVALIDATE at
// VMPL 0 and through the SVSM below it.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cc_fixture.h"
#include "confidential/page_state.h"
#include "fakes/sim_memory.h"

// Under valgrind the faults that read_watch counts on are reads of memory
// without access, which its memcheck would report; they are meant.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_DISABLE_ADDR_ERROR_REPORTING_IN_RANGE(start, size) ((void)0)
#define VALGRIND_ENABLE_ADDR_ERROR_REPORTING_IN_RANGE(start, size) ((void)0)
#endif

namespace cc_test {
namespace {

using namespace varnu;
using events = std::vector<std::string>;

struct page_state : cc_test_base {
    void SetUp() override {
        cc_test_base::SetUp();
        sev_msr_snapshot = 0x7;
    }
};

TEST_F(page_state, NothingWithoutSnp) {
    sev_msr_snapshot = 0x3;
    snp_convert_to_guest_page(0x100000);
    snp_convert_to_host_page(0x100000);
    EXPECT_TRUE(machine().msr_writes.empty());
    EXPECT_TRUE(hv().pvalidates.empty());
    EXPECT_TRUE(hv().msr_requests.empty());
}

TEST_F(page_state, ConversionsPairTheStepsInOrder) {
    machine().msrs[MSR_GHCB] = 0x7000;  // a GHCB address left by a #VC handler
    snp_convert_to_guest_page(0x100000);
    EXPECT_EQ(hv().events, (events{"psc 0x100 private", "pvalidate 0x100000 1"}));
    EXPECT_EQ(hv().msr_requests, std::vector<uint64_t>{0x0010000000100014});
    EXPECT_EQ(machine().msrs[MSR_GHCB], 0x7000u);
    hv().events.clear();
    snp_convert_to_host_page(0x100000);
    EXPECT_EQ(hv().events, (events{"pvalidate 0x100000 0", "psc 0x100 shared"}));
    EXPECT_EQ(hv().msr_requests.back(), 0x0020000000100014u);
    EXPECT_EQ(machine().msrs[MSR_GHCB], 0x7000u);
}

// The request names the frame in bits 51:12: an address with bits 51:48 set
// keeps them, and nothing above bit 51 leaks into the operation field.
TEST_F(page_state, RequestCarriesAllFrameBits) {
    struct {
        uint64_t page;
        uint64_t request;
        const char* event;
    } cases[] = {
        {0x000f000000001000, 0x001f000000001014, "psc 0xf000000001 private"},
        {0x000abcdef0123000, 0x001abcdef0123014, "psc 0xabcdef0123 private"},
        {0xfff0000000002000, 0x0010000000002014, "psc 0x2 private"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.event);
        hv().reset();
        snp_convert_to_guest_page(c.page);
        EXPECT_EQ(hv().msr_requests, std::vector<uint64_t>{c.request});
        EXPECT_EQ(hv().events.at(0), c.event);
    }
}

TEST_F(page_state, RangeConversion) {
    snp_convert_range_to_guest(0x100000, 0x100000);
    snp_convert_range_to_guest(0x101000, 0x100000);
    EXPECT_TRUE(hv().events.empty());
    snp_convert_range_to_guest(0x100000, 0x103000);
    EXPECT_EQ(hv().events, (events{"psc 0x100 private", "pvalidate 0x100000 1", "psc 0x101 private",
                                   "pvalidate 0x101000 1", "psc 0x102 private", "pvalidate 0x102000 1"}));
    hv().events.clear();
    // An unaligned start names the frame that holds each address.
    snp_convert_range_to_guest(0x100800, 0x101801);
    EXPECT_EQ(hv().events, (events{"psc 0x100 private", "pvalidate 0x100800 1", "psc 0x101 private",
                                   "pvalidate 0x101800 1"}));
}

TEST_F(page_state, RangeEndingAtTheTopOfTheAddressSpace) {
    snp_convert_range_to_guest(0xffffffffffffe000, 0xffffffffffffffff);
    EXPECT_EQ(hv().pvalidates.size(), 2u) << "the walk ends without wrapping round to 0";
}

TEST_F(page_state, PageStateFrameNumberKeepsBits51To12) {
    snp_convert_to_guest_page(0xfff0123456789000);
    EXPECT_EQ(hv().msr_requests[0], 0x0010123456789014u) << "bits 63:52 of the address are dropped";
}

TEST_F(page_state, RefusedChangeTerminates) {
    struct {
        uint64_t response;
        bool refused;
    } cases[] = {
        {0x015, false}, {0x015 | 0xfffff000, false}, {0x015 | 1ull << 32, true}, {0x016, true},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.response);
        hv().reset();
        hv().msr_answer = [c](uint64_t req) -> std::optional<uint64_t> {
            if ((req & 0xfff) == 0x014) return c.response;
            return std::nullopt;
        };
        if (c.refused) {
            EXPECT_THROW(snp_convert_to_guest_page(0x200000), fake::halted);
            EXPECT_EQ(last_termination(), (termination{1, 1}));
            EXPECT_TRUE(hv().pvalidates.empty());
        } else {
            snp_convert_to_guest_page(0x200000);
            EXPECT_TRUE(hv().terminations.empty());
        }
    }
}

TEST_F(page_state, PvalidateFailures) {
    struct {
        uint64_t rax;
        bool carry;
        bool fails;
    } cases[] = {{0, false, false}, {0, true, true}, {6, false, true}, {1, true, true}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << "rax " << c.rax << " carry " << c.carry);
        hv().reset();
        hv().pvalidate_answer = [c](const fake::pvalidate_call&) { return std::pair<uint64_t, bool>{c.rax, c.carry}; };
        if (c.fails) {
            EXPECT_THROW(snp_page_validate(0x300000, 0x300000, 1, 0, 0), fake::halted);
            EXPECT_EQ(last_termination(), (termination{1, 2}));
        } else {
            snp_page_validate(0x300000, 0x300000, 1, 0, 0);
        }
        ASSERT_EQ(hv().pvalidates.size(), 1u);
        EXPECT_EQ(hv().pvalidates[0].size, 0u);
        EXPECT_EQ(hv().pvalidates[0].validate, 1u);
    }
}

// A simulated physical page whose reads are seen. Its bytes sit in two
// host pages without access, the first half of the page in one and the
// second half in the other; a read faults, the handler notes the byte's
// offset in the simulated page and opens that host page, and the read goes
// on.
class read_watch {
public:
    static constexpr uint64_t PA = 0x400000;

    read_watch() {
        host_page_size = (size_t)sysconf(_SC_PAGESIZE);
        region = static_cast<uint8_t*>(mmap(nullptr, 2 * host_page_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        page = region + host_page_size - 0x800;
        VALGRIND_DISABLE_ADDR_ERROR_REPORTING_IN_RANGE(region, 2 * host_page_size);
        fake::map_phys(PA, page, 0x1000);
        current = this;
        struct sigaction sa {};
        sa.sa_sigaction = on_fault;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &previous);
    }
    ~read_watch() {
        sigaction(SIGSEGV, &previous, nullptr);
        current = nullptr;
        fake::unmap_phys(PA);
        VALGRIND_ENABLE_ADDR_ERROR_REPORTING_IN_RANGE(region, 2 * host_page_size);
        munmap(region, 2 * host_page_size);
    }
    read_watch(const read_watch&) = delete;
    // The offsets of the bytes whose reads faulted, in order.
    std::vector<uint64_t> reads() const { return {offsets, offsets + count}; }

private:
    static void on_fault(int, siginfo_t* info, void*) {
        read_watch* w = current;
        auto* at = static_cast<uint8_t*>(info->si_addr);
        if (!w || at < w->region || at >= w->region + 2 * w->host_page_size || w->count == 4) {
            // Not ours: fault again without this handler.
            signal(SIGSEGV, SIG_DFL);
            return;
        }
        w->offsets[w->count++] = (uint64_t)(at - w->page);
        uint8_t* host_page = w->region + (at - w->region) / w->host_page_size * w->host_page_size;
        mprotect(host_page, w->host_page_size, PROT_READ | PROT_WRITE);
    }
    static inline read_watch* current = nullptr;
    size_t host_page_size;
    uint8_t* region;
    uint8_t* page;
    struct sigaction previous {};
    uint64_t offsets[4] = {};
    int count = 0;
};

// A validated page is read at its first and its last byte when the
// processor asks for it (CPUID 0x8000001f EBX bit 31 clear); nothing else
// reads it, and a rescinded page is never read.
TEST_F(page_state, ValidationTouchesThePageOnlyWhenAsked) {
    struct {
        const char* what;
        int validate;
        uint8_t needs_touch;
        uint8_t vmpl;
        std::vector<uint64_t> reads;
    } cases[] = {
        {"validated, touch asked", 1, 1, 0, {0, 0xfff}},
        {"validated through the SVSM, touch asked", 1, 1, 2, {0, 0xfff}},
        {"validated, no touch asked", 1, 0, 0, {}},
        {"rescinded", 0, 1, 0, {}},
        {"rescinded through the SVSM", 0, 1, 2, {}},
    };
    host_page area;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        hv().reset();
        hv().svsm_caa = area.address();
        validate_needs_touch = c.needs_touch;
        guest_vmpl = c.vmpl;
        read_watch page;
        snp_page_validate(read_watch::PA, read_watch::PA, c.validate, area.address(), area.address());
        EXPECT_EQ(page.reads(), c.reads);
        EXPECT_EQ(hv().pvalidates.size() + hv().svsm_calls.size(), 1u);
    }
}

struct through_svsm : page_state {
    host_page area;
    void SetUp() override {
        page_state::SetUp();
        guest_vmpl = 2;
        svsm_area_phys = area.address();
        hv().svsm_caa = area.address();
    }
};

TEST_F(through_svsm, BusyCallsAreRepeated) {
    for (bool interrupts : {true, false}) {
        SCOPED_TRACE(interrupts ? "interrupts on" : "interrupts off");
        hv().reset();
        hv().svsm_caa = area.address();
        machine().flags = interrupts ? 0x202 : 0x2;
        int calls = 0;
        bool interrupts_during_call = true;
        hv().svsm_answer = [&](hw::svsm_regs& r, uint8_t& pending) {
            interrupts_during_call = machine().flags & 0x200;
            pending = 0;
            r.rax = ++calls < 3 ? 0x80000007 : 0;
        };
        snp_convert_to_guest_page(0x500000);
        EXPECT_EQ(calls, 3);
        EXPECT_FALSE(interrupts_during_call);
        EXPECT_EQ((machine().flags & 0x200) != 0, interrupts);
        EXPECT_TRUE(hv().pvalidates.empty());
        const auto& call = hv().svsm_calls.back();
        EXPECT_EQ(call.in.rax, 1u);
        EXPECT_EQ(call.in.rcx, area.address() + 8);
        EXPECT_EQ(call.in.rdx | call.in.r8 | call.in.r9, 0u);
        EXPECT_EQ(call.ghcb_msr, 0x016u);
        // The request list: one entry, none processed, the page to validate.
        uint32_t counts;
        uint64_t entry;
        std::memcpy(&counts, &call.area[8], 4);
        std::memcpy(&entry, &call.area[0x10], 8);
        EXPECT_EQ(counts, 1u);
        EXPECT_EQ(entry, 0x500000u | 1 << 2);
    }
}

TEST_F(through_svsm, RescindAndFailure) {
    snp_convert_to_host_page(0x600000);
    uint64_t entry;
    std::memcpy(&entry, &hv().svsm_calls.back().area[0x10], 8);
    EXPECT_EQ(entry, 0x600000u) << "bit 2 clear: rescind";
    EXPECT_EQ(hv().events.back(), "psc 0x600 shared");

    hv().svsm_answer = [](hw::svsm_regs& r, uint8_t& pending) {
        pending = 0;
        r.rax = 0x80000001;
    };
    EXPECT_THROW(snp_convert_to_guest_page(0x600000), fake::halted);
    EXPECT_EQ(last_termination(), (termination{1, 2}));
}

}  // namespace
}  // namespace cc_test
