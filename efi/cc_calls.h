// Services of the confidential-computing guest support that the UEFI front
// end calls. efi/cc_fallbacks.cpp gives weak stand-ins, for a machine
// without SEV-SNP or unaccepted memory, until the real ones are linked.
#pragma once
#include "runtime/types.h"

namespace varnu {

// The SEV status MSR when CPUID reports SEV, else 0.
uint64_t sev_probe_msr();
// 0 unless status has SEV-SNP (bit 2) with features outside the tolerated set;
// then those feature bits.
uint64_t snp_status_bits_outside_mask(uint64_t status);
// Accepts [start, end) on whichever platform the guest runs; returns only
// after success.
void accept_phys_range(uint64_t start, uint64_t end);

}  // namespace varnu
