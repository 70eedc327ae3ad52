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
//                no last entry; bits 4-5 where the last entry lies: 0 or 3
//                inside the log, 1 below the log's start (by the offset
//                + 1), 2 4 GiB + the offset past the log's start, where the
//                log's bytes from the offset on stand again
//   u16 last-entry offset (inside the log: modulo its length)
//   u16 log length, then the log
//   u16 final-events table length, then the table
//
// The log lies in simulated memory at a physical address above every host
// pointer, in a block of exactly its length; the final-events table is a
// block of exactly its length; so AddressSanitizer sees any read past
// them, and a read of a last entry named below the log finds nothing.
//
// Expected, from an independent reading of the TCG event layouts:
//  - a last entry below the log's start, or a log that runs 4 GiB or more
//    from its start to the end of its last entry, is refused: no table, no
//    allocation, and the warning "Malformed event log, not installing it";
//  - otherwise the table holds the log up to the end of its last entry (or
//    up to its start when the entry cannot be sized), in a block 12 bytes
//    longer whose tail is zero; the final-events bytes are the sizes of the
//    final events up to the first that cannot be sized;
//  - crypto-agile events are sized only against a header event that lies
//    in the log: before the last entry, or as the last entry itself, with
//    its algorithm pairs inside its own data. An empty log (no last entry)
//    has no header, so no final event is counted.
//
// Inputs that no firmware hands over are skipped: a last entry whose own
// fields, as its format lays them out, run past the end of the log (the
// firmware's log ends where its last entry ends), and a final-events table
// shorter than its header or holding fewer events than it counts. A far
// last entry (bits 4-5 = 2) stands 4 GiB on, and only the log's first bytes
// and that entry are backed here: a header that would reach into the gap is
// skipped too.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "confidential/mem_accept.h"
#include "efi/console.h"
#include "efi/fake_firmware.h"
#include "efi/fake_tcg.h"
#include "efi/measure.h"
#include "fakes/sim_memory.h"
#include "fuzz/fuzz_support.h"

using namespace varnu;

// The memory map's code can accept memory; nothing fuzzed here reaches it,
// and the platform's acceptance is not part of this program.
void varnu::accept_phys_range(uint64_t, uint64_t) { __builtin_trap(); }

namespace {

constexpr uint64_t log_phys = 1ull << 52;  // above every host pointer
constexpr uint64_t far_distance = 1ull << 32;

uint32_t u32_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t u16_at(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// The log's header event (TCG "Spec ID Event03", in the TCG 1.2 layout:
// data size at 28, data from 32, the algorithm count at 56 and the
// {algorithm, digest size} pairs from 60). Read only when the whole event,
// 32 bytes and its data, lies in the log.
struct header {
    uint64_t algorithms = 0;  // 0: not a header events can be sized against
    const uint8_t* pairs = nullptr;
};

header read_header(const uint8_t* h) {
    static const char signature[16] = "Spec ID Event03";
    const uint64_t data = u32_at(h + 28);
    if (u32_at(h) != 0 || u32_at(h + 4) != 3) return {};
    for (int i = 8; i < 28; i++)
        if (h[i]) return {};
    // Signature, platform class, versions and word size, the count: 28
    // bytes before the pairs, all inside the data.
    if (data < 28 || std::memcmp(h + 32, signature, 16)) return {};
    const uint64_t algorithms = u32_at(h + 56);
    if (!algorithms || 28 + 4 * algorithms > data) return {};
    return {algorithms, h + 60};
}

// The size of one crypto-agile event (TCG_PCR_EVENT2) at ev, of which room
// bytes are there, against a valid header: 0 when it cannot be sized (its
// digest count is not the header's, an algorithm is not the header's, an
// empty event of type 0, 4 GiB or more). past turns true when sizing would
// read beyond room; the event's data may still pass room (the caller looks).
uint64_t tcg2_size(const uint8_t* ev, uint64_t room, const header& h, bool& past) {
    if (room < 12) return past = true, 0;
    if (u32_at(ev + 8) != h.algorithms) return 0;
    uint64_t at = 12;
    for (uint64_t i = 0; i < h.algorithms; i++) {
        if (at + 2 > room) return past = true, 0;
        const uint16_t id = u16_at(ev + at);
        at += 2;
        uint64_t j = 0;
        while (j < h.algorithms && u16_at(h.pairs + 4 * j) != id) j++;
        if (j == h.algorithms) return 0;
        at += u16_at(h.pairs + 4 * j + 2);
    }
    if (at + 4 > room) return past = true, 0;
    const uint64_t data = u32_at(ev + at);
    if (u32_at(ev + 4) == 0 && data == 0) return 0;
    const uint64_t size = at + 4 + data;
    return size > 0xffffffffu ? 0 : size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reader in{data, size};
    const uint8_t flags = in.get<uint8_t>();
    const unsigned source = flags & 3, place = flags >> 4 & 3;
    const bool have_final = flags & 4, no_last = flags & 8;
    const bool below = place == 1, far = place == 2;
    const uint16_t last_offset = in.get<uint16_t>();
    const std::vector<uint8_t> log_input = in.bytes(in.get<uint16_t>());
    const std::vector<uint8_t> final_input = in.bytes(in.get<uint16_t>());
    if (log_input.empty()) return 0;

    // The firmware's log at log_phys and its final-events table, each
    // exactly its length.
    const uint64_t L = log_input.size();
    fake::phys_window log_mem(log_phys, L);
    std::memcpy(log_mem.host(), log_input.data(), L);
    const uint8_t* log = log_mem.host();
    const uint64_t F = final_input.size();
    std::unique_ptr<uint8_t[]> final_table(new uint8_t[F ? F : 1]);
    if (F) std::memcpy(final_table.get(), final_input.data(), F);

    const uint8_t format = source == 1 || source == 3 ? 1 : 2;
    const uint64_t off = last_offset % L;
    // The last entry's bytes are the log's from off on, wherever it lies.
    const uint8_t* last_event = log + off;
    const uint64_t room = L - off;
    uint64_t distance = off, last = log_phys + off;
    std::unique_ptr<fake::phys_window> far_mem;
    if (no_last) {
        last = 0;
    } else if (below) {
        last = log_phys - 1 - last_offset;
    } else if (far) {
        distance = far_distance + off;
        last = log_phys + distance;
        far_mem = std::make_unique<fake::phys_window>(last, room);
        std::memcpy(far_mem->host(), last_event, room);
    }

    // Whether crypto-agile events can be sized: the header lies whole in
    // the log, as its last entry or ending where the last entry starts.
    header hdr;
    if (format == 2 && last && !below) {
        const bool fixed_part = L >= 32;
        const uint64_t header_end = fixed_part ? 32 + (uint64_t)u32_at(log + 28) : 0;
        bool in_log;
        if (distance == 0) {
            if (!fixed_part || header_end > L) return 0;  // the log's only entry passes its end
            in_log = true;
        } else {
            in_log = distance >= 32 && header_end <= distance;
            if (far && (!fixed_part || (in_log && header_end > L))) return 0;  // in the gap not backed here
        }
        if (in_log) hdr = read_header(log);
    }

    bool refused = last && below;
    uint64_t want_size = 0;
    if (last && !below) {
        uint64_t last_size = 0;
        if (format == 1) {
            if (room < 32) return 0;  // a TCG 1.2 event has 32 bytes before its data
            last_size = 32 + (uint64_t)u32_at(last_event + 28);
        } else if (hdr.algorithms) {
            bool past = false;
            last_size = tcg2_size(last_event, room, hdr, past);
            if (past) return 0;
        }
        want_size = distance + last_size;
        refused = distance > 0xffffffffu || want_size > 0xffffffffu;
        if (!refused && want_size > L) return 0;  // the last entry's data passes the log's end
    }

    uint64_t want_final = 0;
    const bool final_walk = format == 2 && have_final;
    if (final_walk && !refused) {
        if (F < 16) return 0;  // no table is shorter than its header
        uint64_t count;
        std::memcpy(&count, final_table.get() + 8, 8);
        uint64_t at = 16;
        for (int32_t i = 0; hdr.algorithms && count && i < (int32_t)count; i++) {
            bool past = false;
            const uint64_t n = tcg2_size(final_table.get() + at, F - at, hdr, past);
            if (past || n > F - at) return 0;  // fewer events than the count says
            if (!n) break;
            want_final += n;
            at += n;
        }
    }

    fake::firmware fw;
    efi_log_level = 5;
    fake::tcg2 tpm;
    fake::cc_measurement cc;
    if (source == 2) {
        cc.log_v2 = {EFI_SUCCESS, log_phys, last};
        fw.add_protocol(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc.proto);
        if (have_final) fw.add_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, final_table.get());
    } else {
        if (source == 0) tpm.log_v2 = {EFI_SUCCESS, log_phys, last};
        if (source == 1) tpm.log_v2 = {EFI_UNSUPPORTED, 0, 0};
        if (source == 3) tpm.log_v2 = {EFI_SUCCESS, 0, 0};
        tpm.log_v1 = {EFI_SUCCESS, log_phys, last};
        fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
        if (have_final) fw.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table.get());
    }
    fw.install();

    const efi_status status = efi_install_event_log_table();
    const auto* table = static_cast<const efi_event_log_table*>(fw.table(VARNU_EFI_EVENT_LOG_TABLE_GUID));
    if (refused) {
        if (status == EFI_SUCCESS || table || fw.count("AllocatePool") || fw.pool_live()) fail();
        if (fw.console_text() != "EFI stub: WARNING: Malformed event log, not installing it\r\n") fail();
        return 0;
    }
    if (status != EFI_SUCCESS || !table || fw.pool_live() != 1 || !fw.console_text().empty()) fail();
    const fake::pool_block& block = fw.pool.at((void*)table);
    if (block.type != EfiACPIReclaimMemory || block.size != want_size + 12) fail();
    if (table->size != want_size || table->format != format || table->final_events_size != want_final) fail();
    if (std::memcmp(table->log, log, want_size)) fail();
    for (int i = 0; i < 3; i++)
        if (table->log[want_size + i]) fail();
    return 0;
}
