// The simulated memory that every host test stands on: windows seen in the
// order made, whatever the order in which they go, and no host memory
// reached through an address the test never provided.
#include "fakes/sim_memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runtime/phys.h"

using namespace varnu;

namespace {

uint8_t program_global[64];
void program_function() {}

// Windows at one base and windows that overlap from different bases, made
// in order and destroyed in every order: the newest window still mapped
// answers for each address, in both directions.
TEST(SimMemory, NewestWindowAnswersWhateverTheOrderOfDestruction) {
    constexpr uint64_t BASE = 0x7000000;
    struct window_shape {
        uint64_t base;
        size_t size;
    };
    const window_shape shapes[] = {{BASE, 0x2000}, {BASE, 0x1000}, {BASE + 0x800, 0x2000}};
    // The address each window alone would answer for, and one outside all.
    const uint64_t probe[] = {BASE + 0x100, BASE + 0x900, BASE + 0x1800, BASE + 0x2400};
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {0, 2, 1}, {1, 2, 0}, {2, 0, 1}};
    for (const auto& order : orders) {
        SCOPED_TRACE(testing::Message() << "destroyed in the order " << order[0] << order[1] << order[2]);
        std::unique_ptr<fake::phys_window> w[3];
        for (int i = 0; i < 3; i++) w[i] = std::make_unique<fake::phys_window>(shapes[i].base, shapes[i].size);
        for (size_t gone = 0; gone <= 3; gone++) {
            for (uint64_t pa : probe) {
                // The newest live window that holds the address.
                fake::phys_window* want = nullptr;
                for (int i = 2; i >= 0 && !want; i--)
                    if (w[i] && pa >= w[i]->base() && pa < w[i]->base() + w[i]->size()) want = w[i].get();
                if (!want) continue;
                EXPECT_EQ(phys_ptr<uint8_t>(pa), want->at(pa)) << std::hex << pa;
                EXPECT_EQ(virt_to_phys(want->at(pa)), pa) << std::hex << pa;
            }
            if (gone < 3) w[order[gone]].reset();
        }
    }
}

// map_phys replaces what it mapped earlier at the same base, and unmap_phys
// takes away only that; a window there stays.
TEST(SimMemory, RawMappingsBesideWindows) {
    constexpr uint64_t BASE = 0x7100000;
    uint8_t a[16] = {}, b[16] = {};
    fake::host_mapping lent_a(a, sizeof a), lent_b(b, sizeof b);
    fake::phys_window window(BASE, 16);
    fake::map_phys(BASE, a, sizeof a);
    fake::map_phys(BASE, b, sizeof b);
    EXPECT_EQ(phys_ptr<uint8_t>(BASE + 3), b + 3);
    fake::unmap_phys(BASE);
    EXPECT_EQ(phys_ptr<uint8_t>(BASE + 3), window.at(BASE + 3));
    // A lent buffer is at its own address.
    EXPECT_EQ(lent_a.address(), reinterpret_cast<uintptr_t>(a));
    EXPECT_EQ(phys_ptr<uint8_t>(lent_a.address() + 5), a + 5);
}

// A window's bytes lie on the host at the alignment of their physical
// addresses to 16, whatever the window's base and length: a field the code
// reads at an aligned physical address is aligned on the host too (the
// sanitized build checks every such load).
TEST(SimMemory, HostBytesKeepTheAlignmentOfTheirPhysicalAddresses) {
    constexpr uint64_t BASE = 0x7300000;
    struct {
        uint64_t base;
        size_t size;
    } shapes[] = {
        {BASE, 0x11}, {BASE + 3, 0x3d}, {BASE + 8, 0x1000}, {BASE + 0xff9, 5}, {BASE + 1, 0x2ffe}, {BASE + 0xc, 0x14},
    };
    for (const auto& w : shapes) {
        fake::phys_window window(w.base, w.size);
        for (uint64_t pa : {w.base, w.base + w.size / 2, w.base + w.size - 1}) {
            const auto host = reinterpret_cast<uintptr_t>(phys_ptr<uint8_t>(pa));
            EXPECT_EQ(host % 16, pa % 16) << std::hex << "window 0x" << w.base << "+0x" << w.size << ", address 0x"
                                          << pa;
        }
    }
}

// An address no window maps: the program's own globals are reached above
// every address the tests map; any other address gives a pointer that
// reaches no host memory, and a read through it stops the test with the
// physical address.
TEST(SimMemoryDeathTest, UnmappedAddressesReachNoHostMemory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint64_t own = virt_to_phys(&program_global[8]);
    EXPECT_GE(own, fake::own_storage_floor);
    EXPECT_EQ(phys_ptr<uint8_t>(own), &program_global[8]);
    EXPECT_GE(virt_to_phys(reinterpret_cast<const void*>(&program_function)), fake::own_storage_floor);

    auto heap = std::make_unique<uint8_t[]>(64);
    uint64_t not_lent = reinterpret_cast<uintptr_t>(heap.get());
    uint8_t* p = phys_ptr<uint8_t>(not_lent);
    EXPECT_NE(p, heap.get()) << "a host buffer the test did not lend";
    EXPECT_EQ(virt_to_phys(p + 8), not_lent + 8);
    {
        fake::host_mapping lent(heap.get(), 64);
        EXPECT_EQ(phys_ptr<uint8_t>(not_lent), heap.get());
    }
    // Where the program itself is loaded low (valgrind loads it at
    // 0x108000), its host addresses are physical addresses like any other.
    for (uint64_t pa : {uint64_t{0x108000}, reinterpret_cast<uintptr_t>(&program_global[8]),
                        reinterpret_cast<uintptr_t>(&program_function)}) {
        if (pa >= fake::own_storage_floor) continue;
        SCOPED_TRACE(testing::Message() << std::hex << pa);
        EXPECT_NE(phys_ptr<uint8_t>(pa), reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pa)));
        EXPECT_EQ(virt_to_phys(phys_ptr<uint8_t>(pa)), pa);
    }

    for (uint64_t pa : {0x12345678ull, 0xbc020ull, 0x108000ull, 0xfedcba9876543ull}) {
        SCOPED_TRACE(testing::Message() << std::hex << pa);
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%llx", (unsigned long long)pa);
        EXPECT_DEATH((void)*phys_ptr<volatile uint8_t>(pa), std::string("access to physical address ") + hex);
    }
}

// An access that starts in a window stops at its edge as at an unmapped
// address, whether the bytes beyond are unmapped or another window's: a
// window's end does not reach host memory, and windows adjacent in physical
// addresses are not one range.
TEST(SimMemoryDeathTest, AccessesStopAtAWindowsEdges) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr uint64_t BASE = 0x7200000;
    struct {
        const char* what;
        std::vector<std::pair<uint64_t, size_t>> windows;  // made in this order
        uint64_t from;
        size_t length;
        bool backwards;
        const char* message;  // empty: the access stays inside
    } cases[] = {
        {"the last bytes", {{BASE, 0x1000}}, BASE + 0xff8, 8, false, ""},
        {"a word over the end", {{BASE, 0x1000}}, BASE + 0xffc, 8, false,
         "access to physical address 0x7201000, past the end of the window 0x7200000-0x7200fff"},
        {"a copy into the next window", {{BASE, 0x1000}, {BASE + 0x1000, 0x1000}}, BASE + 0xf00, 0x200, false,
         "access to physical address 0x7201000, past the end of the window 0x7200000-0x7200fff"},
        {"a copy into the window before, made later", {{BASE + 0x1000, 0x1000}, {BASE, 0x1000}}, BASE + 0xf00,
         0x200, false, "access to physical address 0x7201000, past the end of the window 0x7200000-0x7200fff"},
        {"each of two adjacent windows inside", {{BASE, 0x1000}, {BASE + 0x1000, 0x1000}}, BASE + 0x1000, 0x1000,
         false, ""},
        {"a short window's end, off the page", {{BASE, 0x40}}, BASE + 0x30, 0x20, false,
         "access to physical address 0x7200040, past the end of the window 0x7200000-0x720003f"},
        {"a window of odd length ending on 16 bytes", {{BASE + 3, 0x3d}}, BASE + 0x3f, 2, false,
         "access to physical address 0x7200040, past the end of the window 0x7200003-0x720003f"},
        {"downwards below the start", {{BASE + 0x1000, 0x1000}}, BASE + 0x1003, 8, true,
         "access to physical address 0x7200fff, below the window 0x7201000-0x7201fff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<fake::phys_window>> w;
        for (auto [base, size] : c.windows) w.push_back(std::make_unique<fake::phys_window>(base, size, 0x5a));
        // Byte by byte, as the code reads a range: each byte's pointer is
        // taken from the first one's, as a copy over the range would.
        auto access = [&] {
            const volatile uint8_t* p = phys_ptr<const volatile uint8_t>(c.from);
            unsigned sum = 0;
            for (size_t i = 0; i < c.length; i++) sum += c.backwards ? p[-(ptrdiff_t)i] : p[i];
            return sum;
        };
        if (*c.message)
            EXPECT_DEATH(access(), c.message);
        else
            EXPECT_EQ(access(), 0x5au * c.length);
    }
}

}  // namespace
