// The firmware protocols and tables that the UEFI front end uses, with their
// GUIDs, as the UEFI standard, the PI standard and the TCG firmware profile
// publish them. Members the image never calls are untyped slots that keep
// the offsets right.
#pragma once
#include "efi/efi_types.h"

namespace varnu {

// ---- GUIDs of protocols ----
inline constexpr efi_guid EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Used by initrd.cpp to find the handle behind the vendor media path and its LoadFile interface.
inline constexpr efi_guid EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
// Looked up both on the handle found through a converted text path and on the image's own
// DeviceHandle.
inline constexpr efi_guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Selects the information type that GetInfo writes: an efi_file_info_header followed by the file
// name.
inline constexpr efi_guid EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// initrd.cpp locates this once and caches it in efi_text_to_path_proto.
inline constexpr efi_guid EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
inline constexpr efi_guid EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
inline constexpr efi_guid EFI_EDID_ACTIVE_PROTOCOL_GUID = {
    0xbd8c1056, 0x9f36, 0x44ec, {0x92, 0xa8, 0xa6, 0x33, 0x7f, 0x81, 0x79, 0x86}};
inline constexpr efi_guid EFI_EDID_DISCOVERED_PROTOCOL_GUID = {
    0x1c0c34f6, 0xd380, 0x41fa, {0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa}};
inline constexpr efi_guid EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr efi_guid EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
inline constexpr efi_guid EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
inline constexpr efi_guid EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
inline constexpr efi_guid EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
inline constexpr efi_guid EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
inline constexpr efi_guid EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
// A firmware protocol that accepts all memory before the image leaves boot
// services; only its GUID and its first member are known.
inline constexpr efi_guid efi_memory_accept_protocol = {
    0xc5a010fe, 0x38a7, 0x4531, {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};

// ---- GUIDs of configuration tables and variables ----
inline constexpr efi_guid DXE_SERVICES_TABLE_GUID = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
inline constexpr efi_guid EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
inline constexpr efi_guid EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};
inline constexpr efi_guid EFI_GLOBAL_VARIABLE_GUID = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
inline constexpr efi_guid MOK_VARIABLE_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// Tables this image installs for the kernel.
inline constexpr efi_guid VARNU_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
// Like the other table GUIDs below, used as the key for InstallConfigurationTable.
inline constexpr efi_guid VARNU_EFI_MEMMAP_TABLE_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
inline constexpr efi_guid VARNU_EFI_SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
inline constexpr efi_guid VARNU_EFI_EVENT_LOG_TABLE_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// ---- Loaded Image ----
struct efi_loaded_image_protocol {
    uint32_t Revision;
    efi_handle ParentHandle;
    efi_system_table* SystemTable;
    // The device the image was loaded from; the initrd code falls back to the file system on this
    // handle.
    efi_handle DeviceHandle;
    efi_device_path* FilePath;
    void* Reserved;
    // The initrd code halves this to get UTF-16 units, so an odd trailing byte is ignored.
    uint32_t LoadOptionsSize;  // bytes
    // The initrd code reads this text through load_u16 because, once efi_unwrap_load_option has
    // run, it may start at an odd address.
    void* LoadOptions;
    void* ImageBase;
    uint64_t ImageSize;
    uint32_t ImageCodeType;
    uint32_t ImageDataType;
    void* Unload;
};
// These checks tie the layout to 64-bit firmware; a slot miscounted above fails the build instead
// of calling the wrong entry.
static_assert(__builtin_offsetof(efi_loaded_image_protocol, DeviceHandle) == 0x18);
static_assert(__builtin_offsetof(efi_loaded_image_protocol, LoadOptionsSize) == 0x30);
static_assert(__builtin_offsetof(efi_loaded_image_protocol, LoadOptions) == 0x38);
static_assert(sizeof(efi_loaded_image_protocol) == 0x60);

// ---- Load File 2 ----
struct efi_load_file2_protocol {
    // Called once with a zero size and no buffer to learn the size (EFI_BUFFER_TOO_SMALL), then
    // again with the buffer. buffer_size is in/out.
    efi_status(EFIAPI* LoadFile)(efi_load_file2_protocol* self, efi_device_path* file_path, bool boot_policy,
                                 uint64_t* buffer_size, void* buffer);
};

// ---- File system ----
constexpr uint64_t EFI_FILE_MODE_READ = 1;

struct efi_file_protocol {
    uint64_t Revision;
    // Opens name relative to self; names use backslash separators, so the initrd code converts '/'
    // before calling.
    efi_status(EFIAPI* Open)(efi_file_protocol* self, efi_file_protocol** new_handle, const efi_char16* name,
                             uint64_t open_mode, uint64_t attributes);
    // Both opened files and volume roots must be closed.
    efi_status(EFIAPI* Close)(efi_file_protocol* self);
    void* Delete;
    // buffer_size goes in as the space available and comes back as the bytes read.
    efi_status(EFIAPI* Read)(efi_file_protocol* self, uint64_t* buffer_size, void* buffer);
    void* Write;
    void* GetPosition;
    void* SetPosition;
    // buffer_size is in/out; for EFI_FILE_INFO_ID the buffer gets the fixed header and then the
    // name.
    efi_status(EFIAPI* GetInfo)(efi_file_protocol* self, const efi_guid* type, uint64_t* buffer_size,
                                void* buffer);
    void* SetInfo;
    void* Flush;
};
static_assert(__builtin_offsetof(efi_file_protocol, Read) == 0x20);
static_assert(__builtin_offsetof(efi_file_protocol, GetInfo) == 0x40);

struct efi_simple_file_system_protocol {
    uint64_t Revision;
    // Returns the volume's root directory, which is then used to open files by path.
    efi_status(EFIAPI* OpenVolume)(efi_simple_file_system_protocol* self, efi_file_protocol** root);
};

struct efi_time {
    uint16_t Year;
    uint8_t Month, Day, Hour, Minute, Second, Pad1;
    uint32_t Nanosecond;
    int16_t TimeZone;
    uint8_t Daylight, Pad2;
};
// Three of these make up the fixed part of the file information record.
static_assert(sizeof(efi_time) == 16);

// EFI_FILE_INFO; the name follows the fixed part.
struct efi_file_info_header {
    // The size of the whole record, name included.
    uint64_t Size;
    // The bytes of file data; the initrd code allocates and reads exactly this many.
    uint64_t FileSize;
    uint64_t PhysicalSize;
    efi_time CreateTime;
    efi_time LastAccessTime;
    efi_time ModificationTime;
    uint64_t Attribute;
};
// The file name therefore starts at byte 80 of the record.
static_assert(sizeof(efi_file_info_header) == 80);

// ---- Device Path From Text ----
struct efi_device_path_from_text_protocol {
    void* ConvertTextToDeviceNode;
    // Returns null when the text cannot be converted; the caller checks for null before
    // LocateDevicePath.
    efi_device_path*(EFIAPI* ConvertTextToDevicePath)(const efi_char16* text);
};

// ---- Graphics Output ----
enum : uint32_t {
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    // Only with this format do the masks in PixelInformation describe the pixel layout.
    PixelBitMask = 2,
    // The mode offers block transfers only, with no directly writable framebuffer.
    PixelBltOnly = 3,
};

struct efi_pixel_bitmask {
    // efi_gop_mode_depth spans these masks when the format is PixelBitMask; for the other formats
    // they are not used.
    uint32_t RedMask, GreenMask, BlueMask, ReservedMask;
};

struct efi_graphics_output_mode_information {
    uint32_t Version;
    uint32_t HorizontalResolution;
    uint32_t VerticalResolution;
    uint32_t PixelFormat;
    efi_pixel_bitmask PixelInformation;
    // Can exceed HorizontalResolution, so a row's stride must be taken from this field.
    uint32_t PixelsPerScanLine;
};
static_assert(sizeof(efi_graphics_output_mode_information) == 36);

struct efi_graphics_output_protocol_mode {
    // Valid mode numbers run from 0 to MaxMode - 1.
    uint32_t MaxMode;
    uint32_t Mode;
    // Describes the current mode only; information about other modes comes from QueryMode.
    efi_graphics_output_mode_information* Info;
    uint64_t SizeOfInfo;
    efi_physical_address FrameBufferBase;
    uint64_t FrameBufferSize;
};
static_assert(sizeof(efi_graphics_output_protocol_mode) == 40);

struct efi_graphics_output_protocol {
    // Reports one mode's information; mode must be below Mode->MaxMode.
    efi_status(EFIAPI* QueryMode)(efi_graphics_output_protocol* self, uint32_t mode, uint64_t* size_of_info,
                                  efi_graphics_output_mode_information** info);
    // Changes the current mode; afterwards Mode, Info and the framebuffer fields describe the new
    // mode.
    efi_status(EFIAPI* SetMode)(efi_graphics_output_protocol* self, uint32_t mode);
    void* Blt;
    efi_graphics_output_protocol_mode* Mode;
};

// EDID Active and EDID Discovered share one layout.
struct efi_edid_protocol {
    // Zero means the display reported no EDID; efi_configure_display hands out 128 bytes.
    uint32_t SizeOfEdid;
    uint8_t* Edid;
};

// ---- PCI I/O ----
enum : uint32_t {
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
};

struct efi_pci_io_protocol;
using efi_pci_io_config_fn = efi_status(EFIAPI*)(efi_pci_io_protocol* self, uint32_t width, uint32_t offset,
                                                 uint64_t count, void* buffer);

struct efi_pci_io_protocol {
    void* PollMem;
    void* PollIo;
    void* MemRead;
    void* MemWrite;
    void* IoRead;
    void* IoWrite;
    // The config fn type is shared by reads and writes; width selects the access size from the
    // EfiPciIoWidth values, and count is the number of such items.
    efi_pci_io_config_fn PciRead;
    efi_pci_io_config_fn PciWrite;
    void* CopyMem;
    void* Map;
    void* Unmap;
    void* AllocateBuffer;
    void* FreeBuffer;
    void* Flush;
    // Reports the device's PCI segment, bus, device and function numbers.
    efi_status(EFIAPI* GetLocation)(efi_pci_io_protocol* self, uint64_t* segment, uint64_t* bus,
                                    uint64_t* device, uint64_t* function);
    void* Attributes;
    void* GetBarAttributes;
    void* SetBarAttributes;
    // Size of the device's option ROM image, in bytes.
    uint64_t RomSize;
    void* RomImage;
};
// Fixes the offsets of the four members read here, so a miscounted slot fails the build.
static_assert(__builtin_offsetof(efi_pci_io_protocol, PciRead) == 0x30);
static_assert(__builtin_offsetof(efi_pci_io_protocol, GetLocation) == 0x70);
static_assert(__builtin_offsetof(efi_pci_io_protocol, RomSize) == 0x90);
static_assert(__builtin_offsetof(efi_pci_io_protocol, RomImage) == 0x98);

// ---- RNG ----
struct efi_rng_protocol {
    void* GetInfo;
    // Fills length bytes of value; the algorithm argument selects the generator, for example
    // EFI_RNG_ALGORITHM_RAW.
    efi_status(EFIAPI* GetRNG)(efi_rng_protocol* self, const efi_guid* algorithm, uint64_t length, uint8_t* value);
};

// ---- TCG2 and confidential-computing measurement ----
enum : uint32_t {
    EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1,
    // Event log in the crypto-agile format.
    EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2,
};

struct efi_tcg2_protocol {
    void* GetCapability;
    // Reports where the event log starts and where its last entry is, and whether it was
    // truncated.
    efi_status(EFIAPI* GetEventLog)(efi_tcg2_protocol* self, uint32_t format, efi_physical_address* location,
                                    efi_physical_address* last_entry, bool* truncated);
    // Hashes data_size bytes at data, extends a PCR and logs the event.
    efi_status(EFIAPI* HashLogExtendEvent)(efi_tcg2_protocol* self, uint64_t flags, efi_physical_address data,
                                           uint64_t data_size, void* event);
    void* SubmitCommand;
    void* GetActivePcrBanks;
    void* SetActivePcrBanks;
    void* GetResultOfSetActivePcrBanks;
};

struct efi_cc_measurement_protocol {
    void* GetCapability;
    efi_status(EFIAPI* GetEventLog)(efi_cc_measurement_protocol* self, uint32_t format,
                                    efi_physical_address* location, efi_physical_address* last_entry,
                                    bool* truncated);
    // Same call as in TCG2, but it extends a confidential-computing measurement register instead
    // of a PCR.
    efi_status(EFIAPI* HashLogExtendEvent)(efi_cc_measurement_protocol* self, uint64_t flags,
                                           efi_physical_address data, uint64_t data_size, void* event);
    // Maps a TPM PCR number to the measurement register that stands for it.
    efi_status(EFIAPI* MapPcrToMrIndex)(efi_cc_measurement_protocol* self, uint32_t pcr, uint32_t* mr_index);
};
// Fixes the offset of MapPcrToMrIndex so that a miscounted slot fails the build.
static_assert(__builtin_offsetof(efi_cc_measurement_protocol, MapPcrToMrIndex) == 0x18);

// ---- Memory Attribute ----
struct efi_memory_attribute_protocol {
    efi_status(EFIAPI* GetMemoryAttributes)(efi_memory_attribute_protocol* self, efi_physical_address base,
                                            uint64_t length, uint64_t* attributes);
    // Sets attribute bits on a range; ClearMemoryAttributes removes them.
    efi_status(EFIAPI* SetMemoryAttributes)(efi_memory_attribute_protocol* self, efi_physical_address base,
                                            uint64_t length, uint64_t attributes);
    efi_status(EFIAPI* ClearMemoryAttributes)(efi_memory_attribute_protocol* self, efi_physical_address base,
                                              uint64_t length, uint64_t attributes);
};

// ---- Memory acceptance (first member only) ----
struct efi_memory_accept_interface {
    efi_status(EFIAPI* AcceptAll)(efi_memory_accept_interface* self);
};

// ---- DXE services (PI standard, volume 2) ----
constexpr uint64_t DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;  // "DXE_SERV"

enum : uint32_t {
    // Memory of this type is ordinary system RAM.
    EfiGcdMemoryTypeSystemMemory = 2,
    EfiGcdMemoryTypeMoreReliable = 5,
};

struct efi_gcd_memory_space_descriptor {
    efi_physical_address BaseAddress;
    uint64_t Length;
    uint64_t Capabilities;
    uint64_t Attributes;
    // Compared with the EfiGcdMemoryType values above.
    uint32_t GcdMemoryType;
    efi_handle ImageHandle;
    efi_handle DeviceHandle;
};
// The 4-byte type field is padded to 8 bytes, so the record is 56 bytes.
static_assert(sizeof(efi_gcd_memory_space_descriptor) == 56);

struct efi_dxe_services_table {
    efi_table_header Hdr;
    void* AddMemorySpace;
    void* AllocateMemorySpace;
    void* FreeMemorySpace;
    void* RemoveMemorySpace;
    // Fills descriptor for the memory region that contains base.
    efi_status(EFIAPI* GetMemorySpaceDescriptor)(efi_physical_address base,
                                                 efi_gcd_memory_space_descriptor* descriptor);
    // Sets the given memory attributes on base up to base + length.
    efi_status(EFIAPI* SetMemorySpaceAttributes)(efi_physical_address base, uint64_t length,
                                                 uint64_t attributes);
    void* GetMemorySpaceMap;
};
// Fixes the offsets of the two members used here, so a miscounted slot fails the build.
static_assert(__builtin_offsetof(efi_dxe_services_table, GetMemorySpaceDescriptor) == 0x38);
static_assert(__builtin_offsetof(efi_dxe_services_table, SetMemorySpaceAttributes) == 0x40);

}  // namespace varnu
