// The options that steer the UEFI front end itself, read once from the
// converted command line into the variables below. The command line itself
// is left unchanged for the kernel.
#pragma once
#include "efi/efi_types.h"

namespace varnu {

extern uint8_t efi_opt_nokaslr;      // "nokaslr": no randomised placement
extern uint8_t efi_opt_noinitrd;     // "noinitrd": no initrd at all
extern uint8_t efi_opt_no5lvl;       // "no5lvl": the kernel runs with 4-level paging
extern int32_t efi_opt_mem_encrypt;  // "mem_encrypt": 1 on, -1 off, 0 not given
extern uint8_t efi_opt_nochunk;      // "efi=nochunk": files are read in one piece
extern uint8_t efi_opt_novamap;      // "efi=novamap": accumulates; nothing reads it
extern uint8_t efi_spare_flag;       // cleared by every "efi" option; nothing sets it
extern uint8_t efi_disable_pci_dma;  // 1 at load: bus mastering is stopped before the exit

// Reads the options out of the NUL-terminated UTF-8 command line (at most its
// first 2047 bytes) through a pool copy. A null text changes nothing. The
// result is EFI_SUCCESS or the failed pool allocation's status, in which
// case no option has taken effect. Parsing ends at a "--" without a value.
efi_status efi_read_option_words(const char* text);

// 1 while efi_spare_flag is clear.
uint8_t efi_spare_flag_is_clear();

}  // namespace varnu
