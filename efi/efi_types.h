// UEFI records as the UEFI standard publishes them (chapter 4, EFI System
// Table). Field names keep their published spelling. The native
// records are those of 64-bit firmware, with the firmware's pointers as the
// UEFI front end uses them; the 32-bit system table and configuration entry
// exist for reading what 32-bit firmware left behind.
#pragma once
#include "runtime/types.h"

namespace varnu {

// Every call into the firmware uses the firmware's calling convention.
#define EFIAPI __attribute__((ms_abi))

using efi_status = uint64_t;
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

// Memory attribute: the range is mirrored memory, more reliable than the rest.
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_PAGE_SIZE = 4096;

}  // namespace varnu
