// The UEFI front end's option variables back at their load-time values, so
// each test starts from what the firmware's loader gives the image.
#pragma once
#include "efi/console.h"
#include "efi/display.h"
#include "efi/options.h"

namespace varnu::fixture {

inline void reset_efi_options() {
    efi_opt_nokaslr = efi_opt_noinitrd = efi_opt_no5lvl = efi_opt_nochunk = efi_opt_novamap = 0;
    efi_spare_flag = 0;
    efi_disable_pci_dma = 1;
    efi_opt_mem_encrypt = 0;
    efi_log_level = 5;
    efi_video_request = {};
}

}  // namespace varnu::fixture
