// The PE entry until the UEFI front end is built: the firmware gets a clean
// "unsupported" answer instead of running code that expects a boot-protocol
// loader.
#include "runtime/types.h"

namespace varnu {

constexpr uint64_t efi_unsupported = 0x8000000000000003ull;

extern "C" __attribute__((ms_abi, used)) uint64_t efi_firmware_entry_point(void* image_handle, void* system_table) {
    return efi_unsupported;
}

}  // namespace varnu
