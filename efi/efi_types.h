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


// Memory attribute bits of descriptors and of the memory-protection services.
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;
constexpr uint64_t EFI_MEMORY_SP = 0x100000;  // specific-purpose memory

// EFI_STATUS: errors have the top bit set (UEFI appendix D).
constexpr efi_status EFI_ERROR_BIT = 0x8000000000000000ull;
constexpr bool efi_error(efi_status s) { return (int64_t)s < 0; }
enum : efi_status {
    EFI_SUCCESS = 0,
    EFI_LOAD_ERROR = EFI_ERROR_BIT | 1,
    EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2,
    EFI_UNSUPPORTED = EFI_ERROR_BIT | 3,
    EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4,
    EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5,
    EFI_NOT_READY = EFI_ERROR_BIT | 6,
    EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7,
    EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8,
    EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9,
    EFI_NOT_FOUND = EFI_ERROR_BIT | 14,
    EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15,
    EFI_TIMEOUT = EFI_ERROR_BIT | 18,
    EFI_ABORTED = EFI_ERROR_BIT | 21,
    EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26,
};

// "IBI SYST", the system table header's signature.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;

using efi_event = void*;
using efi_physical_address = uint64_t;
using efi_tpl = uint64_t;

// EFI_ALLOCATE_TYPE
enum : uint32_t {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
};

// EFI_LOCATE_SEARCH_TYPE
enum : uint32_t {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

// Event types and timer kinds (CreateEvent, SetTimer).
constexpr uint32_t EVT_TIMER = 0x80000000;
enum : uint32_t {
    TimerCancel = 0,
    TimerPeriodic = 1,
    TimerRelative = 2,
};

// Variable attributes.
constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;

// A device path is a chain of nodes, each with this header; the chain ends
// with a node of type 0x7f (or 0xff) and subtype 0xff.
struct efi_device_path {
    uint8_t Type;
    uint8_t SubType;
    uint8_t Length[2];  // of the node, header included; not aligned
};
static_assert(sizeof(efi_device_path) == 4);

struct efi_input_key {
    uint16_t ScanCode;
    efi_char16 UnicodeChar;
};

struct efi_simple_text_input_protocol {
    efi_status(EFIAPI* Reset)(efi_simple_text_input_protocol* self, bool extended);
    efi_status(EFIAPI* ReadKeyStroke)(efi_simple_text_input_protocol* self, efi_input_key* key);
    efi_event WaitForKey;
};
static_assert(__builtin_offsetof(efi_simple_text_input_protocol, WaitForKey) == 0x10);

struct efi_simple_text_output_protocol {
    efi_status(EFIAPI* Reset)(efi_simple_text_output_protocol* self, bool extended);
    efi_status(EFIAPI* OutputString)(efi_simple_text_output_protocol* self, const efi_char16* text);
    void* TestString;
    void* QueryMode;
    void* SetMode;
    void* SetAttribute;
    void* ClearScreen;
    void* SetCursorPosition;
    void* EnableCursor;
    void* Mode;
};
static_assert(sizeof(efi_simple_text_output_protocol) == 0x50);

// EFI_BOOT_SERVICES (UEFI section 4.4). Services the image never calls are
// kept as untyped slots so that the offsets stay right.
struct efi_boot_services {
    efi_table_header Hdr;
    void* RaiseTPL;
    void* RestoreTPL;
    efi_status(EFIAPI* AllocatePages)(uint32_t type, uint32_t memory_type, uint64_t pages,
                                      efi_physical_address* memory);
    efi_status(EFIAPI* FreePages)(efi_physical_address memory, uint64_t pages);
    efi_status(EFIAPI* GetMemoryMap)(uint64_t* map_size, efi_memory_descriptor* map, uint64_t* map_key,
                                     uint64_t* descriptor_size, uint32_t* descriptor_version);
    efi_status(EFIAPI* AllocatePool)(uint32_t pool_type, uint64_t size, void** buffer);
    efi_status(EFIAPI* FreePool)(void* buffer);
    efi_status(EFIAPI* CreateEvent)(uint32_t type, efi_tpl notify_tpl, void* notify_function, void* notify_context,
                                    efi_event* event);
    efi_status(EFIAPI* SetTimer)(efi_event event, uint32_t type, uint64_t trigger_time);
    efi_status(EFIAPI* WaitForEvent)(uint64_t number_of_events, efi_event* events, uint64_t* index);
    void* SignalEvent;
    efi_status(EFIAPI* CloseEvent)(efi_event event);
    void* CheckEvent;
    void* InstallProtocolInterface;
    void* ReinstallProtocolInterface;
    void* UninstallProtocolInterface;
    efi_status(EFIAPI* HandleProtocol)(efi_handle handle, const efi_guid* protocol, void** interface);
    void* Reserved;
    void* RegisterProtocolNotify;
    void* LocateHandle;
    efi_status(EFIAPI* LocateDevicePath)(const efi_guid* protocol, efi_device_path** device_path,
                                         efi_handle* device);
    efi_status(EFIAPI* InstallConfigurationTable)(const efi_guid* guid, void* table);
    void* LoadImage;
    void* StartImage;
    efi_status(EFIAPI* Exit)(efi_handle image, efi_status exit_status, uint64_t exit_data_size,
                             efi_char16* exit_data);
    void* UnloadImage;
    efi_status(EFIAPI* ExitBootServices)(efi_handle image, uint64_t map_key);
    void* GetNextMonotonicCount;
    efi_status(EFIAPI* Stall)(uint64_t microseconds);
    void* SetWatchdogTimer;
    void* ConnectController;
    efi_status(EFIAPI* DisconnectController)(efi_handle controller, efi_handle driver, efi_handle child);
    void* OpenProtocol;
    void* CloseProtocol;
    void* OpenProtocolInformation;
    void* ProtocolsPerHandle;
    efi_status(EFIAPI* LocateHandleBuffer)(uint32_t search_type, const efi_guid* protocol, void* search_key,
                                           uint64_t* count, efi_handle** buffer);
    efi_status(EFIAPI* LocateProtocol)(const efi_guid* protocol, void* registration, void** interface);
    void* InstallMultipleProtocolInterfaces;
    void* UninstallMultipleProtocolInterfaces;
    void* CalculateCrc32;
    void* CopyMem;
    void* SetMem;
    void* CreateEventEx;
};
static_assert(__builtin_offsetof(efi_boot_services, AllocatePages) == 0x28);
static_assert(__builtin_offsetof(efi_boot_services, GetMemoryMap) == 0x38);
static_assert(__builtin_offsetof(efi_boot_services, CreateEvent) == 0x50);
static_assert(__builtin_offsetof(efi_boot_services, CloseEvent) == 0x70);
static_assert(__builtin_offsetof(efi_boot_services, HandleProtocol) == 0x98);
static_assert(__builtin_offsetof(efi_boot_services, LocateDevicePath) == 0xb8);
static_assert(__builtin_offsetof(efi_boot_services, InstallConfigurationTable) == 0xc0);
static_assert(__builtin_offsetof(efi_boot_services, Exit) == 0xd8);
static_assert(__builtin_offsetof(efi_boot_services, ExitBootServices) == 0xe8);
static_assert(__builtin_offsetof(efi_boot_services, Stall) == 0xf8);
static_assert(__builtin_offsetof(efi_boot_services, DisconnectController) == 0x110);
static_assert(__builtin_offsetof(efi_boot_services, LocateHandleBuffer) == 0x138);
static_assert(__builtin_offsetof(efi_boot_services, LocateProtocol) == 0x140);
static_assert(sizeof(efi_boot_services) == 0x178);

// EFI_RUNTIME_SERVICES (UEFI section 4.5).
struct efi_runtime_services {
    efi_table_header Hdr;
    void* GetTime;
    void* SetTime;
    void* GetWakeupTime;
    void* SetWakeupTime;
    void* SetVirtualAddressMap;
    void* ConvertPointer;
    efi_status(EFIAPI* GetVariable)(const efi_char16* name, const efi_guid* vendor, uint32_t* attributes,
                                    uint64_t* data_size, void* data);
    void* GetNextVariableName;
    efi_status(EFIAPI* SetVariable)(const efi_char16* name, const efi_guid* vendor, uint32_t attributes,
                                    uint64_t data_size, const void* data);
    void* GetNextHighMonotonicCount;
    void* ResetSystem;
    void* UpdateCapsule;
    void* QueryCapsuleCapabilities;
    void* QueryVariableInfo;
};
static_assert(__builtin_offsetof(efi_runtime_services, GetVariable) == 0x48);
static_assert(__builtin_offsetof(efi_runtime_services, SetVariable) == 0x58);
static_assert(sizeof(efi_runtime_services) == 0x88);

// The firmware's text is UTF-16; the image writes it as u"" literals.
inline const efi_char16* efi_text(const char16_t* text) { return reinterpret_cast<const efi_char16*>(text); }

constexpr bool efi_guid_equal(const efi_guid& a, const efi_guid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; i++)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}

}  // namespace varnu
