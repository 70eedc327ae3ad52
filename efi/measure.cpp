#include "efi/measure.h"

#include "efi/console.h"
#include "efi/efi_protocols.h"
#include "efi/system_table.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"
#include "runtime/unaligned.h"

namespace varnu {

const measurement_kind measurement_kind_table[2] = {
    {9, 0x8f3b22ec, 13, "Varnu initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

constexpr uint32_t event_header_size = 14;  // from header_size to tagged_event_id

template <typename T>
T* locate(const efi_guid& guid) {
    void* interface = nullptr;
    if (efi_boot()->LocateProtocol(&guid, nullptr, &interface) != EFI_SUCCESS) return nullptr;
    return static_cast<T*>(interface);
}

efi_status measure_warning(uint32_t kind, efi_status status) {
    efi_console_printf(EFI_MSG_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n", (int)kind, status);
    return status;
}

// The log header event (TCG "Spec ID Event03"), in the TCG 1.2 layout: its
// data size at 28, its data from 32, the algorithm count at 56 and the
// {algorithm, digest size} pairs from 60.
constexpr uint32_t header_data_size = 28;
constexpr uint32_t header_data = 32;
constexpr uint32_t header_count = 56;
constexpr uint32_t header_pairs = 60;

// The header's algorithm count, 0 when first is no header event: PCR 0,
// EV_NO_ACTION, a zero digest, the signature, and pairs that lie inside the
// header's own data (a count from firmware would otherwise send the digest
// lookups anywhere). The signature and the count are read only when the
// data holds them: a header that is the log's only entry ends with its data.
uint32_t header_algorithms(const uint8_t* first) {
    if (load_u32(first) != 0 || load_u32(first + 4) != EV_NO_ACTION) return 0;
    for (int i = 0; i < 20; i++)
        if (first[8 + i]) return 0;
    uint32_t data_size = load_u32(first + header_data_size);
    if (data_size < header_pairs - header_data) return 0;
    if (memcmp(first + header_data, tcg_log_header_signature, sizeof tcg_log_header_signature)) return 0;
    uint32_t algorithms = load_u32(first + header_count);
    uint64_t pairs_end = (uint64_t)(header_pairs - header_data) + 4ull * algorithms;
    if (pairs_end > data_size) return 0;
    return algorithms;
}

efi_status malformed_log() {
    efi_console_printf(EFI_MSG_WARN "WARNING: Malformed event log, not installing it\n");
    return EFI_INVALID_PARAMETER;
}

}  // namespace

efi_status efi_record_measurement(uint64_t data, uint64_t size, uint32_t kind) {
    const measurement_kind& entry = measurement_kind_table[kind];
    efi_event_tag_record head{};
    head.size = sizeof(efi_event_tag_record) + entry.text_len;
    head.header_size = event_header_size;
    head.header_version = 1;
    head.pcr_index = entry.pcr;
    head.event_type = EV_EVENT_TAG;

    auto* tcg2 = locate<efi_tcg2_protocol>(EFI_TCG2_PROTOCOL_GUID);
    efi_cc_measurement_protocol* cc = nullptr;
    if (!tcg2) {
        cc = locate<efi_cc_measurement_protocol>(EFI_CC_MEASUREMENT_PROTOCOL_GUID);
        if (!cc) return EFI_UNSUPPORTED;
        uint32_t mr_index = 0;
        efi_status status = cc->MapPcrToMrIndex(cc, entry.pcr, &mr_index);
        if (status != EFI_SUCCESS) return measure_warning(kind, status);
        head.pcr_index = mr_index;
    }

    efi_event_tag_record* event;
    efi_status status = efi_boot()->AllocatePool(EfiLoaderData, head.size, reinterpret_cast<void**>(&event));
    if (status != EFI_SUCCESS) return measure_warning(kind, status);
    memcpy(event, &head, sizeof head);
    event->tagged_event_id = entry.event_id;
    event->tagged_event_data_size = entry.text_len;
    memcpy(event->tagged_event_data, entry.text, entry.text_len);

    // The digest covers the data; the text only says what it was.
    if (tcg2)
        status = tcg2->HashLogExtendEvent(tcg2, 0, data, size, event);
    else
        status = cc->HashLogExtendEvent(cc, 0, data, size, event);
    if (status != EFI_SUCCESS) measure_warning(kind, status);
    efi_boot()->FreePool(event);
    return status;
}

uint32_t efi_tcg2_event_size(const uint8_t* event, const uint8_t* first) {
    uint32_t algorithms = header_algorithms(first);
    if (!algorithms) return 0;

    if (load_u32(event + 8) != algorithms) return 0;
    const uint8_t* p = event + 12;
    for (uint32_t i = 0; i < algorithms; i++) {
        uint16_t id = load_u16(p);
        p += 2;
        uint32_t j = 0;
        for (; j < algorithms; j++)
            if (load_u16(first + header_pairs + 4 * j) == id) break;
        if (j == algorithms) return 0;
        p += load_u16(first + header_pairs + 4 * j + 2);
    }
    uint32_t data_size = load_u32(p);
    if (load_u32(event + 4) == 0 && data_size == 0) return 0;
    // An event of 4 GiB or more has no 32-bit size: it cannot be sized.
    uint64_t size = (uint64_t)(p - event) + 4 + data_size;
    return size > 0xffffffffu ? 0 : (uint32_t)size;
}

efi_status efi_install_event_log_table() {
    efi_boot_services* bs = efi_boot();
    efi_physical_address location = 0, last = 0;
    bool truncated;
    uint8_t format;
    const uint8_t* final_events = nullptr;
    efi_status status;

    if (auto* tcg2 = locate<efi_tcg2_protocol>(EFI_TCG2_PROTOCOL_GUID)) {
        status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
        if (status != EFI_SUCCESS || !location) {
            status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated);
            if (status != EFI_SUCCESS) return status;
            format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        } else {
            format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
            final_events = static_cast<const uint8_t*>(efi_config_table_by_guid(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
        }
    } else {
        auto* cc = locate<efi_cc_measurement_protocol>(EFI_CC_MEASUREMENT_PROTOCOL_GUID);
        if (!cc) return EFI_NOT_FOUND;
        status = cc->GetEventLog(cc, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
        final_events = static_cast<const uint8_t*>(efi_config_table_by_guid(EFI_CC_FINAL_EVENTS_TABLE_GUID));
        if (status != EFI_SUCCESS) return status;
        format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    }
    if (!location) return EFI_NOT_FOUND;

    const uint8_t* log = phys_ptr<const uint8_t>(location);
    // Events of the crypto-agile format are sized against the log's header
    // event. An empty log (no last entry) has none. When other events
    // follow it, the header must end before the last one: its digest sizes
    // are then bounded by the log itself. A last entry inside the header's
    // first 32 bytes leaves no room for it, and its data size is not read.
    bool sizable = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 && last;
    if (sizable && last > location)
        sizable = last - location >= header_data &&
                  header_data + (uint64_t)load_u32(log + header_data_size) <= last - location;

    uint64_t log_size = 0;
    if (last) {
        // The copy runs from the log's start to the end of its last entry,
        // and the table's 32-bit size must hold it.
        if (last < location) return malformed_log();
        const uint8_t* last_event = phys_ptr<const uint8_t>(last);
        uint64_t last_size = 0;
        if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
            last_size = 32ull + load_u32(last_event + 28);
        else if (sizable)
            last_size = efi_tcg2_event_size(last_event, log);
        log_size = (last - location) + last_size;
        if (last - location > 0xffffffffu || log_size > 0xffffffffu) return malformed_log();
    }

    efi_event_log_table* table;
    status = bs->AllocatePool(EfiACPIReclaimMemory, log_size + 12, reinterpret_cast<void**>(&table));
    if (status != EFI_SUCCESS) {
        efi_console_printf(EFI_MSG_ERR "ERROR: Unable to allocate memory for event log\n");
        return status;
    }

    uint32_t final_bytes = 0;
    if (final_events && sizable) {
        uint64_t count;
        memcpy(&count, final_events + 8, 8);
        const uint8_t* event = final_events + 16;
        for (int32_t i = 0; count && i < (int32_t)count; i++) {
            uint32_t size = efi_tcg2_event_size(event, log);
            if (!size) break;
            final_bytes += size;
            event += size;
        }
    }

    memset(table, 0, log_size + 12);
    table->size = (uint32_t)log_size;
    table->final_events_size = final_bytes;
    table->format = format;
    memcpy(table->log, log, log_size);
    status = bs->InstallConfigurationTable(&VARNU_EFI_EVENT_LOG_TABLE_GUID, table);
    if (status != EFI_SUCCESS) bs->FreePool(table);
    return status;
}

}  // namespace varnu
