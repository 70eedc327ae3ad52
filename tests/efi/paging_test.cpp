/*
 * Tests of the x86 stub's paging-depth switch and of the attribute changes it makes through
 * firmware services. A fake firmware supplies 16 MiB of memory below and above 4 GiB, and a fake
 * machine records CPUID answers, CR3, CR4, descriptor-table loads and calls to the switch.
 * efi_setup_5level_paging must run first: when CPUID reports 5-level support it allocates a
 * two-page trampoline, whose code page and table page efi_switch_paging_depth later uses. Two
 * fakes stand in for the memory attribute protocol and the DXE services table, logging each call
 * and returning settable statuses.
 */
#include "efi/paging.h"

#include <gtest/gtest.h>

#include <cstring>

#include "confidential/guest_support.h"
#include "efi/fake_firmware.h"
#include "efi/options.h"
#include "extract/paging_switch.h"
#include "fakes/fake_machine.h"
#include "runtime/phys.h"

using namespace varnu;

namespace {

constexpr uint64_t MiB = 1ull << 20;

// Logs each get, set and clear with its op letter so a test can compare the exact sequence; get
// answers with current.
struct memory_attribute_fake {
    efi_memory_attribute_protocol proto{};
    struct call {
        char op;  // 'g', 's', 'c'
        uint64_t base, length, attributes;
        bool operator==(const call&) const = default;
    };
    std::vector<call> calls;
    efi_status set_status = EFI_SUCCESS, clear_status = EFI_SUCCESS, get_status = EFI_SUCCESS;
    uint64_t current = 0;
    // The callbacks receive the address of proto, the first member, so casting it back yields the
    // whole fake.
    static memory_attribute_fake* of(efi_memory_attribute_protocol* p) { return reinterpret_cast<memory_attribute_fake*>(p); }
    static EFIAPI efi_status get(efi_memory_attribute_protocol* s, uint64_t b, uint64_t l, uint64_t* a) {
        of(s)->calls.push_back({'g', b, l, 0});
        *a = of(s)->current;
        return of(s)->get_status;
    }
    static EFIAPI efi_status set(efi_memory_attribute_protocol* s, uint64_t b, uint64_t l, uint64_t a) {
        of(s)->calls.push_back({'s', b, l, a});
        return of(s)->set_status;
    }
    static EFIAPI efi_status clear(efi_memory_attribute_protocol* s, uint64_t b, uint64_t l, uint64_t a) {
        of(s)->calls.push_back({'c', b, l, a});
        return of(s)->clear_status;
    }
    memory_attribute_fake() {
        proto.GetMemoryAttributes = get;
        proto.SetMemoryAttributes = set;
        proto.ClearMemoryAttributes = clear;
    }
};

// GCD descriptors as a list of (base, length, type, attributes).
struct dxe_fake {
    // The table's functions receive no pointer to the fake, so they reach it through current,
    // which is the fake constructed last.
    efi_dxe_services_table table{};
    std::vector<efi_gcd_memory_space_descriptor> descs;
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> sets;
    efi_status set_status = EFI_SUCCESS;
    static dxe_fake* current;
    // Returns the first descriptor holding base, testing base - BaseAddress < Length so that
    // BaseAddress + Length is never computed and cannot overflow; an address in no descriptor
    // gives EFI_NOT_FOUND.
    static EFIAPI efi_status get(efi_physical_address base, efi_gcd_memory_space_descriptor* d) {
        for (auto& x : current->descs)
            if (base >= x.BaseAddress && base - x.BaseAddress < x.Length) {
                *d = x;
                return EFI_SUCCESS;
            }
        return EFI_NOT_FOUND;
    }
    static EFIAPI efi_status set(efi_physical_address base, uint64_t length, uint64_t attributes) {
        current->sets.push_back({base, length, attributes});
        return current->set_status;
    }
    dxe_fake() {
        table.Hdr.Signature = DXE_SERVICES_SIGNATURE;
        table.GetMemorySpaceDescriptor = get;
        table.SetMemorySpaceAttributes = set;
        current = this;
    }
    void add(uint64_t base, uint64_t length, uint32_t type, uint64_t attributes) {
        efi_gcd_memory_space_descriptor d{};
        d.BaseAddress = base;
        d.Length = length;
        d.GcdMemoryType = type;
        d.Attributes = attributes;
        descs.push_back(d);
    }
};
dxe_fake* dxe_fake::current;

class Paging : public ::testing::Test {
protected:
    fake::firmware fw;
    fake::machine& m = fake::the_machine();
    // Clears every global the stub reads, so each test must opt in to a protocol, DXE table,
    // encryption mask or no5lvl.
    void SetUp() override {
        m.reset();
        fw.add_memory(0x100000, 16 * MiB);
        fw.add_memory(0x100000000ull, 16 * MiB);
        fw.install();
        efi_trampoline_pages = 0;
        efi_memory_attribute = nullptr;
        efi_dxe_services = nullptr;
        efi_opt_no5lvl = 0;
        cc_encrypt_mask = 0;
    }
    void TearDown() override {
        efi_trampoline_pages = 0;
        efi_memory_attribute = nullptr;
        efi_dxe_services = nullptr;
        efi_opt_no5lvl = 0;
        cc_encrypt_mask = 0;
    }
    // Leaf 0 reports the highest leaf, and leaf 7 gets bit 16 in its third register; a max_leaf
    // below 7 checks that leaf 7 is not read.
    void la57_processor(uint32_t max_leaf = 7) {
        m.set_cpuid(0, {max_leaf, 0, 0, 0});
        m.set_cpuid(7, {0, 0, 1u << 16, 0});
    }
};

TEST_F(Paging, NoFiveLevelPagingNoTrampoline) {
    m.set_cpuid(0, {0xd, 0, 0, 0});
    EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    la57_processor(6);  // leaf 7 beyond the highest leaf: not asked
    EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    EXPECT_EQ(efi_trampoline_pages, 0u);
    EXPECT_EQ(fw.count("AllocatePages"), 0);
    efi_switch_paging_depth();
    EXPECT_TRUE(m.paging_switch_calls.empty());
}

TEST_F(Paging, TrampolineBelow4GiB) {
    la57_processor();
    memory_attribute_fake attr;
    efi_memory_attribute = &attr.proto;
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    uint64_t pages = efi_trampoline_pages;
    // The trampoline sits at the top of the low region: 0x100000 + 16 MiB = 0x1100000, minus two
    // pages gives 0x10FE000, and memory above 4 GiB goes unused.
    EXPECT_EQ(pages, 0x1100000u - 0x2000);
    EXPECT_EQ(fw.allocations[pages].pages, 2u);
    EXPECT_EQ(fw.allocations[pages].type, EfiLoaderData);
    const uint8_t* code = fw.page_host(pages);
    // The switch code is copied with its 32-bit target rebased by the page address; the bytes
    // around that word are unchanged, and every byte from PAGING_SWITCH_PATCH to the page end is
    // 0x90.
    EXPECT_EQ(std::memcmp(code, paging_switch_code, PAGING_SWITCH_TARGET), 0);
    uint32_t target, original;
    std::memcpy(&target, code + PAGING_SWITCH_TARGET, 4);
    std::memcpy(&original, paging_switch_code + PAGING_SWITCH_TARGET, 4);
    EXPECT_EQ(target, original + (uint32_t)pages);
    EXPECT_EQ(std::memcmp(code + PAGING_SWITCH_TARGET + 4, paging_switch_code + PAGING_SWITCH_TARGET + 4, 2), 0);
    for (int i = PAGING_SWITCH_PATCH; i < 0x1000; i++) ASSERT_EQ(code[i], 0x90) << i;
    // The code page is made executable; the table page is not touched.
    using call = memory_attribute_fake::call;
    EXPECT_EQ(attr.calls, (std::vector<call>{{'s', pages, 0x1000, EFI_MEMORY_RO}, {'c', pages, 0x1000, EFI_MEMORY_XP}}));
}

TEST_F(Paging, TrampolineAllocationFailure) {
    la57_processor();
    // The allocation's status is returned and efi_trampoline_pages stays 0, which later makes the
    // switch do nothing.
    fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_setup_5level_paging(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_trampoline_pages, 0u);
}

TEST_F(Paging, SwitchUpBuildsAFiveLevelRoot) {
    la57_processor();
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    uint64_t pages = efi_trampoline_pages;
    // Going up, the table page becomes a root with one entry built from CR3. With the mask at bit
    // 51, CR3 = 0x7654000 | bit 51 | 0x18 yields root[0] = 0x7654000 | 0x67, and the other 511
    // entries are zero.
    cc_encrypt_mask = 1ull << 51;
    m.cr3 = 0x7654000 | (1ull << 51) | 0x18;
    m.cr4 = 0;
    efi_switch_paging_depth();
    ASSERT_EQ(m.paging_switch_calls.size(), 1u);
    // The switch receives the code page and the table page, and it runs with a descriptor table of
    // limit 0x17 loaded and interrupts off.
    EXPECT_EQ(m.paging_switch_calls[0], std::make_pair(pages, pages + 0x1000));
    auto* root = reinterpret_cast<const uint64_t*>(fw.page_host(pages + 0x1000));
    EXPECT_EQ(root[0], 0x7654000u | 0x67);
    for (int i = 1; i < 512; i++) ASSERT_EQ(root[i], 0u) << i;
    EXPECT_EQ(m.gdt.limit, 0x17);
    EXPECT_EQ(m.gdt.base, virt_to_phys(paging_switch_gdt));
    EXPECT_EQ(m.flags & 0x200, 0u);  // interrupts off for the switch
}

TEST_F(Paging, SwitchDownUsesTheLowPml4InPlace) {
    la57_processor();
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    fake::phys_window pml5(0x3000000, 0x1000);
    // The PML5's first entry points at a PML4 below 4 GiB, which the switch receives in place.
    uint64_t e = 0x2000000 | 0x63;
    std::memcpy(pml5.host(), &e, 8);
    m.cr3 = 0x3000000;
    m.cr4 = 1ull << 12;
    efi_opt_no5lvl = 1;
    efi_switch_paging_depth();
    ASSERT_EQ(m.paging_switch_calls.size(), 1u);
    EXPECT_EQ(m.paging_switch_calls[0].second, 0x2000000u);
}

TEST_F(Paging, SwitchDownCopiesAHighPml4) {
    la57_processor();
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    uint64_t pages = efi_trampoline_pages;
    fake::phys_window pml5(0x3000000, 0x1000);
    fake::phys_window pml4(0x180000000ull, 0x1000);
    // A PML4 above 4 GiB is copied into the table page below 4 GiB, and the byte pattern checks
    // all 4096 bytes.
    uint64_t e = 0x180000000ull | 0x63;
    std::memcpy(pml5.host(), &e, 8);
    for (int i = 0; i < 0x1000; i++) pml4.host()[i] = (uint8_t)i;
    m.cr3 = 0x3000000;
    m.cr4 = 1ull << 12;
    efi_opt_no5lvl = 1;
    efi_switch_paging_depth();
    ASSERT_EQ(m.paging_switch_calls.size(), 1u);
    EXPECT_EQ(m.paging_switch_calls[0].second, pages + 0x1000);
    EXPECT_EQ(std::memcmp(fw.page_host(pages + 0x1000), pml4.host(), 0x1000), 0);
}

// An SEV guest whose firmware runs 5-level paging, booted with "no5lvl":
// CR3 and the PML5's entry carry the encryption bit, which names no address.
TEST_F(Paging, SwitchDownLeavesTheEncryptionBitOut) {
    struct row {
        uint64_t pml4;
        bool copied;  // above 4 GiB: copied into the table page
    };
    la57_processor();
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    const uint64_t pages = efi_trampoline_pages;
    const uint64_t c_bit = 1ull << 47;
    cc_encrypt_mask = c_bit;
    efi_opt_no5lvl = 1;
    // In both rows the encryption bit must be dropped from the PML5 entry before it is used as an
    // address or a copy source.
    const row rows[] = {{0x2000000, false}, {0x180000000ull, true}};
    for (const auto& r : rows) {
        m.paging_switch_calls.clear();
        fake::phys_window pml5(0x3000000, 0x1000);
        fake::phys_window pml4(r.pml4, 0x1000);
        uint64_t e = r.pml4 | c_bit | 0x63;
        std::memcpy(pml5.host(), &e, 8);
        for (int i = 0; i < 0x1000; i++) pml4.host()[i] = (uint8_t)(i * 7);
        m.cr3 = 0x3000000 | c_bit;
        m.cr4 = 1ull << 12;
        efi_switch_paging_depth();
        ASSERT_EQ(m.paging_switch_calls.size(), 1u) << std::hex << r.pml4;
        EXPECT_EQ(m.paging_switch_calls[0].second, r.copied ? pages + 0x1000 : r.pml4) << std::hex << r.pml4;
        if (r.copied) {
            EXPECT_EQ(std::memcmp(fw.page_host(pages + 0x1000), pml4.host(), 0x1000), 0);
        }
    }
}

TEST_F(Paging, NoSwitchWhenTheDepthIsRight) {
    // Neither a 5-level machine that wants 5 levels nor a 4-level machine booted with no5lvl
    // switches or loads a descriptor table.
    la57_processor();
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    m.cr4 = 1ull << 12;  // 5-level, wanted
    efi_switch_paging_depth();
    m.cr4 = 0;           // 4-level, and "no5lvl"
    efi_opt_no5lvl = 1;
    efi_switch_paging_depth();
    EXPECT_TRUE(m.paging_switch_calls.empty());
    EXPECT_EQ(m.gdt_loads, 0);
}

// The firmware's data and stack selectors name slots of its own descriptor
// table. After a switch the image's three-entry table is in force, so they
// are nulled; without one the firmware's table and selectors stay.
TEST_F(Paging, DataSelectorsAfterTheSwitch) {
    struct row {
        const char* what;
        bool la57_now;
        uint64_t no5lvl;
        bool trampoline;
        bool switches;
    };
    // Only rows whose current depth differs from the wanted one switch, and a missing trampoline
    // stops even a 4-to-5 switch.
    const row rows[] = {
        {"4 to 5 levels", false, 0, true, true},
        {"5 to 4 levels", true, 1, true, true},
        {"5 levels kept", true, 0, true, false},
        {"4 levels kept", false, 1, true, false},
        {"no trampoline", false, 0, false, false},
    };
    const fake::machine::selectors firmware{0x30, 0x30, 0x30, 0x30, 0x30};  // as OVMF leaves them
    la57_processor();
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    const uint64_t pages = efi_trampoline_pages;
    fake::phys_window pml5(0x3000000, 0x1000);
    uint64_t e = 0x2000000 | 0x63;
    std::memcpy(pml5.host(), &e, 8);
    // The machine state carries over between rows, so each row resets calls, loads, selectors,
    // CR3, CR4, no5lvl and the trampoline.
    for (const auto& r : rows) {
        m.paging_switch_calls.clear();
        m.gdt_loads = 0;
        m.data_selectors = firmware;
        m.cr3 = r.la57_now ? 0x3000000 : 0x7654000;
        m.cr4 = r.la57_now ? 1ull << 12 : 0;
        efi_opt_no5lvl = r.no5lvl;
        efi_trampoline_pages = r.trampoline ? pages : 0;
        efi_switch_paging_depth();
        EXPECT_EQ(m.paging_switch_calls.size(), r.switches ? 1u : 0u) << r.what;
        if (r.switches) {
            EXPECT_EQ(m.gdt.limit, 0x17) << r.what;
            EXPECT_EQ(m.data_selectors, fake::machine::selectors{}) << r.what;
        } else {
            EXPECT_EQ(m.gdt_loads, 0) << r.what;
            EXPECT_EQ(m.data_selectors, firmware) << r.what;
        }
    }
}

TEST_F(Paging, RangeIsWidenedToPages) {
    memory_attribute_fake attr;
    efi_memory_attribute = &attr.proto;
    // The range is widened to whole pages: 0x1234 + 0x10 stays within page 0x1000, and 0x1ff0 +
    // 0x20 = 0x2010 spans 0x1000 to 0x3000. RO is set before XP is cleared.
    EXPECT_EQ(efi_make_range_executable(0x1234, 0x10), EFI_SUCCESS);
    using call = memory_attribute_fake::call;
    EXPECT_EQ(attr.calls, (std::vector<call>{{'s', 0x1000, 0x1000, EFI_MEMORY_RO}, {'c', 0x1000, 0x1000, EFI_MEMORY_XP}}));
    attr.calls.clear();
    EXPECT_EQ(efi_make_range_executable(0x1ff0, 0x20), EFI_SUCCESS);
    EXPECT_EQ(attr.calls[0], (call{'s', 0x1000, 0x2000, EFI_MEMORY_RO}));
}

TEST_F(Paging, MemoryAttributeFailures) {
    memory_attribute_fake attr;
    efi_memory_attribute = &attr.proto;
    // A failed set warns and stops before the clear, returning its status; a failed clear returns
    // its own.
    attr.set_status = EFI_ACCESS_DENIED;
    EXPECT_EQ(efi_make_range_executable(0x1000, 0x1000), EFI_ACCESS_DENIED);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");
    EXPECT_EQ(attr.calls.size(), 1u);
    fw.clear_console();
    attr.set_status = EFI_SUCCESS;
    attr.clear_status = EFI_UNSUPPORTED;
    EXPECT_EQ(efi_make_range_executable(0x1000, 0x1000), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

TEST_F(Paging, NeitherProtocolNorDxe) {
    EXPECT_EQ(efi_make_range_executable(0x1000, 0x1000), EFI_SUCCESS);
    EXPECT_TRUE(fw.calls.empty());
}

TEST_F(Paging, DxeServicesUnprotectSystemMemoryOnly) {
    dxe_fake dxe;
    dxe.add(0x0, 0x3000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP | EFI_MEMORY_WB);
    dxe.add(0x3000, 0x1000, 3, EFI_MEMORY_XP);  // MMIO: left alone
    dxe.add(0x4000, 0x10000, EfiGcdMemoryTypeMoreReliable, EFI_MEMORY_RO);
    dxe.add(0x14000, 0x1000, EfiGcdMemoryTypeSystemMemory, 0);
    efi_dxe_services = &dxe.table;
    // The range 0x2800 to 0x4800 widens to 0x2000 to 0x5000 and is walked descriptor by
    // descriptor, each set clipped to the overlap. The type-3 descriptor gets no call, and both
    // sets pass EFI_MEMORY_WB.
    EXPECT_EQ(efi_make_range_executable(0x2800, 0x2000), EFI_SUCCESS);
    using set = std::tuple<uint64_t, uint64_t, uint64_t>;
    EXPECT_EQ(dxe.sets, (std::vector<set>{{0x2000, 0x1000, EFI_MEMORY_WB}, {0x4000, 0x1000, EFI_MEMORY_WB}}));
    EXPECT_TRUE(fw.console.empty());
}

TEST_F(Paging, DxeFailuresEndTheWalk) {
    dxe_fake dxe;
    dxe.add(0x0, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP);
    dxe.add(0x1000, 0x1000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP);
    efi_dxe_services = &dxe.table;
    dxe.set_status = EFI_ACCESS_DENIED;
    // A failed set warns with the range and the status and ends the walk after one call, yet the
    // function still returns success.
    EXPECT_EQ(efi_make_range_executable(0x0, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(dxe.sets.size(), 1u);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Unable to unprotect memory range [00000000,00001000]: 800000000000000f\r\n");
    // A hole in the descriptors ends the walk silently.
    fw.clear_console();
    dxe.set_status = EFI_SUCCESS;
    dxe.sets.clear();
    // Descriptors stop at 0x2000, so the lookup there fails and ends the walk after one set,
    // without a warning.
    EXPECT_EQ(efi_make_range_executable(0x1000, 0x3000), EFI_SUCCESS);
    EXPECT_EQ(dxe.sets.size(), 1u);
    EXPECT_TRUE(fw.console.empty());
}

TEST_F(Paging, DxeDescriptorThatDoesNotAdvanceEndsTheWalk) {
    dxe_fake dxe;
    dxe.add(0x1000, 0, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP);
    efi_dxe_services = &dxe.table;
    struct zero_length {
        static EFIAPI efi_status get(efi_physical_address, efi_gcd_memory_space_descriptor* d) {
            *d = dxe_fake::current->descs[0];
            return EFI_SUCCESS;
        }
    };
    // The replacement always returns a zero-length descriptor; the walk must stop instead of
    // asking about the same address forever.
    dxe.table.GetMemorySpaceDescriptor = zero_length::get;
    EXPECT_EQ(efi_make_range_executable(0x1000, 0x1000), EFI_SUCCESS);
}

TEST_F(Paging, ImageRegionProtection) {
    memory_attribute_fake attr;
    // The protocol is found through the firmware's handles, not the global. The whole image's
    // attributes are read and the first 0x5000 bytes are set read-only. XP is then cleared there
    // if the image has it, otherwise set on the remaining 0x8000 - 0x5000 = 0x3000 bytes from
    // 0x15000.
    fw.add_protocol(fw.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &attr.proto);
    using call = memory_attribute_fake::call;
    attr.current = EFI_MEMORY_XP;
    efi_protect_image_region(0x10000, 0x8000, 0x5000);
    EXPECT_EQ(attr.calls, (std::vector<call>{{'g', 0x10000, 0x8000, 0},
                                             {'s', 0x10000, 0x5000, EFI_MEMORY_RO},
                                             {'c', 0x10000, 0x5000, EFI_MEMORY_XP}}));
    attr.calls.clear();
    attr.current = 0;
    efi_protect_image_region(0x10000, 0x8000, 0x5000);
    EXPECT_EQ(attr.calls, (std::vector<call>{{'g', 0x10000, 0x8000, 0},
                                             {'s', 0x10000, 0x5000, EFI_MEMORY_RO},
                                             {'s', 0x15000, 0x3000, EFI_MEMORY_XP}}));
    EXPECT_TRUE(fw.console.empty());
    // Set failures only warn, one per step. A failed get prints only its warning, so no set is
    // attempted after it.
    attr.set_status = EFI_ACCESS_DENIED;
    efi_protect_image_region(0x10000, 0x8000, 0x5000);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Failed to remap code region read-only\r\n"
              "EFI stub: WARNING: Failed to remap data region non-executable\r\n");
    fw.clear_console();
    attr.get_status = EFI_DEVICE_ERROR;
    efi_protect_image_region(0x10000, 0x8000, 0x5000);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x8000000000000007\r\n");
}

}  // namespace
