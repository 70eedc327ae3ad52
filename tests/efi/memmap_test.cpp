/*
 * Tests memory-map capture, the exit from boot services and the e820 table built from the
 * firmware's map, all against fake firmware. efi_capture_memmap takes a snapshot with room for 32
 * more descriptors, kept in private pool or published as a configuration table.
 * efi_shutdown_boot_phase stops PCI bus mastering when efi_disable_pci_dma is set, captures the
 * map, runs a callback and calls ExitBootServices, retrying once on a stale key.
 * efi_build_e820_table turns the descriptors named by the page's hand-off block into e820 entries,
 * overflowing into an extension node, and exit_boot drives all of these. The fixture resets the
 * globals these functions read, both before and after each test.
 */
#include "efi/memmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "efi/fake_firmware.h"
#include "efi/fake_pci.h"
#include "efi/options.h"
#include "efi/unaccepted_table.h"
#include "fakes/sim_memory.h"
#include "runtime/phys.h"

using namespace varnu;

namespace {

constexpr uint64_t MiB = 1ull << 20;

class MemmapTest : public ::testing::Test {
protected:
    fake::firmware fw;
    std::unique_ptr<loader_info_page> page = std::make_unique<loader_info_page>();
    void SetUp() override {
        // Four regions, so a capture holds four descriptors, the third of which starts at
        // 0x1000000.
        fw.add_memory(0, 640 * 1024);
        fw.add_memory(0x100000, 15 * MiB, EfiBootServicesData);
        fw.add_memory(0x1000000, 240 * MiB);
        fw.add_memory(0xfee00000, 0x1000, EfiMemoryMappedIO);
        fw.install();
        std::memset(page.get(), 0, sizeof *page);
        // These globals are reset here and again in TearDown, so no test inherits another test's
        // settings.
        efi_disable_pci_dma = 1;
        efi_exit_attempted = 0;
        unaccepted_memory_table_addr = 0;
    }
    void TearDown() override {
        efi_disable_pci_dma = 1;
        efi_exit_attempted = 0;
        unaccepted_memory_table_addr = 0;
    }
    // A map of n descriptors that do not merge: alternating types, with
    // gaps between them.
    void fill_map(int n) {
        fw.map.clear();
        for (int i = 0; i < n; i++)
            fw.add_memory(0x100000000ull + i * 2 * MiB, MiB, i % 2 ? EfiConventionalMemory : EfiACPIReclaimMemory);
    }
};

TEST_F(MemmapTest, CaptureIsPrivateOrPublished) {
    // install 0 keeps the snapshot in EfiLoaderData pool; install 1 puts it in
    // EfiACPIReclaimMemory and publishes it under the memmap table GUID.
    for (uint8_t install : {0, 1}) {
        efi_memmap_snapshot* map = nullptr;
        ASSERT_EQ(efi_capture_memmap(&map, install), EFI_SUCCESS);
        ASSERT_TRUE(fw.pool.count(map));
        EXPECT_EQ(fw.pool[map].type, install ? EfiACPIReclaimMemory : EfiLoaderData);
        EXPECT_EQ(map->desc_size, 40u);
        EXPECT_EQ(map->desc_version, 1u);
        EXPECT_EQ(map->map_size, 4 * 40u);
        // The buffer holds the four descriptors plus room for 32 more, and the pool block adds a
        // 40-byte header in front of it.
        EXPECT_EQ(map->buff_size, 4 * 40u + 32 * 40u);
        EXPECT_EQ(fw.pool[map].size, 40 + map->buff_size);
        EXPECT_EQ(map->map_key, fw.map_key);
        EXPECT_EQ(efi_snapshot_descriptor(map, 2 * 40)->PhysicalStart, 0x1000000u);
        EXPECT_EQ(fw.table(VARNU_EFI_MEMMAP_TABLE_GUID), install ? map : nullptr);
        // Withdrawing and freeing here lets the second pass start with no table and no live pool.
        fw.install_table(&VARNU_EFI_MEMMAP_TABLE_GUID, nullptr);
        fw.free_pool(map);
    }
}

TEST_F(MemmapTest, CaptureFollowsTheFirmwareStride) {
    // With a 48-byte stride the snapshot's sizes follow it: the buffer is 36 × 48 bytes, and
    // descriptor 3 is found at offset 3 × 48.
    fw.descriptor_size = 48;
    efi_memmap_snapshot* map;
    ASSERT_EQ(efi_capture_memmap(&map, 0), EFI_SUCCESS);
    EXPECT_EQ(map->desc_size, 48u);
    EXPECT_EQ(map->buff_size, 36 * 48u);
    EXPECT_EQ(efi_snapshot_descriptor(map, 3 * 48)->Type, EfiMemoryMappedIO);
    fw.free_pool(map);
}

TEST_F(MemmapTest, CaptureFailures) {
    efi_memmap_snapshot* map = nullptr;
    // A sizing call that does not answer "buffer too small".
    fw.fail("GetMemoryMap", 1, EFI_SUCCESS);
    EXPECT_EQ(efi_capture_memmap(&map, 0), EFI_LOAD_ERROR);
    fw.fail("GetMemoryMap", 2, EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_capture_memmap(&map, 0), EFI_LOAD_ERROR);
    // A stride shorter than a descriptor: the map cannot be walked.
    fw.descriptor_size = 24;
    EXPECT_EQ(efi_capture_memmap(&map, 0), EFI_LOAD_ERROR);
    fw.descriptor_size = 40;
    // None of these failures leaves a pool block live.
    EXPECT_EQ(fw.pool_live(), 0u);

    // With install set, a failed allocation or a failed table install is handed back, and neither
    // leaves pool behind.
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_capture_memmap(&map, 1), EFI_OUT_OF_RESOURCES);
    fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_capture_memmap(&map, 1), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.pool_live(), 0u);

    // The reading itself fails: the published table is withdrawn again.
    fw.fail("GetMemoryMap", 0, EFI_DEVICE_ERROR);
    fw.calls.clear();
    EXPECT_EQ(efi_capture_memmap(&map, 1), EFI_LOAD_ERROR);  // the sizing call fails first
    EXPECT_EQ(fw.pool_live(), 0u);
}

TEST_F(MemmapTest, FailedReadingWithdrawsThePublishedTable) {
    // The reading after the sizing call fails once the table is already published, so
    // InstallConfigurationTable runs twice, to publish and then to withdraw, and map is left null.
    fw.fail("GetMemoryMap", 2, EFI_DEVICE_ERROR);
    efi_memmap_snapshot* map = nullptr;
    EXPECT_EQ(efi_capture_memmap(&map, 1), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.table(VARNU_EFI_MEMMAP_TABLE_GUID), nullptr);
    EXPECT_EQ(fw.count("InstallConfigurationTable"), 2);
    EXPECT_EQ(fw.pool_live(), 0u);
    EXPECT_EQ(map, nullptr);
}

TEST_F(MemmapTest, HandoffBlockDescribesTheSnapshot) {
    efi_memmap_snapshot* map;
    ASSERT_EQ(efi_capture_memmap(&map, 0), EFI_SUCCESS);
    // A context with no page, only the hand-off block to fill.
    efi_exit_context ctx{nullptr, &page->efi_handoff};
    EXPECT_EQ(efi_fill_handoff_block(map, &ctx), EFI_SUCCESS);
    const efi_handoff_block& h = page->efi_handoff;
    EXPECT_EQ(std::memcmp(&h.firmware_tag, "EL64", 4), 0);
    uint64_t st = reinterpret_cast<uintptr_t>(&fw.st);
    // The system table's address is split into low and high 32-bit halves, and the descriptors'
    // address is split the same way.
    EXPECT_EQ(h.fw_table_low, (uint32_t)st);
    EXPECT_EQ(h.fw_table_high, (uint32_t)(st >> 32));
    EXPECT_EQ(h.desc_stride, 40u);
    EXPECT_EQ(h.desc_format, 1u);
    // Four descriptors of 40 bytes make 160.
    EXPECT_EQ(h.fw_map_bytes, 160u);
    EXPECT_EQ((uint64_t)h.fw_map_high << 32 | h.fw_map_low, reinterpret_cast<uintptr_t>(map->descriptors));
    fw.free_pool(map);
}

struct callback_log {
    int calls = 0;
    std::vector<uint64_t> keys;
    efi_status answer = EFI_SUCCESS;
};

// Records each call and the map key it saw, then returns answer, so tests can make the callback
// fail.
efi_status logging_callback(efi_memmap_snapshot* map, void* context) {
    auto* log = static_cast<callback_log*>(context);
    log->calls++;
    log->keys.push_back(map->map_key);
    return log->answer;
}

TEST_F(MemmapTest, ShutdownStopsBusMasteringThenExits) {
    fake::pci_device bridge(0x8086, 0x1234, 0x0604, 0);
    // The command register at offset 4 has bit 2 set; the shutdown clears that bit and keeps the
    // other two.
    bridge.put16(4, 0x0007);
    fw.add_protocol(fw.new_handle(), EFI_PCI_IO_PROTOCOL_GUID, &bridge.proto);

    callback_log log;
    EXPECT_EQ(efi_shutdown_boot_phase(fw.image_handle, &log, logging_callback), EFI_SUCCESS);
    // The callback ran once, the published snapshot remains, and efi_exit_attempted is set.
    EXPECT_TRUE(fw.boot_services_ended);
    EXPECT_EQ(fw.violations, 0);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(bridge.get16(4), 0x0003);
    EXPECT_NE(fw.table(VARNU_EFI_MEMMAP_TABLE_GUID), nullptr);
    EXPECT_EQ(efi_exit_attempted, 1);
    // The bus-master shutdown comes before the final map is read.
    auto first = [&](const char* s) { return std::find(fw.calls.begin(), fw.calls.end(), s) - fw.calls.begin(); };
    EXPECT_LT(first("LocateHandleBuffer"), first("GetMemoryMap"));
}

TEST_F(MemmapTest, NoBusMasterShutdownWhenTheOptionSaysSo) {
    fake::pci_device bridge(0x8086, 0x1234, 0x0604, 0);
    bridge.put16(4, 0x0007);
    fw.add_protocol(fw.new_handle(), EFI_PCI_IO_PROTOCOL_GUID, &bridge.proto);
    // With the option off, the code does not even look up PCI handles.
    efi_disable_pci_dma = 0;
    callback_log log;
    EXPECT_EQ(efi_shutdown_boot_phase(fw.image_handle, &log, logging_callback), EFI_SUCCESS);
    EXPECT_EQ(fw.count("LocateHandleBuffer"), 0);
    EXPECT_EQ(bridge.get16(4), 0x0007);
}

TEST_F(MemmapTest, StaleKeyGetsOneMoreReadingWithoutAllocation) {
    efi_disable_pci_dma = 0;
    // The first ExitBootServices fails with EFI_INVALID_PARAMETER, the stale-key answer. The map
    // is then read again into the same buffer (three GetMemoryMap calls but one AllocatePool), and
    // the callback runs a second time before the exit succeeds.
    fw.fail("ExitBootServices", 1, EFI_INVALID_PARAMETER);
    callback_log log;
    EXPECT_EQ(efi_shutdown_boot_phase(fw.image_handle, &log, logging_callback), EFI_SUCCESS);
    EXPECT_EQ(log.calls, 2);
    EXPECT_EQ(fw.count("GetMemoryMap"), 3);
    EXPECT_EQ(fw.count("AllocatePool"), 1);
    EXPECT_EQ(fw.count("ExitBootServices"), 2);
    EXPECT_TRUE(fw.boot_services_ended);
    EXPECT_EQ(fw.violations, 0);
}

TEST_F(MemmapTest, HandoffBlockDescribesTheSecondReading) {
    efi_disable_pci_dma = 0;
    fw.fail("ExitBootServices", 1, EFI_INVALID_PARAMETER);
    efi_exit_context ctx{page.get(), &page->efi_handoff};
    // The map grows between the readings (an event allocated a page).
    struct grow {
        static efi_status cb(efi_memmap_snapshot* map, void* c) {
            // The hand-off block is refilled on every reading, and only before the first exit does
            // the callback allocate a page, which adds a fifth descriptor.
            efi_fill_handoff_block(map, c);
            auto& f = fake::the_firmware();
            if (f.count("ExitBootServices") == 0) {
                uint64_t a = 0;
                f.allocate_pages(AllocateAnyPages, EfiBootServicesData, 1, &a);
            }
            return EFI_SUCCESS;
        }
    };
    EXPECT_EQ(efi_shutdown_boot_phase(fw.image_handle, &ctx, grow::cb), EFI_SUCCESS);
    // The block describes the second reading: five descriptors, 200 bytes.
    EXPECT_EQ(page->efi_handoff.fw_map_bytes, fw.map.size() * 40);
    EXPECT_EQ(fw.map.size(), 5u);
}

TEST_F(MemmapTest, NoThirdAttempt) {
    efi_disable_pci_dma = 0;
    // Every exit fails with the stale-key answer, so the status is handed back after the second
    // attempt.
    fw.fail("ExitBootServices", 0, EFI_INVALID_PARAMETER);
    callback_log log;
    EXPECT_EQ(efi_shutdown_boot_phase(fw.image_handle, &log, logging_callback), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.count("ExitBootServices"), 2);
    // Other answers are handed back at once.
    fake::firmware fw2;
    fw2.add_memory(0x100000, MiB);
    fw2.install();
    // EFI_DEVICE_ERROR on the first exit gets no retry.
    fw2.fail("ExitBootServices", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_shutdown_boot_phase(fw2.image_handle, &log, logging_callback), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw2.count("ExitBootServices"), 1);
}

TEST_F(MemmapTest, RetryFailuresAreHandedBack) {
    efi_disable_pci_dma = 0;
    fw.fail("ExitBootServices", 1, EFI_INVALID_PARAMETER);
    // The re-read after the stale key fails; its status is handed back, and the callback has run
    // only once.
    fw.fail("GetMemoryMap", 3, EFI_DEVICE_ERROR);
    callback_log log;
    EXPECT_EQ(efi_shutdown_boot_phase(fw.image_handle, &log, logging_callback), EFI_DEVICE_ERROR);
    EXPECT_EQ(log.calls, 1);
}

TEST_F(MemmapTest, CallbackFailureFreesAndWithdrawsTheSnapshot) {
    efi_disable_pci_dma = 0;
    callback_log log;
    // A failing callback stops the shutdown before any exit: the snapshot is freed and withdrawn,
    // and efi_exit_attempted stays 0.
    log.answer = EFI_ABORTED;
    EXPECT_EQ(efi_shutdown_boot_phase(fw.image_handle, &log, logging_callback), EFI_ABORTED);
    EXPECT_EQ(fw.pool_live(), 0u);
    EXPECT_EQ(fw.table(VARNU_EFI_MEMMAP_TABLE_GUID), nullptr);
    EXPECT_EQ(fw.count("ExitBootServices"), 0);
    EXPECT_EQ(efi_exit_attempted, 0);
}

// ---- the e820 table ----

// The firmware's map as the page's hand-off block names it: the descriptors
// stride bytes apart (the firmware's own descriptor size, which may exceed
// the structure's), the bytes between them 0xee.
struct e820_fixture {
    std::vector<efi_memory_descriptor> descs;
    std::vector<uint8_t> bytes;
    std::unique_ptr<fake::host_mapping> lent;
    // The page count is bytes / 4096, so a size below one page gives 0 pages; tests that need
    // other counts set NumberOfPages directly.
    void add(uint32_t type, uint64_t start, uint64_t bytes) {
        efi_memory_descriptor d{};
        d.Type = type;
        d.PhysicalStart = start;
        d.NumberOfPages = bytes / 4096;
        descs.push_back(d);
    }
    void point(loader_info_page* page, uint32_t stride = sizeof(efi_memory_descriptor)) {
        // The old mapping is dropped before bytes is reassigned, since the reassignment may move
        // the buffer it maps.
        lent.reset();
        bytes.assign(descs.size() * stride, 0xee);
        for (size_t i = 0; i < descs.size(); i++) std::memcpy(&bytes[i * stride], &descs[i], sizeof descs[i]);
        lent = std::make_unique<fake::host_mapping>(bytes.data(), bytes.size());
        uint64_t a = lent->address();
        // These are the hand-off fields the e820 builder reads: the map's address in two halves,
        // the stride and the total byte count.
        page->efi_handoff.fw_map_low = (uint32_t)a;
        page->efi_handoff.fw_map_high = (uint32_t)(a >> 32);
        page->efi_handoff.desc_stride = stride;
        page->efi_handoff.fw_map_bytes = (uint32_t)bytes.size();
    }
};

TEST_F(MemmapTest, E820TypesAndMerges) {
    e820_fixture f;
    f.add(EfiBootServicesCode, 0, 0x1000);
    f.add(EfiBootServicesData, 0x1000, 0x1000);
    f.add(EfiConventionalMemory, 0x2000, 0x9e000);       // all three merge into one usable entry
    f.add(EfiReservedMemoryType, 0xa0000, 0x60000);
    f.add(EfiConventionalMemory, 0x100000, 0x100000);    // follows reserved: no merge
    f.add(EfiLoaderCode, 0x300000, 0x1000);              // gap: no merge
    f.add(EfiLoaderData, 0x301000, 0x1000);
    f.add(16, 0x302000, 0x1000);                         // dropped, no entry
    f.add(EfiConventionalMemory, 0x302000, 0x1000);      // still merges with the loader data
    f.add(EfiRuntimeServicesCode, 0x400000, 0x1000);
    f.add(EfiRuntimeServicesData, 0x401000, 0x1000);     // reserved merges with reserved
    f.add(EfiUnusableMemory, 0x500000, 0x1000);
    f.add(EfiACPIReclaimMemory, 0x600000, 0x1000);
    f.add(EfiACPIMemoryNVS, 0x700000, 0x1000);
    f.add(EfiMemoryMappedIO, 0x800000, 0x1000);
    f.add(EfiMemoryMappedIOPortSpace, 0x801000, 0x1000);
    f.add(EfiPalCode, 0x802000, 0x1000);
    f.add(EfiPersistentMemory, 0x900000, 0x1000);
    f.add(0x70000000, 0xa00000, 0x1000);                 // OEM type: dropped
    struct want {
        uint64_t start, size;
        uint32_t type;
    };
    // e820 types: 1 usable, 2 reserved, 3 ACPI reclaimable, 4 ACPI NVS, 5 unusable, 7 persistent.
    // Loader and boot-services memory becomes usable; runtime services, MMIO, port space and
    // PalCode become reserved.
    const want expect[] = {
        {0, 0xa0000, 1},       {0xa0000, 0x60000, 2}, {0x100000, 0x100000, 1}, {0x300000, 0x3000, 1},
        {0x400000, 0x2000, 2}, {0x500000, 0x1000, 5}, {0x600000, 0x1000, 3},   {0x700000, 0x1000, 4},
        {0x800000, 0x3000, 2}, {0x900000, 0x1000, 7},
    };
    // The walk steps by the firmware's descriptor size, not the structure's.
    for (uint32_t stride : {40u, 48u}) {
        SCOPED_TRACE(testing::Message() << "descriptors " << stride << " bytes apart");
        // The page is cleared for each stride, so the second run starts with no entries.
        std::memset(page.get(), 0, sizeof *page);
        f.point(page.get(), stride);
        ASSERT_EQ(efi_build_e820_table(page.get(), nullptr, 0), EFI_SUCCESS);
        ASSERT_EQ(page->e820_count, std::size(expect));
        for (size_t i = 0; i < std::size(expect); i++) {
            EXPECT_EQ(page->e820_range_array[i].start, expect[i].start) << i;
            EXPECT_EQ(page->e820_range_array[i].size, expect[i].size) << i;
            EXPECT_EQ(page->e820_range_array[i].type, expect[i].type) << i;
        }
        EXPECT_EQ(page->e801_mem_kib, 0x8000u);
        // Ten entries fit in the page, so no extension node is linked.
        EXPECT_EQ(page->hdr.boot_data_head, 0u);
    }
}

// A page count that would reach past the top of the address space ends the
// range at the last whole page below it: the entry never wraps round, and
// never merges with the memory where a wrapped end would land.
TEST_F(MemmapTest, E820RangesEndBelowTheTopOfTheAddressSpace) {
    constexpr uint64_t top = 0ull - 0x1000;  // the last whole page ends here
    struct row {
        uint64_t start, pages;
        uint64_t want_size;
    };
    const row rows[] = {
        {top - 16 * MiB, (1ull << 52) + 5, 16 * MiB},  // the count times 4096 passes 2^64
        {top - 8 * MiB, 1ull << 52, 8 * MiB},           // it is 2^64 exactly
        {top - 8 * MiB, 4096, 8 * MiB},                 // the end would pass 2^64
        {top - 8 * MiB, 1024, 4 * MiB},                 // fits
    };
    for (const row& r : rows) {
        e820_fixture f;
        f.add(EfiConventionalMemory, r.start, 0);
        f.descs[0].NumberOfPages = r.pages;
        // Usable memory where the end, taken modulo 2^64, would lie.
        uint64_t wrapped_end = r.start + r.pages * 4096;
        f.add(EfiConventionalMemory, wrapped_end < r.start + r.want_size ? wrapped_end : 0x2000, 0x1000);
        f.point(page.get());
        ASSERT_EQ(efi_build_e820_table(page.get(), nullptr, 0), EFI_SUCCESS);
        // Two entries: the clamped range did not merge with the descriptor at the wrapped end.
        ASSERT_EQ(page->e820_count, 2) << std::hex << r.start << " " << r.pages;
        EXPECT_EQ(page->e820_range_array[0].start, r.start);
        EXPECT_EQ(page->e820_range_array[0].size, r.want_size) << std::hex << r.start << " " << r.pages;
    }
}

TEST_F(MemmapTest, E820OverflowGoesIntoTheExtension) {
    e820_fixture f;
    // Entries 0x2000 apart and one page long leave gaps, so none merge: 130 entries, 128 in the
    // page and 2 in the extension.
    for (int i = 0; i < 130; i++) f.add(i % 2 ? EfiConventionalMemory : EfiReservedMemoryType, i * 0x2000ull, 0x1000);
    f.point(page.get());
    // An earlier node stays first.
    boot_data_node earlier{};
    // The new node is appended after the earlier one, whose next_node then points at it.
    fake::host_mapping lent(&earlier, sizeof earlier);
    page->hdr.boot_data_head = lent.address();
    // A 16-byte node header plus room for 34 entries of 20 bytes, filled with 0xee so the checks
    // only pass on fields the builder wrote.
    std::vector<uint8_t> ext(16 + 2 * 20 + 32 * 20, 0xee);
    auto* node = reinterpret_cast<boot_data_node*>(ext.data());
    ASSERT_EQ(efi_build_e820_table(page.get(), node, (uint32_t)ext.size()), EFI_SUCCESS);
    EXPECT_EQ(page->e820_count, 128);
    EXPECT_EQ(earlier.next_node, reinterpret_cast<uintptr_t>(node));
    EXPECT_EQ(node->next_node, 0u);
    EXPECT_EQ(node->node_kind, NODE_E820_EXT);
    // payload_len counts only the entries written, 2 × 20 = 40, not the room in the buffer.
    EXPECT_EQ(node->payload_len, 40u);
    auto* extra = reinterpret_cast<e820_range*>(node + 1);
    EXPECT_EQ(extra[0].start, 128 * 0x2000u);
    EXPECT_EQ(extra[1].start, 129 * 0x2000u);
    EXPECT_EQ(extra[1].type, 1u);
}

TEST_F(MemmapTest, E820MergesAcrossTheSeam) {
    e820_fixture f;
    // Contiguous pages of alternating type do not merge, so they fill all 128 entries of the page.
    for (int i = 0; i < 128; i++) f.add(i % 2 ? EfiConventionalMemory : EfiReservedMemoryType, i * 0x1000ull, 0x1000);
    f.add(EfiReservedMemoryType, 128 * 0x1000, 0x1000);   // becomes the 129th entry
    f.add(EfiRuntimeServicesCode, 129 * 0x1000, 0x1000);  // merges into it, in the extension
    f.point(page.get());
    std::vector<uint8_t> ext(16 + 2 * 20);
    auto* node = reinterpret_cast<boot_data_node*>(ext.data());
    ASSERT_EQ(efi_build_e820_table(page.get(), node, (uint32_t)ext.size()), EFI_SUCCESS);
    // A single 20-byte entry holds both pages, 0x2000 bytes.
    EXPECT_EQ(node->payload_len, 20u);
    EXPECT_EQ(reinterpret_cast<e820_range*>(node + 1)->size, 0x2000u);
}

TEST_F(MemmapTest, E820NeedsRoomForEveryRemainingDescriptor) {
    e820_fixture f;
    for (int i = 0; i < 131; i++) f.add(i % 2 ? EfiConventionalMemory : EfiReservedMemoryType, i * 0x2000ull, 0x1000);
    f.point(page.get());
    // With no node, the three descriptors left after the page's 128 entries have nowhere to go; a
    // node with room for two is also refused, and room for three is enough.
    EXPECT_EQ(efi_build_e820_table(page.get(), nullptr, 0), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> ext(16 + 2 * 20);  // three descriptors remain at the 129th entry
    EXPECT_EQ(efi_build_e820_table(page.get(), reinterpret_cast<boot_data_node*>(ext.data()), (uint32_t)ext.size()),
              EFI_BUFFER_TOO_SMALL);
    ext.resize(16 + 3 * 20);
    EXPECT_EQ(efi_build_e820_table(page.get(), reinterpret_cast<boot_data_node*>(ext.data()), (uint32_t)ext.size()),
              EFI_SUCCESS);
}

// ---- exit_boot ----

TEST_F(MemmapTest, ExitBootSizesTheExtension) {
    // An extension is requested only for n > 96, sized for n + 32 - 128 entries plus a 16-byte
    // header, that is (n - 96) × 20 + 16 bytes: 36 for n = 97 and 896 for n = 140.
    for (int n : {96, 97, 140}) {
        fake::firmware f2;
        for (int i = 0; i < n; i++)
            f2.add_memory(0x100000000ull + i * 2 * MiB, MiB, i % 2 ? EfiConventionalMemory : EfiACPIReclaimMemory);
        f2.install();
        efi_disable_pci_dma = 0;
        std::memset(page.get(), 0, sizeof *page);
        ASSERT_EQ(exit_boot(page.get(), f2.image_handle), EFI_SUCCESS) << n;
        // Pool requests: the sizing snapshot, the extension (when needed), the final snapshot.
        ASSERT_EQ(f2.pool_requests.size(), n > 96 ? 3u : 2u) << n;
        if (n > 96) {
            EXPECT_EQ(f2.pool_requests[1].size, (n - 96) * 20 + 16u) << n;
            EXPECT_EQ(f2.pool_requests[1].type, EfiLoaderData);
        }
        EXPECT_TRUE(f2.boot_services_ended);
        EXPECT_EQ(f2.violations, 0);
        EXPECT_EQ(page->e820_count, n > 128 ? 128 : n) << n;
        // The node is linked only when entries actually overflow the page (n > 128), although it
        // is allocated from n = 97.
        EXPECT_EQ(page->hdr.boot_data_head != 0, n > 128) << n;
        // The sizing snapshot is gone; the final one is the published table.
        EXPECT_EQ(f2.pool_live(), n > 96 ? 2u : 1u);
        uint64_t descriptors = (uint64_t)page->efi_handoff.fw_map_high << 32 | page->efi_handoff.fw_map_low;
        // The published table is the final snapshot, whose 40-byte header sits just before the
        // descriptors the hand-off block names.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f2.table(VARNU_EFI_MEMMAP_TABLE_GUID)), descriptors - 40);
    }
}

TEST_F(MemmapTest, ExitBootFailuresStopBeforeTheExit) {
    efi_disable_pci_dma = 0;
    // The sizing call fails, giving EFI_LOAD_ERROR, and the exit is never reached.
    fw.fail("GetMemoryMap", 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(exit_boot(page.get(), fw.image_handle), EFI_LOAD_ERROR);
    EXPECT_FALSE(fw.boot_services_ended);

    // A firmware table of an unknown version stops the boot, and the sizing
    // snapshot is freed all the same.
    unaccepted_memory_table bad{2, 0x200000, 0, 0};
    fw.add_table(unaccepted_memory_table_guid, &bad);
    fw.clear_console();
    EXPECT_EQ(exit_boot(page.get(), fw.image_handle), EFI_UNSUPPORTED);
    EXPECT_FALSE(fw.boot_services_ended);
    EXPECT_EQ(fw.pool_live(), 0u);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n");
}

}  // namespace
