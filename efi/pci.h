// The firmware's PCI devices: their option ROMs copied into records of the
// boot data list for the kernel, and the bus-master shutdown before the exit
// from boot services.
#pragma once
#include "runtime/loader_info_page.h"

namespace varnu {

// Payload of a boot data node of kind 3.
struct __attribute__((packed)) efi_option_rom_record {
    uint16_t vendor;
    uint16_t devid;
    uint32_t zero;
    uint64_t romsize;
    uint64_t segment;
    uint64_t bus;
    uint64_t device;
    uint64_t function;
    uint8_t romdata[];
};
static_assert(__builtin_offsetof(efi_option_rom_record, romsize) == 0x08);
static_assert(__builtin_offsetof(efi_option_rom_record, function) == 0x28);
static_assert(__builtin_offsetof(efi_option_rom_record, romdata) == 0x30);

// Larger ROM images are not copied.
constexpr uint64_t efi_option_rom_limit = 0x1000000;

// PCI configuration space.
constexpr uint32_t PCI_COMMAND = 0x04;
constexpr uint32_t PCI_CLASS_WORD = 0x0a;
constexpr uint16_t PCI_COMMAND_MASTER = 1u << 2;
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

// Appends one kind-3 node per device with a ROM image; never fails the boot.
void efi_collect_option_roms(loader_info_page* page);

// Disconnects the drivers of devices off bus 0 (display controllers apart)
// and clears bus mastering on PCI-to-PCI bridges.
void efi_quiesce_pci_dma();

}  // namespace varnu
