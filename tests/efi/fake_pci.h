// A fake PCI device behind the PCI I/O protocol: 256 bytes of configuration
// space, a location, an optional ROM image and scripted failures.
#pragma once
#include <cstring>
#include <vector>

#include "efi/efi_protocols.h"

namespace varnu::fake {

// Tests pass &proto to the code under test, and each callback casts that pointer straight back to
// the device, which works only while proto stays the first member.
struct pci_device {
    efi_pci_io_protocol proto{};  // first: the protocol pointer is the device
    // Reads and writes copy (1 << width) * count bytes at the given offset, so callers keep that
    // span within these 256 bytes.
    uint8_t config[256] = {};
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    std::vector<uint8_t> rom;
    bool fail_location = false;
    int fail_read_offset = -1;   // a read at this offset fails
    bool fail_write = false;
    // One entry per write that gets past fail_write: the offset and the first two bytes of the
    // buffer, taken even when the write is one byte wide.
    std::vector<std::pair<uint32_t, uint16_t>> writes;

    static EFIAPI efi_status read(efi_pci_io_protocol* self, uint32_t width, uint32_t offset, uint64_t count,
                                  void* buffer) {
        auto* d = reinterpret_cast<pci_device*>(self);
        if ((int)offset == d->fail_read_offset) return EFI_DEVICE_ERROR;
        // Width is a power-of-two code: 0 gives 1 byte, 1 gives 2 and 2 gives 4, so width 1 with
        // count 3 copies 6 bytes.
        uint32_t bytes = 1u << width;
        std::memcpy(buffer, d->config + offset, bytes * count);
        return EFI_SUCCESS;
    }
    static EFIAPI efi_status write(efi_pci_io_protocol* self, uint32_t width, uint32_t offset, uint64_t count,
                                   void* buffer) {
        auto* d = reinterpret_cast<pci_device*>(self);
        if (d->fail_write) return EFI_DEVICE_ERROR;
        uint16_t v;
        std::memcpy(&v, buffer, 2);
        d->writes.push_back({offset, v});
        std::memcpy(d->config + offset, buffer, (1u << width) * count);
        return EFI_SUCCESS;
    }
    static EFIAPI efi_status location(efi_pci_io_protocol* self, uint64_t* s, uint64_t* b, uint64_t* dv,
                                      uint64_t* f) {
        auto* d = reinterpret_cast<pci_device*>(self);
        if (d->fail_location) return EFI_DEVICE_ERROR;
        *s = d->segment;
        *b = d->bus;
        *dv = d->device;
        *f = d->function;
        return EFI_SUCCESS;
    }

    // The vendor and device IDs go at offsets 0 and 2 and the class word at 0x0a, in host byte
    // order; the bus defaults to 1.
    pci_device(uint16_t vendor, uint16_t devid, uint16_t class_word, uint64_t bus_number = 1) {
        proto.PciRead = read;
        proto.PciWrite = write;
        proto.GetLocation = location;
        put16(0, vendor);
        put16(2, devid);
        put16(0x0a, class_word);
        bus = bus_number;
    }
    // Copies are refused, since callbacks reach the device only through the address of its own
    // proto.
    pci_device(const pci_device&) = delete;
    void put16(uint32_t off, uint16_t v) { std::memcpy(config + off, &v, 2); }
    uint16_t get16(uint32_t off) const {
        uint16_t v;
        std::memcpy(&v, config + off, 2);
        return v;
    }
    // RomImage points into rom, so rom changes only through this call; an empty image gives a null
    // pointer and a size of 0.
    void set_rom(std::vector<uint8_t> bytes) {
        rom = std::move(bytes);
        proto.RomSize = rom.size();
        proto.RomImage = rom.empty() ? nullptr : rom.data();
    }
};

}  // namespace varnu::fake
