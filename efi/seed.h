// Firmware randomness and Secure Boot: bytes from the RNG protocol, the seed
// table handed to the kernel, and the Secure Boot state of the page.
#pragma once
#include "efi/efi_types.h"

namespace varnu {

// The configuration table of the kernel's seed (also the vendor GUID of the
// "RandomSeed" variable).
struct __attribute__((packed)) efi_seed_table {
    uint32_t size;
    uint8_t bits[];
};

// A seed table of this length at most, left by an earlier loader, is merged.
constexpr uint32_t efi_seed_merge_limit = 512;
constexpr uint32_t efi_rng_seed_bytes = 32;

// GetRNG with the firmware's default algorithm.
efi_status efi_rng_fill(uint64_t size, void* buffer);

// Installs a seed table of RNG bytes, the "RandomSeed" variable (deleted
// once read) and an earlier loader's seed.
efi_status efi_install_seed_table();

enum : uint8_t {
    EFI_SECUREBOOT_UNSET = 0,
    EFI_SECUREBOOT_UNKNOWN = 1,
    EFI_SECUREBOOT_DISABLED = 2,
    EFI_SECUREBOOT_ENABLED = 3,
};

// The state for the page's uefi_sb_state.
uint8_t efi_secure_boot_state();

}  // namespace varnu
