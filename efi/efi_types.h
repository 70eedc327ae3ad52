// UEFI records as the UEFI standard publishes them (chapter 4, EFI System
// Table), for the UEFI front end: its status codes, services and text
// protocols. Field names keep their published spelling. The records that
// code outside the front end reads too (system table, configuration tables,
// memory descriptors) are in runtime/firmware_records.h.
#pragma once
#include "runtime/firmware_records.h"
#include "runtime/types.h"

namespace varnu {

// Every call into the firmware uses the firmware's calling convention.
#define EFIAPI __attribute__((ms_abi))

using efi_status = uint64_t;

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

}  // namespace varnu
