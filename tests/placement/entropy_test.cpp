#include "placement/entropy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "fakes/fake_machine.h"
#include "runtime/boot_page.h"
#include "runtime/console.h"
#include "runtime/cpu_caps.h"

using namespace varnu;
using fake::port_access;
using fake::the_machine;

namespace {

constexpr uint32_t TSC_BIT = 1u << 4;      // CPUID 1 EDX
constexpr uint32_t RDRAND_BIT = 1u << 30;  // CPUID 1 ECX

// The mixer's value written out directly: rotate-and-xor over the first 136
// bytes of the build line and the 4096 bytes of the page, the hardware
// value, then one multiply whose two halves are added.
uint64_t expected(const loader_info_page& page, uint64_t hardware) {
    auto fold_in = [](uint64_t h, const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; i += 8) {
            uint64_t w = 0;
            for (int k = 7; k >= 0; k--) w = w << 8 | p[i + k];
            h = (h >> 7 | h << 57) ^ w;
        }
        return h;
    };
    uint64_t h = fold_in(0, reinterpret_cast<const uint8_t*>(build_id_text), 136);
    h = fold_in(h, reinterpret_cast<const uint8_t*>(&page), sizeof(page));
    h ^= hardware;
    unsigned __int128 p = (unsigned __int128)h * 0x5d6008cbf3848dd3ull;
    return (uint64_t)p + (uint64_t)(p >> 64);
}

class Entropy : public ::testing::Test {
protected:
    loader_info_page page{};
    loader_info_page* saved_page = active_loader_page;
    io_access_slots_t saved_slots = io_access_slots;

    void SetUp() override {
        auto* b = reinterpret_cast<uint8_t*>(&page);
        for (size_t i = 0; i < sizeof(page); i++) b[i] = (uint8_t)(i * 13 + 5);
        active_loader_page = &page;
        io_access_slots = {port_read_byte, port_write_byte, port_write_word};
    }
    void TearDown() override {
        active_loader_page = saved_page;
        io_access_slots = saved_slots;
    }
    // A processor with or without RDRAND and a time-stamp counter.
    void cpu(bool rdrand, bool tsc) {
        the_machine().reset();
        the_machine().set_cpuid(0, {1, 0, 0, 0});
        the_machine().set_cpuid(1, {0x306a9, 0, rdrand ? RDRAND_BIT : 0, tsc ? TSC_BIT : 0});
        cpu_caps = {};
    }
    bool timer_touched() const {
        for (auto& w : the_machine().port_writes)
            if (w.port == 0x43) return true;
        for (auto& r : the_machine().port_reads)
            if (r.port == 0x40) return true;
        return false;
    }
};

}  // namespace

TEST_F(Entropy, HardwareSources) {
    struct {
        const char* name;
        bool rdrand, tsc;
        int failures;      // RDRAND failures before it has a value
        int rdrand_calls;  // how often RDRAND runs
        bool with_random, with_tsc;
    } cases[] = {
        {"RDRAND and TSC", true, true, 0, 1, true, true},
        {"RDRAND after three failures", true, false, 3, 4, true, false},
        {"RDRAND fails ten times, TSC", true, true, 10, 10, false, true},
        {"RDRAND without TSC", true, false, 0, 1, true, false},
        {"TSC only", false, true, 0, 0, false, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        cpu(c.rdrand, c.tsc);
        the_machine().rdrand_failures = c.failures;
        the_machine().rdrand_values = {0x0123456789abcdefull};
        the_machine().tsc_values = {0xfeedface12345678ull};
        uint64_t hw = (c.with_random ? 0x0123456789abcdefull : 0) ^ (c.with_tsc ? 0xfeedface12345678ull : 0);
        EXPECT_EQ(mixed_random_u64("Physical"), expected(page, hw));
        EXPECT_EQ(the_machine().rdrand_calls, c.rdrand_calls);
        EXPECT_FALSE(timer_touched());
    }
}

TEST_F(Entropy, TimerIsTheLastResort) {
    for (bool rdrand : {false, true}) {
        SCOPED_TRACE(rdrand ? "RDRAND that always fails" : "no RDRAND");
        cpu(rdrand, false);
        // The first read-back finds the counter not yet loaded (status bit
        // 6): the whole read-back, command included, is repeated.
        the_machine().port_queue[0x40] = {0x40, 0x99, 0x88, 0x00, 0x34, 0x12};
        EXPECT_EQ(mixed_random_u64("Virtual"), expected(page, 0x1234));
        std::vector<port_access> writes = {{0x43, 0xc2, 1}, {0x43, 0xc2, 1}};
        EXPECT_EQ(the_machine().port_writes, writes);
        EXPECT_EQ(the_machine().port_reads.size(), 6u);
    }
}

TEST_F(Entropy, NoTimerBehindThePorts) {
    // Nothing answers at port 0x40: every read gives 0xff, the null-count bit
    // included. The read-back gives up and the value goes without a timer.
    cpu(false, false);
    size_t reads = 0;
    the_machine().port_readers[0x40] = [&]() -> uint32_t {
        if (++reads > 100000) throw std::runtime_error("the timer read-back never ends");
        return 0xff;
    };
    EXPECT_EQ(mixed_random_u64("Physical"), expected(page, 0));
    ASSERT_GT(the_machine().port_writes.size(), 1u);  // it did retry
    for (auto& w : the_machine().port_writes) EXPECT_EQ(w, (port_access{0x43, 0xc2, 1}));
    EXPECT_EQ(reads, 3 * the_machine().port_writes.size());
}

TEST_F(Entropy, NoTimerWithoutPortSlots) {
    // The UEFI path never fills the slots: no hardware source at all.
    cpu(false, false);
    io_access_slots = {};
    EXPECT_EQ(mixed_random_u64("EFI"), expected(page, 0));
    EXPECT_FALSE(timer_touched());
}

TEST_F(Entropy, InputsThatCount) {
    cpu(false, true);
    the_machine().tsc = 1000;  // a counter that stands still
    the_machine().tsc_step = 0;
    uint64_t base = mixed_random_u64("Physical");
    // The purpose never changes the value.
    EXPECT_EQ(mixed_random_u64("Virtual"), base);

    // Any byte of the page counts ...
    page.hdr.cmdline_addr_lo ^= 1;
    EXPECT_NE(mixed_random_u64("Physical"), base);
    page.hdr.cmdline_addr_lo ^= 1;
    page.reserved_eec[275] ^= 0x80;
    EXPECT_NE(mixed_random_u64("Physical"), base);
    page.reserved_eec[275] ^= 0x80;

    // ... and the first 136 bytes of the build line, no more.
    build_id_text[135] ^= 1;
    EXPECT_NE(mixed_random_u64("Physical"), base);
    build_id_text[135] ^= 1;
    build_id_text[136] ^= 1;
    EXPECT_EQ(mixed_random_u64("Physical"), base);
    build_id_text[136] ^= 1;
}
