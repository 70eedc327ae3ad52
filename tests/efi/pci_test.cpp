/*
 * Drives efi_collect_option_roms and efi_quiesce_pci_dma against a fake firmware whose handles
 * each carry a fake PCI I/O protocol. The fixture installs the firmware, zeroes a loader info page
 * and registers devices in the order the tests call add(). It reads the boot-data list back by
 * following next_node addresses from the page header. Each test then checks the list, the
 * firmware's pool blocks, the console text, the disconnect calls and the config-space writes each
 * fake device recorded.
 */
#include "efi/pci.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "efi/fake_firmware.h"
#include "efi/fake_pci.h"

using namespace varnu;

namespace {

class Pci : public ::testing::Test {
protected:
    fake::firmware fw;
    std::unique_ptr<loader_info_page> page = std::make_unique<loader_info_page>();
    void SetUp() override {
        fw.install();
        std::memset(page.get(), 0, sizeof *page);
    }
    efi_handle add(fake::pci_device& d) {
        efi_handle h = fw.new_handle();
        fw.add_protocol(h, EFI_PCI_IO_PROTOCOL_GUID, &d.proto);
        return h;
    }
    std::vector<const boot_data_node*> nodes() {
        std::vector<const boot_data_node*> out;
        // Node links are plain 64-bit addresses, with zero ending the list, so each link is cast
        // back to a node pointer.
        for (uint64_t n = page->hdr.boot_data_head; n; n = reinterpret_cast<const boot_data_node*>(n)->next_node)
            out.push_back(reinterpret_cast<const boot_data_node*>(n));
        return out;
    }
    static const efi_option_rom_record* record(const boot_data_node* n) {
        // The ROM record sits immediately after the node header, so one node past n is its
        // payload.
        return reinterpret_cast<const efi_option_rom_record*>(n + 1);
    }
};

TEST_F(Pci, RomRecordsInHandleOrderAfterExistingNodes) {
    boot_data_node earlier{0, 4, 0};
    // The earlier node lives in test memory; the lent mapping supplies the address stored as the
    // list head, and the new nodes must follow it.
    fake::host_mapping lent(&earlier, sizeof earlier);
    page->hdr.boot_data_head = lent.address();
    // The middle device has no ROM and must yield no node, which leaves a and b adjacent in handle
    // order.
    fake::pci_device a(0x1af4, 0x1000, 0x0200), none(0x8086, 0x100e, 0x0200), b(0x1234, 0x1111, 0x0300);
    a.set_rom({1, 2, 3});
    a.segment = 1, a.bus = 2, a.device = 3, a.function = 4;
    b.set_rom(std::vector<uint8_t>(0x200, 0x55));
    add(a);
    add(none);
    add(b);
    efi_collect_option_roms(page.get());
    auto list = nodes();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], &earlier);
    EXPECT_EQ(list[1]->node_kind, NODE_PCI_ROM);
    // payload_len counts 0x30 bytes of record header plus the three ROM bytes; the pool block
    // checked below is 0x10 larger still, for the node header.
    EXPECT_EQ(list[1]->payload_len, 3 + 0x30u);
    const efi_option_rom_record* r = record(list[1]);
    EXPECT_EQ(r->vendor, 0x1af4);
    EXPECT_EQ(r->devid, 0x1000);
    EXPECT_EQ(r->zero, 0u);
    EXPECT_EQ(r->romsize, 3u);
    EXPECT_EQ(r->segment, 1u);
    EXPECT_EQ(r->bus, 2u);
    EXPECT_EQ(r->device, 3u);
    EXPECT_EQ(r->function, 4u);
    EXPECT_EQ(std::vector<uint8_t>(r->romdata, r->romdata + 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(record(list[2])->vendor, 0x1234);
    EXPECT_EQ(record(list[2])->romsize, 0x200u);
    EXPECT_EQ(fw.pool[(void*)list[1]].size, 3 + 0x40u);
    EXPECT_EQ(fw.pool[(void*)list[1]].type, EfiLoaderData);
    EXPECT_TRUE(fw.console.empty());
    // Only the ROM nodes stay; the handle buffer is freed.
    EXPECT_EQ(fw.pool_live(), 2u);
}

TEST_F(Pci, RomSizeLimits) {
    // This is one byte more than 16 MiB, so the same buffer serves both the device exactly at the
    // limit and the one just over it.
    std::vector<uint8_t> big(0x1000001, 0xab);
    fake::pci_device exact(1, 1, 0x0200), over(2, 2, 0x0200), no_image(3, 3, 0x0200);
    exact.proto.RomSize = 0x1000000;
    exact.proto.RomImage = big.data();
    over.proto.RomSize = 0x1000001;
    over.proto.RomImage = big.data();
    // RomSize without a RomImage is skipped with no message, like the oversized ROM.
    no_image.proto.RomSize = 16;
    add(exact);
    add(over);
    add(no_image);
    efi_collect_option_roms(page.get());
    auto list = nodes();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(record(list[0])->vendor, 1);
    EXPECT_EQ(record(list[0])->romsize, 0x1000000u);
    // The last byte of the 16 MiB copy shows that the whole image was taken, not just a prefix.
    EXPECT_EQ(record(list[0])->romdata[0xffffff], 0xab);
    EXPECT_TRUE(fw.console.empty());
}

TEST_F(Pci, DeviceFailuresAreLocal) {
    fake::pci_device v(1, 1, 0x200), d(2, 2, 0x200), loc(3, 3, 0x200), ok(4, 4, 0x200), nomem(5, 5, 0x200);
    for (auto* dev : {&v, &d, &loc, &ok, &nomem}) dev->set_rom({9});
    // Failing offsets 0 and 2 are the config-space vendor and device ID reads; loc fails its
    // location query and, per the expected console, is dropped with no message.
    v.fail_read_offset = 0;
    d.fail_read_offset = 2;
    loc.fail_location = true;
    // nomem is added first so the single failed AllocatePool lands on its record; the messages
    // then follow handle order.
    for (auto* dev : {&nomem, &v, &d, &loc, &ok}) add(*dev);
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    efi_collect_option_roms(page.get());
    auto list = nodes();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(record(list[0])->vendor, 4);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"
              "EFI stub: ERROR: Failed to read rom->vendor\r\n"
              "EFI stub: ERROR: Failed to read rom->devid\r\n");
    // Only ok's node stays live, so the failed devices leave no pool block behind.
    EXPECT_EQ(fw.pool_live(), 1u);
}

TEST_F(Pci, NoHandlesNoRecords) {
    efi_collect_option_roms(page.get());
    EXPECT_EQ(page->hdr.boot_data_head, 0u);
    EXPECT_TRUE(fw.console.empty());
    // With no PCI handles, collecting is silent, but quiescing reports the failed lookup.
    efi_quiesce_pci_dma();
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
}

TEST_F(Pci, QuiesceDisconnectsAndClearsBridges) {
    // The arguments are vendor, device, class code and bus; 0x0604 is a PCI-to-PCI bridge, 0x0300
    // a display controller and 0x0200 a network controller.
    fake::pci_device root_bridge(1, 1, 0x0604, 0), vga(2, 2, 0x0300, 1), nic(3, 3, 0x0200, 1), root_nic(4, 4, 0x0200, 0),
        idle_bridge(5, 5, 0x0604, 2), no_loc(6, 6, 0x0200, 1);
    // Offset 4 is the command register, and 0x0004 is its bus-master bit: it is set here and clear
    // in the idle bridge's 0x0003, so 0x0406 should become 0x0402.
    root_bridge.put16(4, 0x0406);
    idle_bridge.put16(4, 0x0003);
    no_loc.fail_location = true;
    efi_handle h_root = add(root_bridge), h_vga = add(vga), h_nic = add(nic);
    add(root_nic);
    efi_handle h_idle = add(idle_bridge);
    add(no_loc);
    efi_quiesce_pci_dma();
    // Only devices off bus 0 that are not display controllers lose their drivers.
    std::vector<std::pair<efi_handle, efi_handle>> want = {{h_nic, nullptr}, {h_idle, nullptr}};
    // no_loc fails its location read, so it is neither disconnected nor reported.
    EXPECT_EQ(fw.disconnects, want);
    (void)h_root;
    (void)h_vga;
    // Bridges lose bus mastering, the one on bus 0 included; a clear bit is not written.
    EXPECT_EQ(root_bridge.writes, (std::vector<std::pair<uint32_t, uint16_t>>{{4, 0x0402}}));
    EXPECT_TRUE(idle_bridge.writes.empty());
    EXPECT_TRUE(nic.writes.empty());
    EXPECT_TRUE(fw.console.empty());
    EXPECT_EQ(fw.pool_live(), 0u);
}

TEST_F(Pci, FailingBridgeWriteIsReportedAndTheWalkGoesOn) {
    fake::pci_device a(1, 1, 0x0604, 1), b(2, 2, 0x0604, 1), c(3, 3, 0x0604, 1);
    for (auto* d : {&a, &b, &c}) d->put16(4, 0x0004);
    a.fail_write = true;
    // b's command read fails, so b is skipped silently and keeps 0x0004; a's failed write produces
    // the one message, and c is still cleared.
    b.fail_read_offset = 4;
    add(a);
    add(b);
    add(c);
    efi_quiesce_pci_dma();
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
    EXPECT_EQ(c.get16(4), 0u);
    EXPECT_EQ(b.get16(4), 4u);
}

}  // namespace
