// The initrd on the UEFI path: from a boot manager through the Load File 2
// protocol on a fixed vendor media path, or else from "initrd=" files read
// through the firmware's file system; measured and announced to the kernel
// in a configuration table.
#pragma once
#include "efi/efi_protocols.h"

namespace varnu {

// The configuration table that announces the initrd.
struct efi_initrd_location {
    uint64_t base;
    uint64_t size;
};

struct __attribute__((packed)) efi_initrd_media_path_record {
    efi_device_path vendor;
    efi_guid guid;
    efi_device_path end;
};
static_assert(sizeof(efi_initrd_media_path_record) == 24);
extern const efi_initrd_media_path_record efi_initrd_media_path;

// The Device Path From Text protocol, once found.
extern efi_device_path_from_text_protocol* efi_text_to_path_proto;

// EFI_FILE_INFO with room for a 255-unit name and its NUL: 0x250 bytes.
struct efi_file_info_record {
    efi_file_info_header header;
    efi_char16 name[256];
};
static_assert(sizeof(efi_file_info_record) == 0x250);
extern efi_file_info_record efi_file_info_buffer;

constexpr uint64_t efi_file_read_chunk = 0x100000;

// Loads, measures and announces the initrd unless "noinitrd"; without any
// initrd the result is EFI_SUCCESS and *out is left alone. The Load File 2
// way may use any memory below hard; the files stay below soft when they can.
efi_status efi_locate_and_measure_initrd(efi_loaded_image_protocol* image, uint64_t soft, uint64_t hard,
                                         efi_initrd_location** out);

// Reads every file that the load options name after option (UTF-16, its
// length in bytes) into one block of pages, one after the other.
// EFI_NOT_READY (address and size 0) when no file or only empty ones.
efi_status efi_load_option_files(efi_loaded_image_protocol* image, const efi_char16* option, uint32_t option_bytes,
                                 uint64_t soft, uint64_t hard, uint64_t* out_address, uint64_t* out_size);

}  // namespace varnu
