// The kernel command line on the UEFI path: the loaded image's load options
// (UTF-16) turned into NUL-terminated UTF-8 of at most 2047 bytes.
#pragma once
#include "efi/efi_protocols.h"

namespace varnu {

constexpr uint32_t efi_cmdline_limit = 2047;

// Measures the raw load options, unwraps a whole EFI_LOAD_OPTION and
// converts the text into an EfiLoaderData pool block that the kernel keeps.
// Returns the block's address, or 0 when the pool allocation failed.
uint64_t efi_build_utf8_cmdline(efi_loaded_image_protocol* image);

// When the options hold a whole EFI_LOAD_OPTION record (some firmware passes
// the boot option itself), points them at its OptionalData (null when that
// is empty) and sets the size to it; otherwise changes nothing.
void efi_unwrap_load_option(const void** options, uint32_t* size);

#if !defined(VARNU_IMAGE)
// Host tests start each boot afresh: both once-only warnings print again.
void efi_cmdline_reset_warnings_for_test();
#endif

}  // namespace varnu
