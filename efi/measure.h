// Measured boot: what the image takes in from outside (the load options and
// the initrd) is extended into PCR 9 with a tagged event, and the firmware's
// event log is copied into a configuration table for the kernel.
#pragma once
#include "efi/efi_types.h"

namespace varnu {

enum : uint32_t {
    MEASURE_INITRD = 0,
    MEASURE_LOAD_OPTIONS = 1,
};

// The data of a crypto-agile log's header event begins with these 16 bytes
// (TCG PC Client firmware profile).
inline constexpr char tcg_log_header_signature[16] = "Spec ID Event03";

struct measurement_kind {
    uint32_t pcr;
    uint32_t event_id;   // the tagged event's identifier
    uint32_t text_len;   // with the terminating NUL
    char text[28];
};
extern const measurement_kind measurement_kind_table[2];

// EFI_TCG2_EVENT (and EFI_CC_EVENT) carrying a TCG_PCClientTaggedEvent.
struct __attribute__((packed)) efi_event_tag_record {
    uint32_t size;            // the whole record
    uint32_t header_size;     // 14
    uint16_t header_version;  // 1
    uint32_t pcr_index;       // or the confidential-computing register index
    uint32_t event_type;      // EV_EVENT_TAG
    uint32_t tagged_event_id;
    uint32_t tagged_event_data_size;
    uint8_t tagged_event_data[];
};
static_assert(sizeof(efi_event_tag_record) == 26);

constexpr uint32_t EV_NO_ACTION = 3;
constexpr uint32_t EV_EVENT_TAG = 6;

// Extends the kind's PCR with the digest of [data, data + size) through the
// TCG2 protocol or, without a TPM, the confidential-computing measurement
// protocol. EFI_UNSUPPORTED (silently) when neither exists.
efi_status efi_record_measurement(uint64_t data, uint64_t size, uint32_t kind);

// The configuration table of the copied event log.
struct __attribute__((packed)) efi_event_log_table {
    uint32_t size;              // bytes of the copied log
    uint32_t final_events_size; // bytes of the final-events table's events at the copy
    uint8_t format;             // 1 TCG 1.2, 2 crypto-agile
    uint8_t log[];
};
static_assert(sizeof(efi_event_log_table) == 9);

// Size of a crypto-agile event, checked against the log's first event (the
// log header event); 0 when it cannot be sized.
uint32_t efi_tcg2_event_size(const uint8_t* event, const uint8_t* first);

// Copies the firmware's event log into the table; never stops the boot.
efi_status efi_install_event_log_table();

}  // namespace varnu
