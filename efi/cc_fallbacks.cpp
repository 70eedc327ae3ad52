// Weak stand-ins for the confidential-computing services of efi/cc_calls.h:
// the machine has no SEV and hands over no unaccepted memory. A real
// definition anywhere in the link replaces each of them.
#include "efi/cc_calls.h"

#include "runtime/hw.h"

namespace varnu {

__attribute__((weak)) uint64_t sev_probe_msr() { return 0; }

__attribute__((weak)) uint64_t snp_status_bits_outside_mask(uint64_t) { return 0; }

// Without a way to accept memory, unaccepted memory cannot be handed to the
// kernel as usable: stop rather than let it touch memory it may not use.
__attribute__((weak)) void accept_phys_range(uint64_t, uint64_t) {
    for (;;) hw::halt();
}

}  // namespace varnu
