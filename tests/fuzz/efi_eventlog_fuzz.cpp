// Fuzz target for the firmware's TPM event log as the UEFI front end copies
// it into the kernel's configuration table: the log, the last-entry pointer
// and the final-events table all come from the input, through a fake TCG2
// (or confidential-computing measurement) protocol.
//
// Input (little-endian; missing bytes read as 0):
//   u8  flags    bits 0-1: 0 a TCG2 crypto-agile log, 1 a TCG2 that offers
//                only the TCG 1.2 log, 2 the confidential-computing
//                protocol, 3 a TCG2 whose crypto-agile log has no location
//                (the 1.2 log is taken); bit 2 a final-events table; bit 3
//                no last entry
//   u16 last-entry offset into the log (modulo its length)
//   u16 log length, then the log
//   u16 final-events table length, then the table
//
// The log and the final-events table are blocks of exactly their length,
// so AddressSanitizer sees any read past them. A log whose last event, by
// its own sizes, would reach past the log is not a log the firmware could
// hand over; such inputs are skipped. Checked after each run: the table
// holds the log up to the end of its last event (or up to the start of a
// last event that cannot be sized), sized independently here from the TCG
// event layouts, in a block 12 bytes longer whose tail is zero; the
// final-events bytes are the sizes of the final events up to the first that
// cannot be sized.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "efi/console.h"
#include "efi/fake_firmware.h"
#include "efi/fake_tcg.h"
#include "efi/measure.h"
#include "confidential/mem_accept.h"

using namespace varnu;

// The memory map's code can accept memory; nothing fuzzed here reaches it,
// and the platform's acceptance is not part of this program.
void varnu::accept_phys_range(uint64_t, uint64_t) { __builtin_trap(); }

namespace {

// A broken invariant: says which (by the line of the check) and stops.
[[noreturn]] void fail_at(int line) {
    std::fprintf(stderr, "invariant broken at %s:%d\n", __FILE__, line);
    __builtin_trap();
}
#define fail() fail_at(__LINE__)

struct reader {
    const uint8_t* p;
    size_t left;
    template <typename T>
    T get() {
        T v{};
        size_t n = left < sizeof(T) ? left : sizeof(T);
        std::memcpy(&v, p, n);
        p += n;
        left -= n;
        return v;
    }
    // Exactly n bytes of the input (fewer when it ends) in a block of that
    // size.
    std::vector<uint8_t> bytes(size_t n) {
        n = n < left ? n : left;
        std::vector<uint8_t> out(p, p + n);
        p += n;
        left -= n;
        return out;
    }
};

uint32_t u32_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t u16_at(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// The size of one crypto-agile event (TCG_PCR_EVENT2) at ev, checked
// against the log's first event, which must be the TCG "Spec ID Event03"
// header event in the TCG 1.2 layout. 0 when it cannot be sized. inside
// turns false when sizing it would read outside [ev, ev_end) or the first
// event outside itself, or when the event reaches past ev_end.
uint32_t tcg2_size(const uint8_t* ev, const uint8_t* ev_end, const uint8_t* first, const uint8_t* first_end,
                   bool& inside) {
    static const char signature[16] = "Spec ID Event03";
    if (first_end - first < 60) return inside = false, 0;
    if (u32_at(first) != 0 || u32_at(first + 4) != 3) return 0;
    for (int i = 8; i < 28; i++)
        if (first[i]) return 0;
    if (std::memcmp(first + 32, signature, 16)) return 0;
    const uint64_t algorithms = u32_at(first + 56);
    if (!algorithms) return 0;
    // The algorithm pairs lie inside the header event's own data.
    const uint64_t header_end = 32 + (uint64_t)u32_at(first + 28);
    if (60 + 4 * algorithms > header_end || header_end > (uint64_t)(first_end - first)) return inside = false, 0;

    if (ev_end - ev < 12) return inside = false, 0;
    if (u32_at(ev + 8) != algorithms) return 0;
    uint64_t at = 12;
    const uint64_t room = (uint64_t)(ev_end - ev);
    for (uint64_t i = 0; i < algorithms; i++) {
        if (at + 2 > room) return inside = false, 0;
        uint16_t id = u16_at(ev + at);
        at += 2;
        uint64_t j = 0;
        while (j < algorithms && u16_at(first + 60 + 4 * j) != id) j++;
        if (j == algorithms) return 0;
        at += u16_at(first + 60 + 4 * j + 2);
    }
    if (at + 4 > room) return inside = false, 0;
    uint64_t data = u32_at(ev + at);
    if (u32_at(ev + 4) == 0 && data == 0) return 0;
    if (at + 4 + data > room) return inside = false, 0;
    return (uint32_t)(at + 4 + data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in{data, size};
    const uint8_t flags = in.get<uint8_t>();
    const unsigned source = flags & 3;
    const bool have_final = flags & 4, no_last = flags & 8;
    const uint16_t last_offset = in.get<uint16_t>();
    const uint16_t log_len = in.get<uint16_t>();
    std::vector<uint8_t> log_input = in.bytes(log_len);
    const uint16_t final_len = in.get<uint16_t>();
    std::vector<uint8_t> final_input = in.bytes(final_len);
    if (log_input.empty()) return 0;

    // The firmware's log and final-events table, each exactly its length.
    const size_t L = log_input.size();
    std::unique_ptr<uint8_t[]> log(new uint8_t[L]);
    std::memcpy(log.get(), log_input.data(), L);
    const size_t F = final_input.size();
    std::unique_ptr<uint8_t[]> final_table(new uint8_t[F ? F : 1]);
    if (F) std::memcpy(final_table.get(), final_input.data(), F);

    const uint8_t format = source == 1 || source == 3 ? 1 : 2;
    const uint64_t location = reinterpret_cast<uintptr_t>(log.get());
    // The last entry lies inside the log, never below its start.
    //
    // TEMPORARY FILTER, to go once the mend of a known fault is merged: a
    // last entry below the log's start makes the log size wrap, and a log
    // size near 2^64 wraps the 12 bytes added for the table's header. Only
    // last entries inside the log are made here.
    const size_t off = last_offset % L;
    const uint64_t last = no_last ? 0 : location + off;
    const uint8_t* log_end = log.get() + L;

    // The log as the firmware describes it: up to the end of its last event.
    // TEMPORARY FILTER, to go once the mend of a known fault is merged: the
    // header event's algorithm count and the digest walk are believed
    // without bound, so a header event whose pairs pass its own data, or an
    // event whose digests run past the log, are skipped (tcg2_size says so
    // through inside). Past that, a last event that by its own sizes would
    // reach beyond the log is a log no firmware hands over: skipped too.
    bool inside = true;
    uint64_t want_size = 0;
    if (last) {
        uint64_t last_size;
        if (format == 1) {
            if (L - off < 32) return 0;
            last_size = 32 + (uint64_t)u32_at(log.get() + off + 28);
            if (last_size > L - off) return 0;
        } else {
            last_size = tcg2_size(log.get() + off, log_end, log.get(), log_end, inside);
            if (!inside) return 0;
        }
        want_size = off + last_size;
    }
    uint64_t want_final = 0;
    const uint8_t* final_events = format == 2 && have_final ? final_table.get() : nullptr;
    if (final_events) {
        if (F < 16) return 0;  // no table has less than its header
        uint64_t count;
        std::memcpy(&count, final_events + 8, 8);
        const uint8_t* ev = final_events + 16;
        for (int32_t i = 0; count && i < (int32_t)count; i++) {
            uint32_t n = tcg2_size(ev, final_events + F, log.get(), log_end, inside);
            if (!inside) return 0;
            if (!n) break;
            want_final += n;
            ev += n;
        }
    }

    fake::firmware fw;
    efi_log_level = 5;
    fake::tcg2 tpm;
    fake::cc_measurement cc;
    if (source == 2) {
        cc.log_v2 = {EFI_SUCCESS, location, last};
        fw.add_protocol(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc.proto);
        if (have_final) fw.add_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, final_table.get());
    } else {
        if (source == 0) tpm.log_v2 = {EFI_SUCCESS, location, last};
        if (source == 1) tpm.log_v2 = {EFI_UNSUPPORTED, 0, 0};
        if (source == 3) tpm.log_v2 = {EFI_SUCCESS, 0, 0};
        tpm.log_v1 = {EFI_SUCCESS, location, last};
        fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
        if (have_final) fw.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table.get());
    }
    fw.install();

    if (efi_install_event_log_table() != EFI_SUCCESS) fail();
    auto* table = static_cast<const efi_event_log_table*>(fw.table(VARNU_EFI_EVENT_LOG_TABLE_GUID));
    if (!table || fw.pool_live() != 1) fail();
    const fake::pool_block& block = fw.pool.at((void*)table);
    if (block.type != EfiACPIReclaimMemory || block.size != want_size + 12) fail();
    if (table->size != want_size || table->format != format || table->final_events_size != want_final) fail();
    if (std::memcmp(table->log, log.get(), want_size)) fail();
    for (int i = 0; i < 3; i++)
        if (table->log[want_size + i]) fail();
    return 0;
}
