// Expansion of the kernel proper: one-shot zstd decompression of the payload
// straight into the output buffer, the move of the ELF file's loadable
// segments to their places in that buffer, and relocation for the chosen
// virtual base.
#pragma once
#include "runtime/types.h"

namespace varnu {

// Reports a decompression failure. fatal_halt on the boot-protocol path (it
// never returns); the UEFI path's callback prints a warning and returns.
using expand_error_fn = void (*)(const char* message);

// Calls the callback once with the message for a zstd error and returns -1.
// status: the low 32 bits of the library's error result taken as signed,
// that is the negated error code.
int zstd_status_to_message(int32_t status, expand_error_fn error_cb);

// Expands the payload to `output` for a kernel that runs at `virt_base` in
// the kernel mapping area (16 MiB being its link address). Returns the entry
// point's offset from the output address, or -1 after a decompression
// failure that the callback reported and returned from. ELF and relocation
// faults stop through fatal_halt.
int64_t expand_payload_image(uint64_t output, uint64_t virt_base, expand_error_fn error_cb);

}  // namespace varnu
