#include "efi/cmdline.h"

#include "efi/console.h"
#include "efi/measure.h"
#include "efi/system_table.h"
#include "runtime/cmdline.h"
#include "runtime/format.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"
#include "runtime/unaligned.h"

namespace varnu {

namespace {

uint8_t warned_load_option;
uint8_t warned_optional_data;

// Attributes other than LOAD_OPTION_ACTIVE, LOAD_OPTION_HIDDEN and the
// category bits mean that the buffer is not a boot option.
constexpr uint32_t load_option_unknown_attributes = 0xffffe0f6;

bool is_high_surrogate(uint16_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(uint16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// UTF-8 length of the options, cut at the last unquoted white space before
// the limit when the whole text does not fit. The units are read byte-wise:
// optional data after a device path can start at an odd address.
uint32_t utf8_length(const uint8_t* units, uint32_t count) {
    uint32_t bytes = 0, cut = 0;
    bool quoted = false;
    for (uint32_t i = 0; i < count; i++) {
        uint16_t u = load_u16(units + 2 * i);
        if (u < 0x80) {
            if (u == 0 || u == '\n') return bytes;
            if (u == '"')
                quoted = !quoted;
            else if ((char_class_table[u] & CC_SPACE) && !quoted)
                cut = bytes;
            bytes += 1;
        } else if (u < 0x800) {
            bytes += 2;
        } else if (is_high_surrogate(u)) {
            if (i + 1 == count) return bytes;
            if (is_low_surrogate(load_u16(units + 2 * (i + 1)))) {
                bytes += 4;
                i++;
            } else {
                bytes += 3;  // written as U+FFFD
            }
        } else {
            bytes += 3;
        }
        if (bytes > efi_cmdline_limit) {
            efi_console_printf(EFI_MSG_ERR "ERROR: Command line is too long: truncated to %d bytes\n", cut);
            return cut;
        }
    }
    return bytes;
}

}  // namespace

void efi_unwrap_load_option(const void** options, uint32_t* size) {
    const auto* p = static_cast<const uint8_t*>(*options);
    uint32_t n = *size;
    if (!p || n <= 5) return;
    if (load_u32(p) & load_option_unknown_attributes) return;
    uint16_t file_path_bytes = load_u16(p + 4);

    // The description: UTF-16 up to its NUL, inside the buffer.
    uint32_t off = 6;
    for (;;) {
        if (n - off < 2) return;
        uint16_t u = load_u16(p + off);
        off += 2;
        if (!u) break;
    }
    uint32_t paths_start = off;
    // The device path, up to the end of the entire path.
    for (;;) {
        if (n - off < 4) return;
        uint8_t type = p[off], subtype = p[off + 1];
        uint16_t length = load_u16(p + off + 2);
        if (length < 4 || length > n - off) return;
        off += length;
        if ((type & 0x7f) == 0x7f && subtype == 0xff) break;
    }
    if (off - paths_start != file_path_bytes) return;

    if (!warned_load_option) {
        warned_load_option = 1;
        efi_console_printf(EFI_MSG_WARN "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!warned_optional_data) {
        warned_optional_data = 1;
        efi_console_printf(EFI_MSG_WARN "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
    *options = off == n ? nullptr : p + off;
    *size = n - off;
}

uint64_t efi_build_utf8_cmdline(efi_loaded_image_protocol* image) {
    const void* options = image->LoadOptions;
    uint32_t size = image->LoadOptionsSize;
    if (size) efi_record_measurement(virt_to_phys(options), size, MEASURE_LOAD_OPTIONS);
    efi_unwrap_load_option(&options, &size);

    uint32_t length = options ? utf8_length(static_cast<const uint8_t*>(options), size / 2) : 0;
    char* line;
    if (efi_boot()->AllocatePool(EfiLoaderData, length + 1, reinterpret_cast<void**>(&line)) != EFI_SUCCESS) return 0;
    snprintf(line, length + 1, "%.*ls", (int)length, options);
    return virt_to_phys(line);
}

#if !defined(VARNU_IMAGE)
void efi_cmdline_reset_warnings_for_test() { warned_load_option = warned_optional_data = 0; }
#endif

}  // namespace varnu
