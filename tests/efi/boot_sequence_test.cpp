/*
 * Drives efi_firmware_entry_point end to end over a fake firmware and a fake machine, with a small
 * compressed kernel as the payload, and checks how the boot ends. The fake turns the kernel's
 * entry, a firmware Exit and a halt into exceptions, which boot() catches into an outcome. SetUp
 * resets the front end's globals, the machine and the heap window, builds the memory map and
 * protocols, and installs the payload and empty load options. Tests then add protocols, tables,
 * failures or options before calling boot(). Afterwards they read the loader info page, the
 * allocations and configuration tables the fake recorded, and the console text.
 */
#include "efi/boot_sequence.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "efi/cc_calls.h"
#include "efi/cmdline.h"
#include "efi/console.h"
#include "efi/display.h"
#include "efi/fake_firmware.h"
#include "efi/fake_fs.h"
#include "efi/fake_pci.h"
#include "efi/option_state.h"
#include "efi/initrd.h"
#include "efi/memmap.h"
#include "efi/options.h"
#include "efi/paging.h"
#include "efi/unaccepted_table.h"
#include "extract/kernel_fixture.h"
#include "extract/payload_words.h"
#include "fakes/fake_machine.h"
#include "placement/entropy.h"
#include "runtime/boot_page.h"
#include "runtime/heap.h"
#include "tools/linked_kernel.h"
#include "tools/payload_pack.h"

using namespace varnu;

namespace {

constexpr uint64_t MiB = 1ull << 20;

// The front end keeps its state in globals, so each test starts and ends with them cleared. A
// located protocol or active_loader_page left over from one boot would otherwise carry into the
// next.
void reset_front_end() {
    fixture::reset_efi_options();
    efi_exit_attempted = 0;
    efi_trampoline_pages = 0;
    efi_memory_attribute = nullptr;
    efi_dxe_services = nullptr;
    efi_loaded_image = nullptr;
    efi_kaslr_blocker = nullptr;
    unaccepted_memory_table_addr = nullptr;
    active_loader_page = nullptr;
    efi_cmdline_reset_warnings_for_test();
}

// RNG protocol that fills every request with one byte value.
struct rng_fake {
    efi_rng_protocol proto{};
    uint8_t byte = 0x5a;
    int calls = 0;  // with the default algorithm: the placement's draw
    static EFIAPI efi_status get(efi_rng_protocol* self, const efi_guid* algorithm, uint64_t n, uint8_t* out) {
        // proto is the first member, so the protocol pointer the image passes back is also the
        // address of the whole fake.
        auto* r = reinterpret_cast<rng_fake*>(self);
        if (!algorithm) r->calls++;
        std::memset(out, r->byte, n);
        return EFI_SUCCESS;
    }
    rng_fake() { proto.GetRNG = get; }
};

// Answers the placement's draw so that the seed comes out as the test wants
// once the image has mixed its own entropy in: the mixer's value is taken
// here from the same page and the same time-stamp reading the image's call
// will see. Other draws (the seed table's) are refused.
struct steering_rng {
    efi_rng_protocol proto{};
    uint64_t wanted = 0;
    bool steered = false;
    static EFIAPI efi_status get(efi_rng_protocol* self, const efi_guid* algorithm, uint64_t n, uint8_t* out) {
        auto* r = reinterpret_cast<steering_rng*>(self);
        // Only an 8-byte draw with the default algorithm is steered; any other request fails as
        // unsupported.
        if (algorithm || n != 8) return EFI_UNSUPPORTED;
        // XORing the wanted seed with the same mix the image will compute means the image's own
        // mixing turns this value back into wanted.
        uint64_t v = r->wanted ^ mixed_random_u64("EFI");
        std::memcpy(out, &v, 8);
        r->steered = true;
        return EFI_SUCCESS;
    }
    steering_rng() { proto.GetRNG = get; }
};

// Memory acceptance protocol whose AcceptAll counts its calls and returns the status the test
// chose.
struct accept_fake {
    efi_memory_accept_interface proto{};
    efi_status answer = EFI_SUCCESS;
    int calls = 0;
    static EFIAPI efi_status accept(efi_memory_accept_interface* self) {
        auto* a = reinterpret_cast<accept_fake*>(self);
        a->calls++;
        return a->answer;
    }
    accept_fake() { proto.AcceptAll = accept; }
};

// The whole front end over a fake firmware: 16 MiB of low memory (kept
// away from the heap's simulated window) and 240 MiB from 16 MiB up, a
// loaded image whose load options the test sets, and a small kernel whose
// entry lies 0x80 bytes into it.
class BootSequence : public ::testing::Test {
protected:
    fake::firmware fw;
    efi_loaded_image_protocol loaded{};
    std::vector<uint8_t> options;
    std::vector<uint8_t> payload;
    uint64_t payload_entry_offset = 0x80;
    fake::pci_device host_bridge{0x8086, 0x29c0, 0x0600, 0};

    // Globals and the machine are reset before anything else. The firmware is installed only after
    // its memory and protocols are added. The payload and options come last, and set_options
    // writes into the loaded image protocol registered here.
    void SetUp() override {
        reset_front_end();
        fake::the_machine().reset();
        // Leaf 0 reports 1 as the highest basic leaf, and leaf 1 sets EDX bit 4, the time-stamp
        // counter flag.
        fake::the_machine().set_cpuid(0, {1, 0, 0, 0});
        fake::the_machine().set_cpuid(1, {0, 0, 0, 1u << 4});
        // The bump heap's buffer is seen at physical 0x200000, and its cursors are zeroed so the
        // heap starts empty.
        fake::map_phys(0x200000, bump_heap_area, heap_area_size);
        bump_heap_start = bump_heap_end = heap_cursor = 0;
        heap_live_count = 0;
        // Low memory typed as boot-services data, which the random slot walk skips.
        fw.add_memory(0x400000, 12 * MiB, EfiBootServicesData);
        // The conventional range from 16 MiB to 256 MiB.
        fw.add_memory(0x1000000, 240 * MiB);
        fw.add_memory(0xfee00000, 0x1000, EfiMemoryMappedIO);
        fw.add_protocol(fw.image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
        fw.add_protocol(fw.new_handle(), EFI_PCI_IO_PROTOCOL_GUID, &host_bridge.proto);
        fw.install();
        set_payload(false);
        set_options(u"");
    }
    void TearDown() override {
        fake::unmap_phys(0x200000);
        reset_front_end();
    }
    // A field of the kernel, 0x40 bytes in, that holds its own link address
    // and is relocated: after the expansion it holds the virtual address.
    static constexpr uint64_t relocated_field = 0x40;
    // Builds a kernel whose entry is payload_entry_offset past its 16 MiB base, with one 64-bit
    // relocation at relocated_field. The kernel is compressed and the image's payload words are
    // pointed at it. broken asks for a stream that fails to decompress.
    void set_payload(bool broken) {
        fixture::kernel_image k;
        k.entry = 0x1000000 + payload_entry_offset;
        k.segments = {{1, 0x1000, 0x1000000, 0x100, 0x200000}};
        // The field starts as its own link virtual address, so after relocation the field minus
        // 0x40 is the virtual base that was chosen.
        k.put<uint64_t>(0x1000 + relocated_field, kernel_link_virt + relocated_field);
        k.relocs64 = {(uint32_t)(kernel_link_virt + relocated_field)};
        auto data = k.data();
        payload = fixture::raw_zstd_payload(data, broken);
        set_compressed_image_for_test(payload.data());
        compressed_len_word = (uint32_t)payload.size();
        expanded_size_word = (uint32_t)data.size();
        kernel_min_span = 0x300000;  // the allocation: 4 MiB
        reloc_limit_word = 0x100000;
    }
    void set_options(const std::u16string& text) {
        // The buffer holds the UTF-16 text, its NUL terminator and 8 spare zero bytes.
        // LoadOptionsSize counts only the text and the terminator, and empty text means no load
        // options at all.
        options.assign(text.size() * 2 + 2 + 8, 0);
        std::memcpy(options.data(), text.data(), text.size() * 2);
        loaded.LoadOptions = text.empty() ? nullptr : options.data();
        loaded.LoadOptionsSize = text.empty() ? 0 : (uint32_t)(text.size() * 2 + 2);
    }

    struct outcome {
        bool entered = false;
        fake::kernel_entered kernel{};
        bool exited = false;
        efi_status status = 0;
        bool halted = false;
    };
    // At most one of entered, exited and halted is set, by the exception the fake throws. If the
    // entry point returns without throwing, all stay false and the tests' assertions fail.
    outcome boot() {
        outcome o;
        try {
            efi_firmware_entry_point(fw.image_handle, &fw.st);
        } catch (const fake::kernel_entered& k) {
            o.entered = true;
            o.kernel = k;
        } catch (const fake::efi_exited& e) {
            o.exited = true;
            o.status = e.status;
        } catch (const fake::halted&) {
            o.halted = true;
        }
        return o;
    }
    // The boot page is a physical address handed to the kernel; page_host turns it into host
    // memory of the fake.
    loader_info_page* page(const outcome& o) { return reinterpret_cast<loader_info_page*>(fw.page_host(o.kernel.boot_page)); }
    // The kernel's allocation: the one EfiLoaderCode range.
    uint64_t kernel_pages() {
        // Yields 0 when no EfiLoaderCode allocation is live, which is how tests see that the
        // kernel's pages were released or never taken.
        for (auto& [a, alloc] : fw.allocations)
            if (alloc.type == EfiLoaderCode) return a;
        return 0;
    }
};

TEST_F(BootSequence, BadSignatureExitsAtOnce) {
    // Flipping one bit of the system table's signature makes the entry give up before any other
    // firmware call and without printing.
    fw.st.Hdr.Signature ^= 1;
    auto o = boot();
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.calls, std::vector<std::string>{"Exit"});
    EXPECT_TRUE(fw.console.empty());
}

TEST_F(BootSequence, NoLoadedImage) {
    // The first HandleProtocol call fails; its status becomes the exit status, with one error
    // line.
    fw.fail("HandleProtocol", 1, EFI_UNSUPPORTED);
    auto o = boot();
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n");
}

TEST_F(BootSequence, EarlyFailuresAreSilent) {
    // A failure of the first page allocation exits with that status before any console output.
    fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    auto o = boot();
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(fw.console.empty());
}

TEST_F(BootSequence, NoCommandLineReleasesThePage) {
    // The first pool allocation fails, and the single page allocated before it must be freed,
    // leaving no allocation behind.
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    auto o = boot();
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(fw.allocations.empty());
    ASSERT_EQ(fw.freed_pages.size(), 1u);
    EXPECT_EQ(fw.freed_pages[0].second, 1u);
    EXPECT_TRUE(fw.console.empty());
}

TEST_F(BootSequence, UnsupportedSnpFeatures) {
    // An SEV-SNP guest (status 0x17) whose bit 4 is a feature the image
    // cannot handle.
    auto& m = fake::the_machine();
    m.set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
    m.set_cpuid(0x8000001f, {1u << 1, 51, 0, 0});
    // Status 0x17 has bit 4 set, and that bit alone is reported, as 0x10.
    m.msrs[0xc0010131] = 0x17;
    auto o = boot();
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x10\r\n");
}

TEST_F(BootSequence, NokaslrBootsAtTheFirstSlot) {
    rng_fake rng;
    fw.add_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, &rng.proto);
    // With nokaslr there is no draw from the protocol or from RDRAND. The kernel's 0x400 pages, 4
    // MiB for a 3 MiB span, sit at the first slot, 16 MiB.
    set_options(u"console=ttyS0 nokaslr");
    auto o = boot();
    ASSERT_TRUE(o.entered) << fw.console_text();
    EXPECT_EQ(kernel_pages(), 0x1000000u);
    EXPECT_EQ(o.kernel.entry, 0x1000000u + payload_entry_offset);
    EXPECT_EQ(fw.allocations[0x1000000].pages, 0x400u);
    EXPECT_EQ(rng.calls, 0);
    EXPECT_EQ(fake::the_machine().rdrand_calls, 0);
    // The loader page fields are filled by the front end itself; the header magic stays 0.
    loader_info_page* p = page(o);
    EXPECT_EQ(p->hdr.root_readonly, 1);
    EXPECT_EQ(p->hdr.video_mode_request, 0xffff);
    EXPECT_EQ(p->hdr.loader_id, 0x21);
    EXPECT_EQ(p->hdr.initrd_ceiling, 0x7fffffffu);
    EXPECT_EQ(p->hdr.image_state_bits & STATE_KASLR_DONE, 0);
    EXPECT_EQ(p->hdr.image_state_bits_ext & STATE_EXT_MEM_ENCRYPT, 0);
    EXPECT_EQ(p->hdr.header_magic, 0u);  // nothing comes from the image's own header
    // The command line's address is split into a high and a low word. Joined, they point to a
    // NUL-terminated 8-bit copy of the load options.
    const char* line = reinterpret_cast<const char*>((uint64_t)p->cmdline_addr_hi << 32 | p->hdr.cmdline_addr_lo);
    EXPECT_STREQ(line, "console=ttyS0 nokaslr");
    EXPECT_EQ(p->hdr.initrd_base_lo | p->initrd_base_hi | p->hdr.initrd_len_lo | p->initrd_len_hi, 0u);
    EXPECT_EQ(p->uefi_sb_state, 2);  // no "SecureBoot" variable
    EXPECT_EQ(std::memcmp(&p->efi_handoff.firmware_tag, "EL64", 4), 0);
    EXPECT_GT(p->e820_count, 0);
    // After entry this page is the active one, boot services have been ended, and the fake saw no
    // protocol violations.
    EXPECT_EQ(active_loader_page, p);
    EXPECT_TRUE(fw.boot_services_ended);
    EXPECT_EQ(fw.violations, 0);
    EXPECT_TRUE(fw.console.empty()) << fw.console_text();
    // The kernel's bytes are in place.
    EXPECT_EQ(fw.page_host(0x1000000)[0x80], 0);
}

// With an RNG protocol and no nokaslr, the placement makes exactly one default-algorithm draw and
// sets STATE_KASLR_DONE. The kernel lands on a 2 MiB boundary at or above 16 MiB, and the entry
// moves with it.
TEST_F(BootSequence, RandomisedPlacement) {
    rng_fake rng;
    fw.add_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, &rng.proto);
    auto o = boot();
    ASSERT_TRUE(o.entered) << fw.console_text();
    EXPECT_EQ(rng.calls, 1);
    loader_info_page* p = page(o);
    EXPECT_EQ(p->hdr.image_state_bits & STATE_KASLR_DONE, STATE_KASLR_DONE);
    uint64_t k = kernel_pages();
    EXPECT_EQ(k % (2 * MiB), 0u);
    EXPECT_GE(k, 0x1000000u);
    EXPECT_EQ(o.kernel.entry, k + payload_entry_offset);
}

// The virtual base is drawn from a window that leaves room for the kernel's
// span (kernel_min_span, 3 MiB here), not for its allocation (4 MiB): at the
// top of the draw the two differ by a whole 2 MiB step.
struct virt_base_case {
    uint64_t seed;
    uint64_t virt_base;
};

void PrintTo(const virt_base_case& c, std::ostream* os) {
    *os << std::hex << "seed 0x" << c.seed << ", virtual base 0x" << c.virt_base;
}

class VirtualBase : public BootSequence, public ::testing::WithParamInterface<virt_base_case> {};

TEST_P(VirtualBase, WindowLeavesRoomForTheKernelSpan) {
    const virt_base_case& c = GetParam();
    steering_rng rng;
    rng.wanted = c.seed;
    fw.add_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, &rng.proto);
    // Two equal time-stamp readings, one for the steering call's mix and one for the image's, so
    // both mixes agree.
    fake::the_machine().tsc_values = {0x1234, 0x1234};
    auto o = boot();
    ASSERT_TRUE(o.entered) << fw.console_text();
    ASSERT_TRUE(rng.steered);
    uint64_t k = kernel_pages();
    uint64_t field;
    // The relocated field held kernel_link_virt + 0x40 and was moved by the virtual base's offset
    // from 16 MiB, so reading it recovers the base.
    std::memcpy(&field, fw.page_host(k + relocated_field), 8);
    EXPECT_EQ(field - relocated_field, kernel_link_virt + (c.virt_base - 0x1000000));
    if (!(uint32_t)c.seed) {
        EXPECT_EQ(k, 0x1000000u);  // a physical value of 0: the first slot
    }
}

// The high 32 bits of the seed choose the virtual base and the low 32 bits the physical slot. All
// ones in the high half reaches the top of the window, 0x3fc00000; the top bit alone gives
// 0x20600000; a zero high half keeps the base at 16 MiB.
INSTANTIATE_TEST_SUITE_P(
    Seeds, VirtualBase,
    ::testing::Values(virt_base_case{0xffffffff00000000ull, 0x3fc00000},  // with 4 MiB: 0x3fa00000
                      virt_base_case{0x8000000000000000ull, 0x20600000},
                      virt_base_case{0x00000000ffffffffull, 0x1000000}));  // only the physical half random

// A kernel span that the mapping area cannot hold leaves no window to draw
// the virtual base from: the boot stops before the placement, with or
// without randomisation, rather than wrap round to an arbitrary base. A span
// of the whole window passes (and here finds no room).
struct span_case {
    uint64_t span;
    const char16_t* options;
    efi_status status;
    const char* console;
};

void PrintTo(const span_case& c, std::ostream* os) { *os << std::hex << "span 0x" << c.span; }

class KernelSpan : public BootSequence, public ::testing::WithParamInterface<span_case> {};

TEST_P(KernelSpan, BeyondTheMappingAreaStopsTheBoot) {
    const span_case& c = GetParam();
    rng_fake rng;
    fw.add_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, &rng.proto);
    set_options(c.options);
    kernel_min_span = c.span;
    auto o = boot();
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(fw.console_text(), c.console);
    EXPECT_EQ(kernel_pages(), 0u);
    // Only the load-error rows stop before the placement's draw. The last row draws once and then
    // finds no range for its allocation.
    EXPECT_EQ(rng.calls, c.status == EFI_LOAD_ERROR ? 0 : 1);
}

// 0x46200010 fails with randomisation on, and 0x3f000001 fails with nokaslr, so the check holds
// either way. 0x3f000000, the whole window, passes the check and fails later for lack of memory.
INSTANTIATE_TEST_SUITE_P(
    Spans, KernelSpan,
    ::testing::Values(span_case{0x46200010, u"", EFI_LOAD_ERROR,
                                "EFI stub: ERROR: Kernel span 0x46200010 does not fit the kernel mapping area\r\n"
                                "EFI stub: ERROR: efi_stub_entry() failed!\r\n"},
                      span_case{0x3f000001, u"nokaslr", EFI_LOAD_ERROR,
                                "EFI stub: ERROR: Kernel span 0x3f000001 does not fit the kernel mapping area\r\n"
                                "EFI stub: ERROR: efi_stub_entry() failed!\r\n"},
                      span_case{0x3f000000, u"", EFI_OUT_OF_RESOURCES,
                                "EFI stub: ERROR: Failed to decompress kernel\r\n"
                                "EFI stub: ERROR: efi_stub_entry() failed!\r\n"}));

TEST_F(BootSequence, KaslrBlockerKeepsOnlyTheVirtualRandomisation) {
    efi_log_level = 10;
    // Both memmap= and mem= are present, and mem= is the one reported, as the blocker table's
    // order decides (see KaslrBlocker).
    set_options(u"memmap=4G$1G efi=debug mem=1G");
    auto o = boot();
    ASSERT_TRUE(o.entered) << fw.console_text();
    // Physical placement falls back to the first slot, while STATE_KASLR_DONE stays set for the
    // virtual randomisation.
    EXPECT_EQ(kernel_pages(), 0x1000000u);
    EXPECT_EQ(page(o)->hdr.image_state_bits & STATE_KASLR_DONE, STATE_KASLR_DONE);
    EXPECT_NE(fw.console_text().find("EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n"),
              std::string::npos)
        << fw.console_text();
}

TEST_F(BootSequence, OldAmiFirmware) {
    // Vendor and revision are changed before a second install, so the system table the image sees
    // carries them; 0x20000 counts as v2.0 or older.
    fw.vendor = u"American Megatrends";
    fw.st.Hdr.Revision = 0x20000;
    fw.install();
    set_options(u"efi=debug mem=1G");
    auto o = boot();
    ASSERT_TRUE(o.entered) << fw.console_text();
    EXPECT_EQ(kernel_pages(), 0x1000000u);
    std::string text = fw.console_text();
    EXPECT_NE(text.find("EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n"),
              std::string::npos);
    // Only the firmware reason is printed; the mem= on the line is not reported as well.
    EXPECT_EQ(text.find("detected on the kernel command line"), std::string::npos);
}

TEST_F(BootSequence, NewerAmiFirmwareIsNotSpecial) {
    fw.vendor = u"American Megatrends";
    // One revision step above 0x20000 already takes the normal path, and nothing about AMI is
    // printed.
    fw.st.Hdr.Revision = 0x20001;
    fw.install();
    set_options(u"efi=debug");
    auto o = boot();
    ASSERT_TRUE(o.entered);
    EXPECT_EQ(fw.console_text().find("AMI"), std::string::npos);
}

// Each row boots on a firmware of its own.
struct MemoryEncryptionRequest : BootSequence, ::testing::WithParamInterface<std::pair<std::u16string, bool>> {};

TEST_P(MemoryEncryptionRequest, SetsThePageBit) {
    set_options(GetParam().first);
    auto o = boot();
    ASSERT_TRUE(o.entered);
    // STATE_EXT_MEM_ENCRYPT is set only for mem_encrypt=on; off and absence both leave it clear.
    EXPECT_EQ((page(o)->hdr.image_state_bits_ext & STATE_EXT_MEM_ENCRYPT) != 0, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(BootSequence, MemoryEncryptionRequest,
                         ::testing::Values(std::pair<std::u16string, bool>{u"mem_encrypt=on", true},
                                           std::pair<std::u16string, bool>{u"mem_encrypt=off", false},
                                           std::pair<std::u16string, bool>{u"nokaslr", false}));

TEST(KaslrBlocker, FirstOccurrenceAtAWordStart) {
    // A blocker counts only at the start of the line or after a space or tab. Only the first match
    // of each name is checked, and the table's order decides between names. The result is the
    // table's own string, since STREQ compares it with the bare name.
    struct row {
        const char* line;
        const char* found;
    };
    const row rows[] = {
        {"mem=1G", "mem="},
        {"quiet memmap=1G$4G", "memmap="},
        {"quiet\tmem=1G", "mem="},
        {"xmem=1G", nullptr},
        {"xmem=1G mem=1G", nullptr},  // only the first occurrence counts
        {"memmap=1G mem=2G", "mem="},  // table order, not line order
        {"hugepages=4", "hugepages="},
        {"nohugepages=4", nullptr},
        {"mem", nullptr},
        {"", nullptr},
    };
    for (const auto& r : rows) {
        const char* got = efi_find_kaslr_blocker(r.line);
        if (!r.found)
            EXPECT_EQ(got, nullptr) << r.line;
        else
            EXPECT_STREQ(got, r.found) << r.line;
    }
}

TEST_F(BootSequence, OptionParsingFailure) {
    fw.fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES);  // the options' working copy
    auto o = boot();
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Failed to parse options\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n");
}

TEST_F(BootSequence, NoRoomForTheKernel) {
    // Replacing the whole map with two 2 MiB ranges leaves nowhere for the 4 MiB allocation.
    fw.map.clear();
    fw.add_memory(0x1000000, 2 * MiB);
    fw.add_memory(0x10000000, 2 * MiB);
    auto o = boot();
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Failed to decompress kernel\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n");
}

TEST_F(BootSequence, DecompressionFailureReleasesTheKernelPages) {
    set_payload(true);
    // nokaslr puts the allocation at 16 MiB, so the freed range can be checked exactly: 0x400
    // pages there.
    set_options(u"nokaslr");
    auto o = boot();
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, EFI_LOAD_ERROR);
    EXPECT_EQ(kernel_pages(), 0u);
    EXPECT_EQ(fw.freed_pages.back(), std::make_pair(uint64_t(0x1000000), uint64_t(0x400)));
    std::string text = fw.console_text();
    // rfind from position 0 checks that the text starts with the warning; both error lines must
    // follow it.
    EXPECT_EQ(text.rfind("EFI stub: WARNING: Decompression failed: ", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nEFI stub: ERROR: Failed to decompress kernel\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n"),
              std::string::npos);
}

TEST_F(BootSequence, QuietSuppressesTheFailureMessages) {
    set_payload(true);
    // quiet silences the warning and both error lines of a decompression failure.
    set_options(u"quiet");
    auto o = boot();
    ASSERT_TRUE(o.exited);
    EXPECT_TRUE(fw.console.empty()) << fw.console_text();
}

TEST_F(BootSequence, ExitBootFailure) {
    // Installing a configuration table fails during exit_boot, so boot services stay alive and
    // Exit returns the status.
    fw.fail("InstallConfigurationTable", 0, EFI_OUT_OF_RESOURCES);
    auto o = boot();
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: exit_boot() failed!\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n");
    EXPECT_FALSE(fw.boot_services_ended);
}

TEST_F(BootSequence, FailureAfterTheExitStopsWithoutFirmware) {
    // Once ExitBootServices has been attempted, a failure cannot go back to firmware: the image
    // halts without calling Exit or printing.
    fw.fail("ExitBootServices", 0, EFI_INVALID_PARAMETER);
    auto o = boot();
    EXPECT_TRUE(o.halted);
    EXPECT_EQ(fw.count("Exit"), 0);
    EXPECT_TRUE(fw.console.empty()) << fw.console_text();
}

TEST_F(BootSequence, MemoryAcceptanceProtocol) {
    accept_fake accept;
    // The acceptance failure is reported after one AcceptAll call, but the boot still enters the
    // kernel.
    accept.answer = EFI_DEVICE_ERROR;
    fw.add_protocol(fw.new_handle(), efi_memory_accept_protocol, &accept.proto);
    auto o = boot();
    ASSERT_TRUE(o.entered);
    EXPECT_EQ(accept.calls, 1);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Memory acceptance protocol failed\r\n");
}

TEST_F(BootSequence, InvalidDxeServicesTableIsIgnored) {
    efi_dxe_services_table dxe{};
    // A DXE services table with a wrong signature is dropped with a warning: the global stays null
    // and the boot goes on.
    dxe.Hdr.Signature = 0x1234;
    fw.add_table(DXE_SERVICES_TABLE_GUID, &dxe);
    auto o = boot();
    ASSERT_TRUE(o.entered);
    EXPECT_EQ(efi_dxe_services, nullptr);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n");
}

TEST_F(BootSequence, PublishedTables) {
    auto o = boot();
    ASSERT_TRUE(o.entered);
    // The final memory map is a configuration table the hand-over block points into.
    auto* map = static_cast<uint8_t*>(fw.table(VARNU_EFI_MEMMAP_TABLE_GUID));
    ASSERT_NE(map, nullptr);
    const efi_handoff_block& h = page(o)->efi_handoff;
    // The hand-over block's split address points 40 bytes past the start of the published map
    // table.
    EXPECT_EQ((uint64_t)h.fw_map_high << 32 | h.fw_map_low, reinterpret_cast<uintptr_t>(map + 40));
    // No initrd, no RNG, no TPM: none of their tables.
    EXPECT_EQ(fw.table(VARNU_EFI_INITRD_MEDIA_GUID), nullptr);
    EXPECT_EQ(fw.table(VARNU_EFI_SEED_TABLE_GUID), nullptr);
    EXPECT_EQ(page(o)->uefi_sb_state, 2);
    EXPECT_EQ(fw.table(VARNU_EFI_EVENT_LOG_TABLE_GUID), nullptr);
}

TEST_F(BootSequence, InitrdFieldsOfThePage) {
    fake::load_file2 provider;
    // A LoadFile2 provider holding 0x12345 bytes of 0x77.
    provider.data.assign(0x12345, 0x77);
    efi_handle h = fw.new_handle();
    fw.add_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &provider.proto);
    // Answers only for the LoadFile2 GUID. Like LocateDevicePath on a matched prefix, it moves the
    // remaining device path on, here by 20 bytes, and returns the provider's handle.
    fw.locate_device_path = [h](const efi_guid* g, efi_device_path** path, efi_handle* out) -> efi_status {
        if (std::memcmp(g, &EFI_LOAD_FILE2_PROTOCOL_GUID, 16)) return EFI_NOT_FOUND;
        *path = reinterpret_cast<efi_device_path*>(reinterpret_cast<uint8_t*>(*path) + 20);
        *out = h;
        return EFI_SUCCESS;
    };
    auto o = boot();
    ASSERT_TRUE(o.entered) << fw.console_text();
    auto* location = static_cast<efi_initrd_location*>(fw.table(VARNU_EFI_INITRD_MEDIA_GUID));
    ASSERT_NE(location, nullptr);
    loader_info_page* p = page(o);
    // The page's split base and length must match the published location and the file's size, and
    // the last byte must come from the file.
    EXPECT_EQ((uint64_t)p->initrd_base_hi << 32 | p->hdr.initrd_base_lo, location->base);
    EXPECT_EQ((uint64_t)p->initrd_len_hi << 32 | p->hdr.initrd_len_lo, 0x12345u);
    EXPECT_EQ(fw.page_host(location->base)[0x12344], 0x77);
}

TEST_F(BootSequence, InitrdFailureStopsTheBoot) {
    // An empty file system on the image's own device, so initrd=missing cannot be opened and
    // EFI_NOT_FOUND stops the boot.
    fake::volume own;
    efi_handle device = fw.new_handle();
    fw.add_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &own.proto);
    loaded.DeviceHandle = device;
    set_options(u"initrd=missing");
    auto o = boot();
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, EFI_NOT_FOUND);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Failed to open file: missing\r\n"
              "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n"
              "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
}

// Memory attributes per 4 KiB page, kept as firmware with the Memory
// Attribute protocol keeps them: every page of the kernel's allocation starts
// non-executable, and a request of 0 bytes or off page boundaries is refused
// with EFI_INVALID_PARAMETER.
struct page_attributes {
    efi_memory_attribute_protocol proto{};
    std::map<uint64_t, uint64_t> changed;  // page -> its attributes, once changed
    int refused = 0;
    static constexpr uint64_t initial = EFI_MEMORY_XP;
    static constexpr uint64_t known = 0x2000 | EFI_MEMORY_XP | EFI_MEMORY_RO;  // RP, XP, RO

    // Pages never changed report initial, so the whole allocation starts non-executable.
    uint64_t at(uint64_t page) const {
        auto it = changed.find(page);
        return it == changed.end() ? initial : it->second;
    }
    static page_attributes* of(efi_memory_attribute_protocol* p) { return reinterpret_cast<page_attributes*>(p); }
    static efi_status change(efi_memory_attribute_protocol* self, uint64_t base, uint64_t length, uint64_t attributes,
                             bool set) {
        page_attributes* a = of(self);
        // Each refusal is counted: zero length, an unaligned base or length, no attributes, or
        // bits outside known.
        if (!length || ((base | length) & 0xfff) || !attributes || (attributes & ~known)) {
            a->refused++;
            return EFI_INVALID_PARAMETER;
        }
        // Every 4 KiB page in the range gets the set or clear applied to its own current
        // attributes.
        for (uint64_t page = base; page < base + length; page += 0x1000)
            a->changed[page] = set ? a->at(page) | attributes : a->at(page) & ~attributes;
        return EFI_SUCCESS;
    }
    static EFIAPI efi_status get(efi_memory_attribute_protocol* self, uint64_t base, uint64_t length, uint64_t* out) {
        // Reports the first page's attributes only, whatever the length.
        if (!length || ((base | length) & 0xfff)) return EFI_INVALID_PARAMETER;
        *out = of(self)->at(base);
        return EFI_SUCCESS;
    }
    static EFIAPI efi_status set(efi_memory_attribute_protocol* self, uint64_t base, uint64_t length, uint64_t a) {
        return change(self, base, length, a, true);
    }
    static EFIAPI efi_status clear(efi_memory_attribute_protocol* self, uint64_t base, uint64_t length, uint64_t a) {
        return change(self, base, length, a, false);
    }
    page_attributes() {
        proto.GetMemoryAttributes = get;
        proto.SetMemoryAttributes = set;
        proto.ClearMemoryAttributes = clear;
    }
};

struct linked_case {
    const char* name;
    fixture::linked_layout layout;
};
void PrintTo(const linked_case& c, std::ostream* out) { *out << c.name; }

// Kernels linked while the test runs and packed as the build packs one,
// booted on firmware with the Memory Attribute protocol: the kernel's code
// ends read-only and executable, and no page that holds a writable byte is
// read-only, so the kernel's first writes, still on the firmware's page
// tables, do not fault.
class LinkedKernelBoot : public BootSequence, public ::testing::WithParamInterface<linked_case> {};

TEST_P(LinkedKernelBoot, CodeIsReadOnlyAndExecutableAndDataStaysWritable) {
    // The temporary directory is removed before the link's result is checked, so a failed link
    // leaves nothing behind.
    std::string dir = fixture::make_linked_kernel_dir(::testing::TempDir());
    std::string error;
    std::vector<uint8_t> elf = fixture::link_kernel(dir, GetParam().name, GetParam().layout, &error);
    fixture::remove_linked_kernel_dir(dir);
    ASSERT_FALSE(elf.empty()) << error;
    pack::packed_payload packed = pack::pack_kernel(elf, 1);
    payload = packed.payload;
    set_compressed_image_for_test(payload.data());
    // Every payload word comes from the packer, including the rx head and tail words the linked
    // layouts exercise.
    compressed_len_word = packed.words.compressed_len;
    expanded_size_word = packed.words.expanded_size;
    kernel_min_span = packed.words.kernel_min_span;
    reloc_limit_word = packed.words.reloc_limit;
    kernel_rx_head_bytes = packed.words.rx_head_bytes;
    kernel_rx_tail_offset = packed.words.rx_tail_offset;
    kernel_rx_tail_bytes = packed.words.rx_tail_bytes;
    page_attributes attributes;
    fw.add_protocol(fw.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &attributes.proto);

    auto o = boot();
    ASSERT_TRUE(o.entered) << fw.console_text();
    // Every request the boot makes to the protocol must be accepted.
    EXPECT_EQ(attributes.refused, 0);
    const uint64_t kernel = kernel_pages();
    ASSERT_NE(kernel, 0u);

    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    int code_pages = 0, writable_pages = 0;
    // Walks the ELF section headers. Each allocated, non-empty section is moved from its link
    // address into the allocation by subtracting pack::kernel_link_virt.
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, elf.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        if (!(sh.sh_flags & SHF_ALLOC) || !sh.sh_size) continue;
        const uint64_t start = kernel + (sh.sh_addr - pack::kernel_link_virt);
        // The walk starts at the page holding the section's first byte, so a page shared with the
        // section before it is checked too.
        for (uint64_t page = start & ~0xfffull; page < start + sh.sh_size; page += 0x1000) {
            uint64_t a = attributes.at(page);
            // Writable is tested first, so a writable executable section only has to stay
            // writable; pure code must be read-only and executable.
            if (sh.sh_flags & SHF_WRITE) {
                ++writable_pages;
                EXPECT_EQ(a & EFI_MEMORY_RO, 0u) << std::hex << "writable page 0x" << page - kernel;
            } else if (sh.sh_flags & SHF_EXECINSTR) {
                ++code_pages;
                EXPECT_EQ(a & (EFI_MEMORY_RO | EFI_MEMORY_XP), EFI_MEMORY_RO) << std::hex << "code page 0x"
                                                                              << page - kernel;
            }
        }
    }
    // Both counts must be non-zero, so the loop cannot pass having checked nothing.
    EXPECT_GT(code_pages, 0);
    EXPECT_GT(writable_pages, 0);
}

// Each case's name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LinkedKernelBoot,
    ::testing::Values(linked_case{"CodeAfterData", fixture::code_after_data()},
                      linked_case{"CodeNotAtTheFirstByte", fixture::code_not_at_the_first_byte()},
                      linked_case{"WritableExecutableSegment", fixture::writable_executable_segment()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
