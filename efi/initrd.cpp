/*
 * Loads the initial ramdisk and publishes where it lies. It first asks a LoadFile2 handle reached
 * through the vendor media path built from VARNU_EFI_INITRD_MEDIA_GUID. If no such handle exists,
 * it reads every file named by an "initrd=" item in the image's load options and joins them in one
 * page block. On success it measures the data, puts base and size in a pool record and installs
 * that record as a configuration table under the same GUID. efi_file_info_buffer is shared
 * scratch: it first holds the file name, and then GetInfo overwrites it with the file's
 * information.
 */
#include "efi/initrd.h"

#include "efi/alloc.h"
#include "efi/cmdline.h"
#include "efi/console.h"
#include "efi/measure.h"
#include "efi/options.h"
#include "efi/system_table.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"
#include "runtime/unaligned.h"

namespace varnu {

// Vendor media node (type 4, subtype 3) 20 bytes long (4-byte header plus 16-byte GUID), then a
// 4-byte end node. LocateDevicePath walks this chain to find a handle that carries LoadFile2.
const efi_initrd_media_path_record efi_initrd_media_path = {
    {4, 3, {sizeof(efi_device_path) + sizeof(efi_guid), 0}},  // vendor-defined media path
    VARNU_EFI_INITRD_MEDIA_GUID,
    {0x7f, 0xff, {sizeof(efi_device_path), 0}},  // end of the entire path
};

// Null until open_volume first locates the protocol; it is kept afterwards, so the firmware is
// searched only once.
efi_device_path_from_text_protocol* efi_text_to_path_proto;
efi_file_info_record efi_file_info_buffer;

namespace {

constexpr char16_t initrd_option[] = u"initrd=";
// A name has at most this many units, and name[name_units] receives the terminator, so the name
// buffer must hold at least 256 units.
constexpr uint32_t name_units = 255;

// Rounds up to a whole page. With 4096-byte pages, 5000 becomes 8192 and 4096 stays 4096; this
// needs EFI_PAGE_SIZE to be a power of two.
uint64_t page_bytes(uint64_t size) { return (size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1); }

efi_status load_from_media_path(uint64_t hard, uint64_t* base, uint64_t* size) {
    efi_boot_services* bs = efi_boot();
    auto* path = const_cast<efi_device_path*>(&efi_initrd_media_path.vendor);
    efi_handle handle;
    // A failure here, EFI_NOT_FOUND included, is returned unchanged, because the caller falls back
    // to the load options only on EFI_NOT_FOUND. On success, path is advanced to the part after
    // the matched device, and that remainder is what LoadFile receives.
    efi_status status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status != EFI_SUCCESS) return status;
    void* interface;
    status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
    if (status != EFI_SUCCESS) return status;
    auto* lf2 = static_cast<efi_load_file2_protocol*>(interface);

    uint64_t bytes = 0;
    // A probe with a zero size and no buffer must fail with EFI_BUFFER_TOO_SMALL, which writes the
    // needed size into bytes; any other answer counts as no initrd.
    if (lf2->LoadFile(lf2, path, false, &bytes, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
    uint64_t pages;
    status = efi_pages_under_limit(bytes, &pages, hard);
    if (status != EFI_SUCCESS) return status;
    uint64_t loaded = bytes;
    // loaded is a separate copy, so bytes still holds the allocated size when the pages are
    // released and when the size is reported.
    if (lf2->LoadFile(lf2, path, false, &loaded, phys_ptr<void>(pages)) != EFI_SUCCESS) {
        efi_release_pages(bytes, pages);
        return EFI_LOAD_ERROR;
    }
    efi_console_printf(EFI_MSG_INFO "Loaded initrd from VARNU_EFI_INITRD_MEDIA_GUID device path\n");
    *base = pages;
    *size = bytes;
    return EFI_SUCCESS;
}

// The volume that holds the file named in efi_file_info_buffer: the one its
// device path names, else the image's own. The name may be replaced by the
// path that remains on that volume.
efi_status open_volume(efi_loaded_image_protocol* image, efi_file_protocol** volume) {
    efi_boot_services* bs = efi_boot();
    efi_char16* name = efi_file_info_buffer.name;
    efi_status outcome = EFI_UNSUPPORTED;
    if (!efi_text_to_path_proto) {
        void* interface = nullptr;
        if (bs->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &interface) == EFI_SUCCESS)
            efi_text_to_path_proto = static_cast<efi_device_path_from_text_protocol*>(interface);
    }
    if (efi_text_to_path_proto) {
        efi_device_path* path = efi_text_to_path_proto->ConvertTextToDevicePath(name);
        efi_handle handle;
        void* interface;
        if (!path || bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &handle) != EFI_SUCCESS ||
            bs->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface) != EFI_SUCCESS) {
            outcome = EFI_NOT_FOUND;
        } else {
            // After LocateDevicePath, path points past the file-system device. Only a media
            // file-path node (type 4, subtype 4) is accepted, because its data is the UTF-16 path
            // on that volume.
            if (path->Type != 4 || path->SubType != 4) {
                efi_console_printf(EFI_MSG_WARN "WARNING: Unexpected device path node type: (%x, %x)\n", path->Type,
                                   path->SubType);
                return EFI_LOAD_ERROR;
            }
            // The path of the media file-path node, bounded so that the name
            // keeps its terminating NUL.
            uint32_t length = load_u16(path->Length);
            // Example: a node length of 24 gives 20 bytes, so 10 units are copied and name[10] is
            // zeroed. A node of 600 is capped at 510 bytes, and the terminator goes to name[255].
            uint32_t bytes = length > sizeof(efi_device_path) ? length - sizeof(efi_device_path) : 0;
            if (bytes > name_units * sizeof(efi_char16)) bytes = name_units * sizeof(efi_char16);
            memcpy(name, path + 1, bytes);
            name[bytes / sizeof(efi_char16)] = 0;
            auto* fs = static_cast<efi_simple_file_system_protocol*>(interface);
            outcome = fs->OpenVolume(fs, volume);
            if (outcome != EFI_SUCCESS) efi_console_printf(EFI_MSG_ERR "ERROR: Failed to open volume\n");
        }
    }
    // Only "no conversion protocol" (EFI_UNSUPPORTED) and "no matching volume" (EFI_NOT_FOUND)
    // fall through to the image's own volume. A success, a bad node or a failed OpenVolume on the
    // named volume is returned as it is.
    if (outcome != EFI_UNSUPPORTED && outcome != EFI_NOT_FOUND) return outcome;

    void* interface;
    efi_status status = bs->HandleProtocol(image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
    if (status != EFI_SUCCESS) {
        efi_console_printf(EFI_MSG_ERR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    auto* fs = static_cast<efi_simple_file_system_protocol*>(interface);
    status = fs->OpenVolume(fs, volume);
    if (status != EFI_SUCCESS) efi_console_printf(EFI_MSG_ERR "ERROR: Failed to open volume\n");
    return status;
}

}  // namespace

// Collects every file named after an occurrence of option in the image's load options, joins them
// in load order in one page block, and writes its address and the total size. It returns
// EFI_NOT_READY when no bytes were loaded. soft is tried before hard only when it is lower.
efi_status efi_load_option_files(efi_loaded_image_protocol* image, const efi_char16* option, uint32_t option_bytes,
                                 uint64_t soft, uint64_t hard, uint64_t* out_address, uint64_t* out_size) {
    if (!out_address || !out_size) return EFI_INVALID_PARAMETER;
    const void* options = image->LoadOptions;
    uint32_t size = image->LoadOptionsSize;
    efi_unwrap_load_option(&options, &size);
    // The text after a device path can start at an odd address: its units
    // are read byte-wise.
    const auto* text = static_cast<const uint8_t*>(options);
    // Null options give zero units, so the search finds nothing and the result is EFI_NOT_READY.
    uint32_t units = text ? size / 2 : 0;
    auto unit = [text](uint32_t i) -> efi_char16 { return load_u16(text + 2 * i); };

    const uint64_t chunk = efi_opt_nochunk ? ~0ull : efi_file_read_chunk;
    const uint32_t option_units = option_bytes / 2;
    uint64_t total = 0, block = 0, block_bytes = 0;
    efi_status status = EFI_SUCCESS;
    uint32_t pos = 0;

    for (;;) {
        // The next occurrence, anywhere, with at least one unit after it.
        bool found = false;
        // The bound keeps at least one unit after the match. With 10 units and a 7-unit option,
        // positions 0 to 2 are tried.
        for (; pos + option_units < units; pos++)
            if (!memcmp(text + 2 * pos, option, option_bytes)) {
                found = true;
                break;
            }
        if (!found) break;
        pos += option_units;
        while (pos < units && (unit(pos) == '/' || unit(pos) == '\\')) pos++;

        efi_char16* name = efi_file_info_buffer.name;
        uint32_t n = 0;
        // A name ends at NUL, newline or space, or after 255 units. Leading slashes were skipped
        // just above.
        while (pos < units && n < name_units) {
            efi_char16 c = unit(pos++);
            if (c == 0 || c == '\n' || c == ' ') break;
            name[n++] = c;
        }
        name[n] = 0;

        efi_file_protocol* volume;
        // Must come after the name is gathered, because open_volume reads the name and may replace
        // it with the path left on the volume that its device path names.
        status = open_volume(image, &volume);
        if (status != EFI_SUCCESS) goto fail;

        // UEFI file names separate directories with backslashes, so forward slashes from the
        // command line are converted.
        for (efi_char16* c = name; *c; c++)
            if (*c == '/') *c = '\\';
        efi_file_protocol* file;
        status = volume->Open(volume, &file, name, EFI_FILE_MODE_READ, 0);
        if (status != EFI_SUCCESS) {
            efi_console_printf(EFI_MSG_ERR "ERROR: Failed to open file: %ls\n", name);
            volume->Close(volume);
            goto fail;
        }
        // The buffer's size caps the reply; a file whose information does not fit makes GetInfo
        // fail, and the whole load fails.
        uint64_t info_size = sizeof efi_file_info_buffer;
        status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, &efi_file_info_buffer);
        if (status != EFI_SUCCESS) {
            efi_console_printf(EFI_MSG_ERR "ERROR: Failed to get file info\n");
            goto close_fail;
        }
        {
            uint64_t file_size = efi_file_info_buffer.header.FileSize;
            uint64_t new_total = total + file_size;
            // A new block is needed only when the page-rounded size grows. With 4096-byte pages, a
            // total of 3000 plus a 1000-byte file still fits in one page. A total of 3000 plus a
            // 2000-byte file needs 8192 bytes, so the 3000 bytes loaded so far are copied into the
            // new block and the old block is freed.
            if (page_bytes(new_total) > page_bytes(total)) {
                uint64_t fresh;
                if (soft < hard) {
                    status = efi_pages_under_limit(new_total, &fresh, soft);
                    // The hard limit is tried only when the soft one runs out of memory; any other
                    // error is final.
                    if (status == EFI_OUT_OF_RESOURCES) status = efi_pages_under_limit(new_total, &fresh, hard);
                } else {
                    status = efi_pages_under_limit(new_total, &fresh, hard);
                }
                if (status != EFI_SUCCESS) {
                    efi_console_printf(EFI_MSG_ERR "ERROR: Failed to allocate memory for files\n");
                    goto close_fail;
                }
                if (block) {
                    memcpy(phys_ptr<void>(fresh), phys_ptr<const void>(block), total);
                    efi_release_pages(block_bytes, block);
                }
                block = fresh;
                // block_bytes can stay below total when later files fit in the same pages.
                // Releasing by block_bytes still frees the right number of pages, because both
                // sizes round to the same page count.
                block_bytes = new_total;
            }
            uint64_t at = block + total, remaining = file_size;
            while (remaining) {
                uint64_t asked = remaining < chunk ? remaining : chunk;
                uint64_t got = asked;
                status = file->Read(file, &got, phys_ptr<void>(at));
                // A read that makes no progress, or claims more than asked,
                // would never end or run past the block.
                if (status == EFI_SUCCESS && (got == 0 || got > asked)) status = EFI_LOAD_ERROR;
                if (status != EFI_SUCCESS) {
                    efi_console_printf(EFI_MSG_ERR "ERROR: Failed to read file\n");
                    goto close_fail;
                }
                at += got;
                remaining -= got;
            }
            file->Close(file);
            volume->Close(volume);
            // total grows only once the whole file has been read, so a failed read never counts
            // partial data.
            total = new_total;
        }
        continue;
    // Reached only with both the file and the volume open; each is closed before the pages are
    // released.
    close_fail:
        file->Close(file);
        volume->Close(volume);
        goto fail;
    }

    *out_address = block;
    *out_size = total;
    // This is also the result when every named file was empty.
    return total ? EFI_SUCCESS : EFI_NOT_READY;

fail:
    efi_release_pages(block_bytes, block);
    return status;
}

// With efi_opt_noinitrd set, returns success without loading anything or installing a table. The
// load options are searched only when the media path yields EFI_NOT_FOUND and an image is given.
efi_status efi_locate_and_measure_initrd(efi_loaded_image_protocol* image, uint64_t soft, uint64_t hard,
                                         efi_initrd_location** out) {
    if (efi_opt_noinitrd) return EFI_SUCCESS;
    efi_boot_services* bs = efi_boot();
    uint64_t base = 0, size = 0;
    efi_status status = load_from_media_path(hard, &base, &size);
    if (status == EFI_NOT_FOUND) {
        if (!image) return EFI_SUCCESS;
        status = efi_load_option_files(image, efi_text(initrd_option), sizeof initrd_option - sizeof(char16_t), soft,
                                       hard, &base, &size);
        // These two results mean "no initrd" rather than an error, so booting goes on with no
        // table installed.
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
        if (status == EFI_SUCCESS) efi_console_printf(EFI_MSG_INFO "Loaded initrd from command line option\n");
    }
    if (status != EFI_SUCCESS) goto fail;

    // Nothing is measured when the size is zero, and a failed measurement is not treated as an
    // error.
    if (size && efi_record_measurement(base, size, MEASURE_INITRD) == EFI_SUCCESS)
        efi_console_printf(EFI_MSG_INFO "Measured initrd data into PCR 9\n");

    efi_initrd_location* location;
    // The record stays allocated, because the configuration table points at it; it is freed only
    // if the install fails.
    status = bs->AllocatePool(EfiLoaderData, sizeof *location, reinterpret_cast<void**>(&location));
    if (status != EFI_SUCCESS) {
        efi_release_pages(size, base);
        goto fail;
    }
    location->base = base;
    location->size = size;
    status = bs->InstallConfigurationTable(&VARNU_EFI_INITRD_MEDIA_GUID, location);
    if (status != EFI_SUCCESS) {
        bs->FreePool(location);
        efi_release_pages(size, base);
        goto fail;
    }
    if (out) *out = location;
    return EFI_SUCCESS;

fail:
    efi_console_printf(EFI_MSG_ERR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}

}  // namespace varnu
