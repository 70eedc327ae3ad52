// The extraction driver against a placement choice that this program
// scripts: it stands in for the real one (which this program does not link),
// so the driver's checks meet what a faulty placement could hand back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "extract/driver_fixture.h"
#include "placement/choose.h"

using namespace varnu;
using namespace driver_fixture;

namespace {

struct scripted_placement {
    bool move_output = false;
    uint64_t output = 0;
    uint64_t virt_base = 0;
    int calls = 0;
} script;

}  // namespace

namespace varnu {

void choose_placement(uint64_t, uint64_t, uint64_t* output, uint64_t, uint64_t* virt_base) {
    script.calls++;
    if (script.move_output) *output = script.output;
    *virt_base = script.virt_base;
}

}  // namespace varnu

namespace {

struct DriverPlacement : DriverTest {
    void SetUp() override {
        DriverTest::SetUp();
        script = {};
        script.virt_base = 0x1000000;
    }
};

TEST_F(DriverPlacement, ExpandsWhereThePlacementSays) {
    // Another 2 MiB-aligned output and a virtual base 2 MiB higher: the
    // kernel goes there and its entry is returned there.
    std::unique_ptr<void, decltype(&std::free)> other(std::aligned_alloc(0x200000, 0x400000), &std::free);
    fake::host_mapping lent(other.get(), 0x400000);
    script.move_output = true;
    script.output = lent.address();
    script.virt_base = 0x1200000;
    EXPECT_EQ(run(), script.output + 0x80);
    EXPECT_EQ(script.calls, 1);
    EXPECT_TRUE(output_untouched());
}

TEST_F(DriverPlacement, ChecksWhatThePlacementHandsBack) {
    constexpr uint64_t off_grid = 0x1000000 + 0x1000;
    struct {
        const char* name;
        uint64_t output_offset;  // from the aligned buffer; not 0: the placement moves it there
        uint64_t virt_base;
        uint64_t heap;
        const char* message;
    } cases[] = {
        {"virtual base off the 2 MiB grid", 0, off_grid, 0x200000,
         "Destination virtual address inappropriately aligned"},
        {"virtual base 1 MiB off the grid", 0, 0x3f000000 - 0x100000, 0x200000,
         "Destination virtual address inappropriately aligned"},
        {"physical address off the grid as well", 0x1000, off_grid, 0x200000,
         "Destination physical address inappropriately aligned"},
        {"image running at 64 TiB as well", 0, off_grid, 1ull << 46,
         "Destination virtual address inappropriately aligned"},
        {"virtual base beyond the mapping area", 0, 0x40000000, 0x200000,
         "Destination virtual address is beyond the kernel mapping area"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::text_screen fresh(80, 25);
        script.move_output = c.output_offset != 0;
        script.output = output() + c.output_offset;
        script.virt_base = c.virt_base;
        move_heap(c.heap);
        EXPECT_THROW(extraction_main(&fresh.page, output()), fake::halted);
        expect_halt_message(fresh, c.message);
        EXPECT_TRUE(output_untouched()) << "expanded before the check";
    }
}

}  // namespace
