// SEV start-up: the encryption bit, the SEV status, the CC blob with its
// CPUID table and secrets page, the VMPL the guest runs at, the GHCB
// protocol version, and the self-tests of page tables that carry the
// encryption bit. The 32-bit entry's share is in sev_entry32.*.
#pragma once
#include "runtime/firmware_records.h"
#include "runtime/types.h"

namespace varnu {

struct loader_info_page;

constexpr uint32_t MSR_SEV_STATUS = 0xc0010131;
constexpr uint32_t MSR_SVSM_CAA = 0xc001f000;

// Bits of the SEV status.
constexpr uint64_t SEV_ACTIVE = 1ull << 0;
constexpr uint64_t SEV_ES_ACTIVE = 1ull << 1;
constexpr uint64_t SEV_SNP_ACTIVE = 1ull << 2;
constexpr uint64_t SEV_SECURE_TSC = 1ull << 11;
// SEV-SNP status bits the image cannot run under: all but 0, 1, 2, 7, 8, 9,
// 11, 14, 17, 18 and 23.
constexpr uint64_t SNP_UNSUPPORTED_STATUS_BITS = 0xffffffffff79b478ull;

constexpr uint32_t CC_BLOB_MAGIC = 0x45444d41;  // "AMDE"
// The firmware's configuration table that holds the CC blob.
inline constexpr efi_guid cc_blob_guid = {
    0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};

// The CC blob that firmware or a boot loader hands over.
struct cc_blob_record {
    uint32_t magic;
    uint32_t unread0;
    uint64_t secrets_phys;
    uint32_t secrets_len;
    uint32_t unread1;
    uint64_t cpuid_phys;
    uint32_t cpuid_len;
    uint32_t unread2;
};
static_assert(sizeof(cc_blob_record) == 0x28);
static_assert(__builtin_offsetof(cc_blob_record, secrets_phys) == 0x08);
static_assert(__builtin_offsetof(cc_blob_record, secrets_len) == 0x10);
static_assert(__builtin_offsetof(cc_blob_record, cpuid_phys) == 0x18);
static_assert(__builtin_offsetof(cc_blob_record, cpuid_len) == 0x20);

// Fields of the SEV-SNP secrets page the image reads.
constexpr uint32_t SECRETS_SVSM_SIZE = 0x148;
constexpr uint32_t SECRETS_SVSM_CAA = 0x150;
constexpr uint32_t SECRETS_SVSM_VMPL = 0x15c;

extern "C" {
// The encryption bit as a mask; 0 without memory encryption.
extern uint64_t cc_encrypt_mask;
// The SEV status (1 from the 32-bit entry when an encryption bit exists,
// then the status MSR from the start-up).
extern uint64_t sev_msr_snapshot;
// Scratch of the self-tests.
extern uint64_t cbit_probe_word;
}
extern uint8_t validate_needs_touch;
extern uint8_t guest_vmpl;
extern uint64_t svsm_area_phys;
extern uint8_t snp_known_active;

extern "C" void sev_startup(loader_info_page* page);
uint64_t sev_probe_msr();
uint64_t snp_status_bits_outside_mask(uint64_t status);
uint64_t sev_before_cr3_switch(uint64_t top);
uint64_t enc_bit_selftest64(uint64_t top);
void snp_feature_gate();
bool snp_detect_cached();

}  // namespace varnu
