// Fake TCG2 and confidential-computing measurement protocols: they record
// every HashLogExtendEvent call (with a copy of its event) and answer
// GetEventLog from fields the test sets.
#pragma once
#include <cstring>
#include <vector>

#include "efi/efi_protocols.h"

namespace varnu::fake {

struct measurement_call {
    uint64_t flags, data, size;
    std::vector<uint8_t> event;
};

struct event_log_answer {
    efi_status status = EFI_SUCCESS;
    efi_physical_address location = 0, last = 0;
};

// One fake serves both measurement protocols: proto comes first so of() can cast the protocol
// pointer back, and each call appends to the vectors below for tests to inspect.
template <typename Protocol>
struct measurer {
    Protocol proto{};  // first: the protocol pointer is the fake
    std::vector<measurement_call> calls;
    efi_status hash_status = EFI_SUCCESS;
    event_log_answer log_v2, log_v1;
    std::vector<uint32_t> log_formats_asked;
    uint32_t mr_index = 2;  // what MapPcrToMrIndex answers
    efi_status map_status = EFI_SUCCESS;
    std::vector<uint32_t> pcrs_mapped;

    static measurer* of(Protocol* p) { return reinterpret_cast<measurer*>(p); }
    // The event's first four bytes hold its total size, and that many bytes are copied; the call
    // is recorded before hash_status is returned, so failed measurements also appear in calls.
    static EFIAPI efi_status hash(Protocol* self, uint64_t flags, efi_physical_address data, uint64_t size,
                                  void* event) {
        auto* m = of(self);
        uint32_t event_size;
        std::memcpy(&event_size, event, 4);
        auto* bytes = static_cast<uint8_t*>(event);
        m->calls.push_back({flags, data, size, std::vector<uint8_t>(bytes, bytes + event_size)});
        return m->hash_status;
    }
    static EFIAPI efi_status get_log(Protocol* self, uint32_t format, efi_physical_address* location,
                                     efi_physical_address* last, bool* truncated) {
        auto* m = of(self);
        m->log_formats_asked.push_back(format);
        // Format 2 reads log_v2 and any other format reads log_v1; truncated is always reported
        // false.
        const event_log_answer& a = format == 2 ? m->log_v2 : m->log_v1;
        *location = a.location;
        *last = a.last;
        *truncated = false;
        return a.status;
    }
    // The PCR is recorded even when map_status is a failure, and in that case index is left
    // untouched.
    static EFIAPI efi_status map(efi_cc_measurement_protocol* self, uint32_t pcr, uint32_t* index) {
        auto* m = reinterpret_cast<measurer*>(self);
        m->pcrs_mapped.push_back(pcr);
        if (m->map_status != EFI_SUCCESS) return m->map_status;
        *index = m->mr_index;
        return EFI_SUCCESS;
    }
    measurer() {
        proto.HashLogExtendEvent = hash;
        proto.GetEventLog = get_log;
        // The requires-expression installs map only when Protocol has a MapPcrToMrIndex member, so
        // the template also builds for protocols without one.
        if constexpr (requires { proto.MapPcrToMrIndex; }) proto.MapPcrToMrIndex = map;
    }
};

using tcg2 = measurer<efi_tcg2_protocol>;
using cc_measurement = measurer<efi_cc_measurement_protocol>;

}  // namespace varnu::fake
