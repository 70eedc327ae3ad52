/*
 * Walks every handle that carries the PCI I/O protocol, twice over. efi_collect_option_roms builds
 * one pool node per device that has a ROM image and links each node after the previous one, so the
 * nodes follow handle order. efi_quiesce_pci_dma first disconnects drivers and then clears bus
 * mastering on bridges. Both functions free the handle buffer when they finish.
 */
#include "efi/pci.h"

#include "efi/console.h"
#include "efi/efi_protocols.h"
#include "efi/memmap.h"
#include "efi/system_table.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"

namespace varnu {

namespace {

// The ROM bytes follow the record's fixed part directly. The record's fixed part is 0x30 bytes, so
// the 0x40 total leaves 0x10 bytes for the header.
struct option_rom_node {
    boot_data_node header;
    efi_option_rom_record record;
};
static_assert(sizeof(option_rom_node) == 0x40);

// Null when the handle lacks the protocol; callers skip such handles.
efi_pci_io_protocol* pci_io_of(efi_handle handle) {
    void* pci = nullptr;
    if (efi_boot()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci) != EFI_SUCCESS) return nullptr;
    return static_cast<efi_pci_io_protocol*>(pci);
}

efi_status read_config16(efi_pci_io_protocol* pci, uint32_t offset, uint16_t* value) {
    return pci->PciRead(pci, EfiPciIoWidthUint16, offset, 1, value);
}

}  // namespace

void efi_collect_option_roms(loader_info_page* page) {
    efi_boot_services* bs = efi_boot();
    efi_handle* handles = nullptr;
    uint64_t count = 0;
    efi_status status = bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles);
    if (status != EFI_SUCCESS) {
        // A buffer is freed only when the failed call returned one.
        if (handles) bs->FreePool(handles);
        return;
    }

    // The current tail of the page's list; each new node is linked after it.
    uint64_t last = efi_last_boot_data(page);
    for (uint64_t i = 0; i < count; i++) {
        efi_pci_io_protocol* pci = pci_io_of(handles[i]);
        if (!pci) continue;
        uint64_t size = pci->RomSize;
        // Skipped: an empty ROM, one over 16 MiB, or one without an image pointer. A 64 KiB ROM
        // allocates 0x10000 + 0x40 bytes.
        if (!size || size > efi_option_rom_limit || !pci->RomImage) continue;

        option_rom_node* rom;
        status = bs->AllocatePool(EfiLoaderData, size + sizeof(option_rom_node), reinterpret_cast<void**>(&rom));
        if (status != EFI_SUCCESS) {
            efi_console_printf(EFI_MSG_ERR "ERROR: Failed to allocate memory for 'rom'\n");
            continue;
        }
        // Only the header and the record are cleared, so the record's zero field stays 0; the ROM
        // bytes fill the rest.
        memset(rom, 0, sizeof(option_rom_node));
        rom->header.node_kind = NODE_PCI_ROM;
        // Counts the record and the ROM but not the header: a 64 KiB ROM gives 0x10030. The 16 MiB
        // limit keeps this within 32 bits.
        rom->header.payload_len = (uint32_t)(size + sizeof(efi_option_rom_record));
        rom->record.romsize = size;

        uint16_t vendor, devid;
        // Each failure frees the node before it is linked, so the list never holds a half-filled
        // record.
        if (read_config16(pci, 0, &vendor) != EFI_SUCCESS) {
            efi_console_printf(EFI_MSG_ERR "ERROR: Failed to read rom->vendor\n");
            bs->FreePool(rom);
            continue;
        }
        rom->record.vendor = vendor;
        if (read_config16(pci, 2, &devid) != EFI_SUCCESS) {
            efi_console_printf(EFI_MSG_ERR "ERROR: Failed to read rom->devid\n");
            bs->FreePool(rom);
            continue;
        }
        rom->record.devid = devid;
        uint64_t segment, bus, device, function;
        if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) {
            bs->FreePool(rom);
            continue;
        }
        rom->record.segment = segment;
        rom->record.bus = bus;
        rom->record.device = device;
        rom->record.function = function;
        memcpy(rom->record.romdata, pci->RomImage, size);

        // Nodes are linked by physical address. Each node stays allocated after the handle buffer
        // is freed.
        uint64_t node = virt_to_phys(rom);
        efi_link_boot_data(page, last, node);
        last = node;
    }
    bs->FreePool(handles);
}

void efi_quiesce_pci_dma() {
    efi_boot_services* bs = efi_boot();
    efi_handle* handles = nullptr;
    uint64_t count = 0;
    efi_status status = bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles);
    if (status != EFI_SUCCESS) {
        efi_console_printf(EFI_MSG_ERR "ERROR: Failed to locate PCI I/O handles\n");
        if (handles) bs->FreePool(handles);
        return;
    }

    // Drivers off bus 0 stop first, so that nothing sets bus mastering again;
    // the display keeps its driver.
    for (uint64_t i = 0; i < count; i++) {
        efi_pci_io_protocol* pci = pci_io_of(handles[i]);
        if (!pci) continue;
        uint64_t segment, bus, device, function;
        // A device whose location or class cannot be read keeps its driver.
        if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) continue;
        uint16_t class_word;
        if (read_config16(pci, PCI_CLASS_WORD, &class_word) != EFI_SUCCESS) continue;
        if (bus == 0 || class_word == PCI_CLASS_DISPLAY_VGA) continue;
        bs->DisconnectController(handles[i], nullptr, nullptr);
    }

    // Bridges forward DMA from everything behind them: clear their bus
    // mastering.
    for (uint64_t i = 0; i < count; i++) {
        efi_pci_io_protocol* pci = pci_io_of(handles[i]);
        if (!pci) continue;
        uint16_t class_word, command;
        if (read_config16(pci, PCI_CLASS_WORD, &class_word) != EFI_SUCCESS || class_word != PCI_CLASS_BRIDGE_PCI)
            continue;
        // A bridge that already has bus mastering off is not written.
        if (read_config16(pci, PCI_COMMAND, &command) != EFI_SUCCESS || !(command & PCI_COMMAND_MASTER)) continue;
        command &= ~PCI_COMMAND_MASTER;
        if (pci->PciWrite(pci, EfiPciIoWidthUint16, PCI_COMMAND, 1, &command) != EFI_SUCCESS)
            efi_console_printf(EFI_MSG_ERR "ERROR: Failed to disable PCI busmastering\n");
    }
    bs->FreePool(handles);
}

}  // namespace varnu
