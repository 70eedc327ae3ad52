// Records that UEFI firmware publishes and that code outside the UEFI front
// end reads too, after boot services or on the boot-protocol path: the
// system table and its configuration-table entries (also as 32-bit firmware
// lays them out), GUIDs, the memory map's descriptors, and the configuration
// table of memory not yet accepted. Layouts and values are the published
// ones (UEFI standard chapter 4 and section 7.2); field names keep their
// published spelling. The native records are those of 64-bit firmware.
#pragma once
#include "runtime/types.h"

namespace varnu {

using efi_handle = void*;
using efi_char16 = uint16_t;

struct efi_guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(efi_guid) == 16);

struct efi_table_header {
    uint64_t Signature;
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t CRC32;
    uint32_t Reserved;
};
static_assert(sizeof(efi_table_header) == 24);

constexpr bool efi_guid_equal(const efi_guid& a, const efi_guid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; i++)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}

// The services and protocols behind the system table's pointers.
struct efi_simple_text_input_protocol;
struct efi_simple_text_output_protocol;
struct efi_runtime_services;
struct efi_boot_services;

struct efi_configuration_table {
    efi_guid VendorGuid;
    void* VendorTable;
};
static_assert(sizeof(efi_configuration_table) == 24);

struct efi_system_table {
    efi_table_header Hdr;
    efi_char16* FirmwareVendor;
    uint32_t FirmwareRevision;
    efi_handle ConsoleInHandle;
    efi_simple_text_input_protocol* ConIn;
    efi_handle ConsoleOutHandle;
    efi_simple_text_output_protocol* ConOut;
    efi_handle StandardErrorHandle;
    efi_simple_text_output_protocol* StdErr;
    efi_runtime_services* RuntimeServices;
    efi_boot_services* BootServices;
    uint64_t NumberOfTableEntries;  // UINTN
    efi_configuration_table* ConfigurationTable;
};
static_assert(sizeof(efi_system_table) == 0x78);
static_assert(__builtin_offsetof(efi_system_table, FirmwareVendor) == 0x18);
static_assert(__builtin_offsetof(efi_system_table, ConIn) == 0x30);
static_assert(__builtin_offsetof(efi_system_table, ConOut) == 0x40);
static_assert(__builtin_offsetof(efi_system_table, RuntimeServices) == 0x58);
static_assert(__builtin_offsetof(efi_system_table, BootServices) == 0x60);
static_assert(__builtin_offsetof(efi_system_table, NumberOfTableEntries) == 0x68);
static_assert(__builtin_offsetof(efi_system_table, ConfigurationTable) == 0x70);

// 32-bit firmware: every UINTN and pointer is 32 bits wide.
struct efi_system_table32 {
    efi_table_header Hdr;
    uint32_t FirmwareVendor;
    uint32_t FirmwareRevision;
    uint32_t ConsoleInHandle;
    uint32_t ConIn;
    uint32_t ConsoleOutHandle;
    uint32_t ConOut;
    uint32_t StandardErrorHandle;
    uint32_t StdErr;
    uint32_t RuntimeServices;
    uint32_t BootServices;
    uint32_t NumberOfTableEntries;
    uint32_t ConfigurationTable;
};
static_assert(sizeof(efi_system_table32) == 0x48);
static_assert(__builtin_offsetof(efi_system_table32, NumberOfTableEntries) == 0x40);
static_assert(__builtin_offsetof(efi_system_table32, ConfigurationTable) == 0x44);

struct __attribute__((packed)) efi_configuration_table32 {
    efi_guid VendorGuid;
    uint32_t VendorTable;
};
static_assert(sizeof(efi_configuration_table32) == 20);

// One entry of the firmware memory map (GetMemoryMap, UEFI section 7.2).
// Entries lie DescriptorSize bytes apart, which may exceed this record.
struct efi_memory_descriptor {
    uint32_t Type;
    uint32_t Pad;
    uint64_t PhysicalStart;
    uint64_t VirtualStart;
    uint64_t NumberOfPages;  // 4 KiB pages
    uint64_t Attribute;
};
static_assert(sizeof(efi_memory_descriptor) == 40);
static_assert(__builtin_offsetof(efi_memory_descriptor, PhysicalStart) == 8);
static_assert(__builtin_offsetof(efi_memory_descriptor, NumberOfPages) == 24);
static_assert(__builtin_offsetof(efi_memory_descriptor, Attribute) == 32);

// EFI_MEMORY_TYPE values.
enum : uint32_t {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    EfiUnacceptedMemoryType = 15,
};

constexpr uint64_t EFI_PAGE_SIZE = 4096;

// Memory attribute bits of descriptors and of the memory-protection services.
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;  // mirrored memory, more reliable than the rest
constexpr uint64_t EFI_MEMORY_RO = 0x20000;
constexpr uint64_t EFI_MEMORY_SP = 0x100000;  // specific-purpose memory

// The configuration table of memory not yet accepted, installed by the
// firmware or by the UEFI front end: bit i of the bitmap (byte i / 8, bit
// i % 8) stands for the unit at base + i * unit_size; set means not accepted
// yet.
struct unaccepted_memory_table {
    uint32_t version;
    uint32_t unit_size;
    uint64_t phys_base;
    uint64_t bitmap_size;  // bytes
    uint8_t bitmap[];
};
static_assert(sizeof(unaccepted_memory_table) == 24);
static_assert(__builtin_offsetof(unaccepted_memory_table, unit_size) == 4);
static_assert(__builtin_offsetof(unaccepted_memory_table, phys_base) == 8);
static_assert(__builtin_offsetof(unaccepted_memory_table, bitmap_size) == 0x10);

// d5d1de3c-105c-44f9-9ea9-bcef98120031
inline constexpr efi_guid unaccepted_memory_table_guid = {
    0xd5d1de3c, 0x105c, 0x44f9, {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};

}  // namespace varnu
