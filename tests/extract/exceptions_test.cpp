/*
 * Tests the early exception code: the boot interrupt table before and after the image moves, the
 * page-fault handler that extends the boot identity map on demand, the spurious-NMI counter and
 * its report, and the entry stubs entered through enter_stub. page_faults builds the boot map over
 * a sim_image and reads reports from a text screen. Any fault the handler cannot cure must halt
 * with its message and leave the page tables and the table pool unchanged. reset_extract_state
 * runs around every test, so counters and tables do not carry over.
 */
#include "extract/exceptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "extract_fixture.h"
#include "fakes/screen.h"

using namespace varnu;
using namespace extract_test;
using fake::the_machine;

// Runs a stub with the register slots from in and stores the resulting slots in out. The
// page-fault stub is called with error code 0x12 and push_error_code 1, the NMI stub with neither.
extern "C" void enter_stub(const uint64_t* in, uint64_t* out, void (*stub)(), uint64_t error_code,
                           uint64_t push_error_code);

namespace {

struct exceptions : testing::Test {
    void SetUp() override { reset_extract_state(); }
    void TearDown() override { reset_extract_state(); }
};

// Rebuilds the handler address from the gate's three pieces: 16 bits, 16 bits at bit 16, 32 bits
// at bit 32.
uint64_t gate_handler(const idt_gate& g) {
    return g.offset_low | (uint64_t)g.offset_mid << 16 | (uint64_t)g.offset_high << 32;
}

// A nullptr stub expects a handler of 0 while selector and attributes stay set.
void expect_gate(int vector, void (*stub)()) {
    SCOPED_TRACE(testing::Message() << "gate " << vector);
    const idt_gate& g = early_idt[vector];
    EXPECT_EQ(gate_handler(g), (uint64_t)(uintptr_t)stub);
    EXPECT_EQ(g.selector, 0x10);
    EXPECT_EQ(g.ist, 0);
    EXPECT_EQ(g.type_attr, 0x8f);
    EXPECT_EQ(g.reserved, 0u);
}

// Every gate outside used must be all-zero bytes.
void expect_other_gates_empty(std::vector<int> used) {
    static const idt_gate zero{};
    for (int v = 0; v < EARLY_IDT_GATES; v++) {
        if (std::find(used.begin(), used.end(), v) != used.end()) continue;
        EXPECT_EQ(std::memcmp(&early_idt[v], &zero, sizeof zero), 0) << "gate " << v;
    }
}

// ---------------------------------------------------------------------------
// The interrupt table

TEST_F(exceptions, BeforeTheMoveOnlyTheFirstStageVcGateIsSet) {
    idt_setup_before_move();
    expect_gate(29, vc_entry_stub_first);
    expect_other_gates_empty({29});
    // 0x1ff + 1 = 512 bytes, room for 32 gates of 16 bytes.
    EXPECT_EQ(early_idt_descriptor.limit, 0x1ff);
    EXPECT_EQ(early_idt_descriptor.base, (uint64_t)(uintptr_t)early_idt);
    EXPECT_EQ(the_machine().idt_loads, 1);
    EXPECT_EQ(the_machine().idt.limit, 0x1ff);
    EXPECT_EQ(the_machine().idt.base, (uint64_t)(uintptr_t)early_idt);
}

TEST_F(exceptions, AfterTheMoveVectorTwentyNineDependsOnSevEs) {
    struct {
        uint64_t sev_status;
        void (*vc_stub)();
    } cases[] = {{0, nullptr}, {1, nullptr}, {4, nullptr}, {2, vc_entry_stub_second}, {7, vc_entry_stub_second}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << "SEV status " << c.sev_status);
        reset_extract_state();
        sev_msr_snapshot = c.sev_status;
        idt_setup_before_move();
        // After the moved base, the processor's table points at early_idt again, so the setup
        // after the move reloads it from its own address.
        early_idt_descriptor.base = 0x1234;  // the move: the table now lives elsewhere
        idt_setup_after_move();
        expect_gate(14, pf_entry_stub);
        expect_gate(2, nmi_entry_stub);
        // Without SEV-ES the gate stays present but leads to address 0, no
        // longer to the first-stage stub.
        expect_gate(29, c.vc_stub);
        expect_other_gates_empty({2, 14, 29});
        EXPECT_EQ(the_machine().idt.base, (uint64_t)(uintptr_t)early_idt);
        EXPECT_EQ(the_machine().idt.limit, 0x1ff);
        // One load before the move and one after it.
        EXPECT_EQ(the_machine().idt_loads, 2);
    }
}

TEST_F(exceptions, DroppingTheTableLoadsAnEmptyOne) {
    idt_setup_after_move();
    drop_boot_idt();
    EXPECT_EQ(early_idt_descriptor.limit, 0);
    EXPECT_EQ(early_idt_descriptor.base, 0u);
    EXPECT_EQ(the_machine().idt.limit, 0);
    EXPECT_EQ(the_machine().idt.base, 0u);
    // Two loads: one by the setup after the move, one by the drop.
    EXPECT_EQ(the_machine().idt_loads, 2);
}

// ---------------------------------------------------------------------------
// Page faults

// The boot map built over the simulated image, with a text screen to read
// reports from.
struct page_faults : exceptions {
    std::unique_ptr<fake::text_screen> screen;
    std::unique_ptr<sim_image> img;
    trap_frame frame{};

    void SetUp() override {
        exceptions::SetUp();
        screen = std::make_unique<fake::text_screen>(80, 25);
        img = std::make_unique<sim_image>();
        build_boot_ident_maps(img->page());
        // The report prints RIP relative to _head, here 0x1234.
        frame.rip = sim_image::head + 0x1234;
    }
    void TearDown() override {
        img.reset();
        screen.reset();
        exceptions::TearDown();
    }
    // A clean screen (the old one goes first: both use the same memory). The
    // fake machine starts afresh with it, so CR3 names the boot map again.
    void fresh_screen() {
        screen.reset();
        screen = std::make_unique<fake::text_screen>(80, 25);
        active_loader_page = img->page();
        img->page()->video.cursor_row = img->page()->video.cursor_col = 0;
        // The old screen's reset may leave CR3 elsewhere; pointing it at the boot map keeps faults
        // resolvable.
        the_machine().cr3 = ident_map_top;
    }
    std::vector<uint8_t> table_bytes() { return {img->tables.host(), img->tables.host() + img->tables.size()}; }
};

// Error codes 0, 0x2, 0x10 and 0x12 resolve. For cr2 5 GiB + 0x3ff000, masking with ~(2 MiB - 1)
// maps the region at 5 GiB + 0x200000.
TEST_F(page_faults, ResolvableFaultMapsItsTwoMegabyteRegion) {
    struct {
        uint64_t cr2;
        uint64_t error_code;
    } cases[] = {
        {5 * SZ_1G + 0x123, 0},          // read of a page not present
        {5 * SZ_1G + 0x3ff000, 0x2},     // write
        {700 * SZ_1G + 0x10, 0x10},      // instruction fetch, beyond 512 GiB
        {0x1fffff, 0x12},                // the very first region
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "cr2 0x" << c.cr2 << " error 0x" << c.error_code);
        // The regions mapped before the fault, plus the one that should be added: nothing else may
        // change.
        std::set<uint64_t> want = walk_tree(ident_map_top, false).regions_2m();
        want.insert(c.cr2 & ~(SZ_2M - 1));
        the_machine().cr2 = c.cr2;
        handle_early_page_fault(&frame, c.error_code);
        page_tree tree = walk_tree(ident_map_top, false);
        EXPECT_EQ(tree.regions_2m(), want);
        ASSERT_NE(tree.find(c.cr2), nullptr);
        EXPECT_EQ(tree.find(c.cr2)->phys, c.cr2 & ~(SZ_2M - 1));
    }
    EXPECT_EQ(screen->all().find_first_not_of('|'), std::string::npos);  // nothing printed
}

TEST_F(page_faults, FiveLevelFaultMapsThroughThePml5) {
    img.reset();
    screen.reset();
    reset_extract_state();
    screen = std::make_unique<fake::text_screen>(80, 25);
    // Five-level depth is set before the image and maps exist; 3 x 256 TiB is out of reach of a
    // four-level map.
    set_paging_depth(true);
    img = std::make_unique<sim_image>();
    build_boot_ident_maps(img->page());
    the_machine().cr2 = 3 * SZ_256T + 0x5123;
    handle_early_page_fault(&frame, 0);
    page_tree tree = walk_tree(ident_map_top, true);
    const leaf* l = tree.find(3 * SZ_256T + 0x5123);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->phys, 3 * SZ_256T);
}

// Runs the handler expecting it to stop; returns the screen.
std::string stopped_report(page_faults& t, uint64_t cr2, uint64_t error_code) {
    the_machine().cr2 = cr2;
    auto before = t.table_bytes();
    // The pool count and the table bytes are both snapshotted, so that a stop which allocated or
    // wrote anything fails.
    uint64_t handed_out = boot_table_pool.handed_out;
    EXPECT_THROW(handle_early_page_fault(&t.frame, error_code), fake::halted);
    EXPECT_EQ(boot_table_pool.handed_out, handed_out);
    EXPECT_TRUE(before == t.table_bytes()) << "nothing may be mapped for a fault that stops";
    return t.screen->all();
}

TEST_F(page_faults, FaultsThatNoMappingCuresStopWithTheirMessage) {
    // Not-present kernel faults anywhere in the 4 KiB page at 0x7654000 stop with the GHCB
    // message. Error bits 0, 2 or 3 stop with the generic one before the address is checked.
    test_ghcb_page = 0x7654000;
    struct {
        uint64_t cr2;
        uint64_t error_code;
        const char* message;
    } cases[] = {
        {5 * SZ_1G, 0x1, "Unexpected page-fault:"},      // present page, protection
        {5 * SZ_1G, 0x3, "Unexpected page-fault:"},
        {5 * SZ_1G, 0x4, "Unexpected page-fault:"},      // user mode
        {5 * SZ_1G, 0x8, "Unexpected page-fault:"},      // reserved bit
        {5 * SZ_1G, 0x1d, "Unexpected page-fault:"},
        {0x7654ff8, 0x0, "Page-fault on GHCB page:"},    // not present, kernel read
        {0x7654000, 0x2, "Page-fault on GHCB page:"},
        {0x7654ff8, 0x1, "Unexpected page-fault:"},      // the error code is tested first
        {0x7655000, 0x0, nullptr},                       // just past the GHCB page: mapped
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "cr2 0x" << c.cr2 << " error 0x" << c.error_code);
        fresh_screen();
        // A null message marks a fault that must be mapped instead.
        if (!c.message) {
            the_machine().cr2 = c.cr2;
            handle_early_page_fault(&frame, c.error_code);
            EXPECT_NE(walk_tree(ident_map_top, false).find(c.cr2), nullptr);
            continue;
        }
        std::string s = stopped_report(*this, c.cr2, c.error_code);
        EXPECT_EQ(s.substr(0, s.find('|')), c.message);
    }
}

TEST_F(page_faults, ReportShowsEveryFieldInOrder) {
    the_machine().cr3 = ident_map_top;
    std::string s = stopped_report(*this, 5 * SZ_1G + 0x123, 3);
    EXPECT_EQ(s,
              "Unexpected page-fault:|"
              "Error Code: 0000000000000003|"
              "CR2: 0x0000000140000000|"
              "RIP relative to _head: 0x0000000000001234|"
              "||Stopping.|||"
              " -- System halted|"
              "|||||||||||||||");
    // The halt line is row 9 of the report above, and 17 is the length of " -- System halted".
    EXPECT_EQ(img->page()->video.cursor_row, 9);
    EXPECT_EQ(img->page()->video.cursor_col, 17);
}

TEST_F(page_faults, SilentConsoleStopsSilently) {
    screen_cols = screen_rows = 0;
    the_machine().cr3 = ident_map_top;
    the_machine().port_writes.clear();
    // With zero columns or rows, the stop writes neither to the screen nor to any port.
    std::string s = stopped_report(*this, 5 * SZ_1G, 1);
    EXPECT_EQ(s.find_first_not_of('|'), std::string::npos);
    EXPECT_TRUE(the_machine().port_writes.empty());
}

TEST_F(page_faults, FaultBeforeTheBootMapIsLiveStopsAndLeavesAllTablesAlone) {
    // The fresh-table case between the set-up and the CR3 load: the loader's
    // tables are still in use. Extending the new tables would not help (the
    // access would fault again for ever) and the loader's are not ours.
    the_machine().cr3 = sim_image::loader_top;
    std::vector<uint8_t> loader(img->loader_tables.host(), img->loader_tables.host() + 0x1000);
    std::string s = stopped_report(*this, 9 * SZ_1G + 0x10, 0);
    EXPECT_EQ(s.substr(0, s.find('|')), "Unexpected page-fault:");
    EXPECT_NE(s.find("CR2: 0x0000000240000000"), std::string::npos);
    EXPECT_TRUE(std::equal(loader.begin(), loader.end(), img->loader_tables.host()));
}

TEST_F(page_faults, FaultBeforeAnyBootMapExistsStops) {
    // No boot map top, no context and CR3 of 0: there is nothing to extend.
    ident_map_top = 0;
    boot_map_context = {};
    the_machine().cr3 = 0;
    std::string s = stopped_report(*this, 9 * SZ_1G, 0);
    EXPECT_EQ(s.substr(0, s.find('|')), "Unexpected page-fault:");
}

TEST_F(page_faults, AddressThatNoEntryCanHoldStops) {
    // None of these addresses can be held by any entry of the boot map, so each must stop.
    for (uint64_t cr2 : {0xffffffffffe01000ull, 0xffff800000000000ull, 1ull << 52}) {
        fresh_screen();
        std::string s = stopped_report(*this, cr2, 0);
        EXPECT_EQ(s.substr(0, s.find('|')), "Unexpected page-fault:") << std::hex << cr2;
    }
}

TEST_F(page_faults, ExhaustedPoolStopsWithTheMappingMessage) {
    the_machine().cr3 = ident_map_top;
    the_machine().cr2 = 77 * SZ_1G;
    // Marks every table in the pool as handed out, so the mapping for 77 GiB cannot get a new
    // table.
    boot_table_pool.handed_out = boot_table_pool.size;
    EXPECT_THROW(handle_early_page_fault(&frame, 0), fake::halted);
    EXPECT_EQ(screen->all().substr(0, 64), "||Error: kernel_ident_mapping_init() failed||| -- System halted|");
}

// ---------------------------------------------------------------------------
// NMIs

TEST_F(exceptions, NmisAreCountedAndReportedOnceWithAConsole) {
    fake::text_screen screen(80, 25);
    // The counter accepts a null frame; it only counts.
    for (int i = 0; i < 3; i++) count_spurious_nmi(nullptr, 0);
    EXPECT_EQ(early_nmi_count, 3);
    report_spurious_nmis();
    EXPECT_EQ(screen.row(0), "Spurious early NMIs ignored: 3");
    EXPECT_EQ(screen.page.video.cursor_row, 1);
    EXPECT_EQ(screen.page.video.cursor_col, 0);
}

TEST_F(exceptions, NmiReportIsSilentWithoutNmisOrWithoutAConsole) {
    // Any of a zero count, zero columns or zero rows silences the report.
    for (auto [nmis, cols, rows] : {std::tuple{0, 80, 25}, {2, 0, 25}, {2, 80, 0}}) {
        fake::text_screen screen(80, 25);
        early_nmi_count = nmis;
        screen_cols = cols;
        screen_rows = rows;
        report_spurious_nmis();
        EXPECT_EQ(screen.all().find_first_not_of('|'), std::string::npos);
        EXPECT_TRUE(the_machine().port_writes.empty());
    }
}

// ---------------------------------------------------------------------------
// The entry stubs, entered as the processor enters them

// Register values whose low bits would make any of them an "unexpected"
// page-fault error code: a stub that handed the handler the wrong frame slot
// as the error code would stop instead of mapping.
std::vector<uint64_t> test_registers() {
    std::vector<uint64_t> in(TF_SIZE / 8, 0);
    // Slot 0 ends in 0x0d and slot 1 in 0x1d, both error codes the handler stops on. A stub that
    // passed a register slot as the error code would halt, not map.
    for (int i = 0; i < 15; i++) in[i] = 0x1111111111111100ull * (i + 1) + 0xd + i * 0x10;
    return in;
}

void expect_registers_restored(const std::vector<uint64_t>& in, const std::vector<uint64_t>& out) {
    for (int i = 0; i < 15; i++) EXPECT_EQ(out[i], in[i]) << "register slot " << i;
    EXPECT_EQ(out[TF_RSP / 8], out[TF_ERROR_CODE / 8]) << "stack pointer after the return";
    EXPECT_EQ(out[TF_RFLAGS / 8], out[TF_RIP / 8]) << "flags after the return";
    // 0x400 is the direction flag, bit 10 of RFLAGS.
    EXPECT_TRUE(out[TF_RFLAGS / 8] & 0x400) << "the interrupted direction flag comes back";
}

TEST_F(exceptions, NmiStubCountsAndResumesWithEveryRegisterIntact) {
    auto in = test_registers();
    std::vector<uint64_t> out(TF_SIZE / 8, 0);
    enter_stub(in.data(), out.data(), nmi_entry_stub, 0, 0);
    // A second entry shows that the stub returns in a state it can be entered from again.
    enter_stub(in.data(), out.data(), nmi_entry_stub, 0, 0);
    EXPECT_EQ(early_nmi_count, 2);
    expect_registers_restored(in, out);
}

TEST_F(exceptions, PageFaultStubPassesTheErrorCodeAndResumes) {
    sim_image img;
    build_boot_ident_maps(img.page());
    the_machine().cr2 = 21 * SZ_1G + 0x777;
    auto in = test_registers();
    std::vector<uint64_t> out(TF_SIZE / 8, 0);
    // 0x12 is a resolvable error code. Reaching the mapping proves the handler got the pushed code
    // and not a register slot.
    enter_stub(in.data(), out.data(), pf_entry_stub, 0x12, 1);
    expect_registers_restored(in, out);
    page_tree tree = walk_tree(ident_map_top, false);
    const leaf* l = tree.find(21 * SZ_1G + 0x777);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->phys, 21 * SZ_1G);
}

}  // namespace
