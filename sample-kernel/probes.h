// The relocation probes of reloc_probes.S: absolute references to the
// kernel's own symbols that the boot image must have relocated.
#pragma once
#include <stdint.h>

extern "C" {
// Targets: a code address, read-only data, data and zero-initialised data.
uint64_t probe_code_abs64();
extern const uint64_t probe_target_rodata;
extern uint64_t probe_target_data;
extern uint64_t probe_target_bss;

// The same four targets under their second names, for the checker's own
// references (see reloc_probes.S).
uint64_t probe_code_abs64_at();
extern const uint64_t probe_target_rodata_at;
extern uint64_t probe_target_data_at;
extern uint64_t probe_target_bss_at;

// Fields in data, each listing the four targets in that order.
extern const uint64_t reloc_probe_abs64[4];
extern const int32_t reloc_probe_abs32s[4];
extern const uint32_t reloc_probe_abs32[4];

// Fields in code: immediates loaded by these functions.
uint64_t probe_code_abs32s();     // address of probe_target_rodata
uint32_t probe_code_abs32();      // low half of the address of probe_target_bss

extern char kernel_start[];
extern char bss_start[];
extern char kernel_end[];
}
