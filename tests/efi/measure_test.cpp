/*
 * Tests the measurement and event-log code against fake firmware, a fake TCG2 protocol and a fake
 * confidential-computing protocol. efi_record_measurement is checked for the event bytes it hands
 * the protocol, for the TPM winning when both protocols are present, and for how it reports
 * failures. efi_tcg2_event_size gets logs built byte by byte with log_builder and must return 0
 * for any event it cannot size. efi_install_event_log_table is checked for the copy it publishes,
 * the final events it counts and the logs it refuses. SetUp installs a fresh fake firmware for
 * each Measure test, and each test registers its protocol on a new handle before calling the code.
 */
#include "efi/measure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "efi/console.h"
#include "efi/fake_firmware.h"
#include "efi/fake_tcg.h"

using namespace varnu;

namespace {

// ---- event logs as bytes ----

struct log_builder {
    std::vector<uint8_t> bytes;
    std::vector<size_t> starts;
    void u8(uint8_t v) { bytes.push_back(v); }
    // The low byte goes first, so u32 writes its four bytes from low to high.
    void u16(uint16_t v) { u8((uint8_t)v), u8((uint8_t)(v >> 8)); }
    void u32(uint32_t v) { u16((uint16_t)v), u16((uint16_t)(v >> 16)); }
    void fill(size_t n, uint8_t v) { bytes.insert(bytes.end(), n, v); }

    // The first event of a crypto-agile log (TCG 1.2 layout).
    void spec_id(const std::vector<std::pair<uint16_t, uint16_t>>& algorithms, const char* signature = "Spec ID Event03",
                 uint32_t pcr = 0) {
        // Layout: PCR (4 bytes), type 3 (4 bytes), a 20-byte all-zero digest, the data size at
        // offset 28, then the data from offset 32; tests patch offset 28 and the algorithm count
        // at offset 56 directly.
        starts.push_back(bytes.size());
        u32(pcr);
        u32(3);
        fill(20, 0);
        // Signature, platform class, versions and sizes, the count, the
        // pairs, the vendor information size.
        u32((uint32_t)(16 + 4 + 4 + 4 + 4 * algorithms.size() + 1));
        // With the two algorithms of sha256_sha1 the data size is 16 + 12 + 8 + 1 = 37, so the
        // pairs end at offset 68, one byte before the data ends.
        std::vector<uint8_t> sig(16, 0);
        // The signature is copied without its terminator into 16 zeroed bytes, so the 15-character
        // default leaves one zero at the end.
        std::memcpy(sig.data(), signature, std::strlen(signature));
        bytes.insert(bytes.end(), sig.begin(), sig.end());
        u32(0);           // platform class
        fill(4, 0);       // versions, uintn size
        u32((uint32_t)algorithms.size());
        for (auto [id, size] : algorithms) u16(id), u16(size);
        u8(0);            // vendor information size
    }
    // A crypto-agile event on PCR 9: PCR, type, digest count, then each digest as its algorithm id
    // followed by size bytes of 0xd1, then the data size and data bytes of 0xe2. A non-negative
    // count is written in place of the real number of digests, so the count and the digests that
    // follow can disagree.
    void event2(uint32_t type, const std::vector<std::pair<uint16_t, uint16_t>>& digests, size_t data,
                int count = -1) {
        starts.push_back(bytes.size());
        u32(9);
        u32(type);
        u32(count < 0 ? (uint32_t)digests.size() : (uint32_t)count);
        for (auto [id, size] : digests) u16(id), fill(size, 0xd1);
        u32((uint32_t)data);
        fill(data, 0xe2);
    }
    // A TCG 1.2 event on PCR 9 of type 6 with a fixed 20-byte digest, so the event is 32 bytes
    // plus its data; event12(8) is 40 bytes.
    void event12(size_t data) {
        starts.push_back(bytes.size());
        u32(9);
        u32(6);
        fill(20, 0xd2);
        u32((uint32_t)data);
        fill(data, 0xe3);
    }
    // The log's address, as the firmware hands it out: the bytes are lent
    // to the code where they lie (again when they have moved or grown).
    std::shared_ptr<fake::host_mapping> lent;
    size_t lent_size = 0;
    // The mapping is rebuilt whenever it no longer matches the vector's buffer address or size, so
    // a log that grew after an earlier base() call is mapped again as a whole; the old mapping is
    // dropped first.
    uint64_t base() {
        if (!lent || lent->address() != reinterpret_cast<uintptr_t>(bytes.data()) || lent_size != bytes.size()) {
            lent.reset();
            lent = std::make_shared<fake::host_mapping>(bytes.data(), bytes.size());
            lent_size = bytes.size();
        }
        return lent->address();
    }
    uint64_t at(size_t index) { return base() + starts[index]; }
    // Event i runs to the next event's start, or to the end of the bytes if it is the last event.
    size_t size_of(size_t index) {
        return (index + 1 < starts.size() ? starts[index + 1] : bytes.size()) - starts[index];
    }
};

// Pairs of algorithm id and digest size, in this order, used both for the Spec ID event's list and
// for the digests event2 writes.
const std::vector<std::pair<uint16_t, uint16_t>> sha256_sha1 = {{0x0b, 32}, {0x04, 20}};

class Measure : public ::testing::Test {
protected:
    fake::firmware fw;
    void SetUp() override {
        fw.install();
        efi_log_level = 5;
    }
    // The table efi_install_event_log_table publishes, or null when none is installed.
    const efi_event_log_table* table() {
        return static_cast<const efi_event_log_table*>(fw.table(VARNU_EFI_EVENT_LOG_TABLE_GUID));
    }
};

TEST_F(Measure, TaggedEventThroughTheTpm) {
    fake::tcg2 tpm;
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    // MEASURE_INITRD reaches the TPM with flags 0 and with the caller's address and length
    // unchanged; only the event bytes are built by the code.
    EXPECT_EQ(efi_record_measurement(0x12345000, 777, MEASURE_INITRD), EFI_SUCCESS);
    ASSERT_EQ(tpm.calls.size(), 1u);
    const auto& c = tpm.calls[0];
    EXPECT_EQ(c.flags, 0u);
    EXPECT_EQ(c.data, 0x12345000u);
    EXPECT_EQ(c.size, 777u);
    // The expected event holds its total size 39 at offset 0, the header size 14 at offset 4, PCR
    // 9 at offset 10 and type 6 at offset 14. Four tag bytes sit at offset 18, the description
    // length 13 at offset 22, and the NUL-terminated description starts at offset 26; 26 + 13 =
    // 39.
    const uint8_t want[] = {39, 0, 0, 0, 14, 0, 0, 0, 1, 0, 9, 0, 0, 0, 6, 0, 0, 0, 0xec, 0x22, 0x3b, 0x8f,
                            13, 0, 0, 0, 'V', 'a', 'r', 'n', 'u', ' ', 'i', 'n', 'i', 't', 'r', 'd', 0};
    EXPECT_EQ(c.event, std::vector<uint8_t>(want, want + sizeof want));
    // The event buffer is EfiLoaderData pool memory and is freed before the call returns.
    EXPECT_EQ(fw.pool_live(), 0u);
    EXPECT_EQ(fw.pool_requests[0].type, EfiLoaderData);

    ASSERT_EQ(efi_record_measurement(1, 1, MEASURE_LOAD_OPTIONS), EFI_SUCCESS);
    const auto& e = tpm.calls[1].event;
    // The description is 25 characters plus a NUL, so this event is 26 + 26 = 52 bytes; byte 18,
    // the first tag byte, differs from the initrd event's.
    EXPECT_EQ(e.size(), 52u);
    EXPECT_EQ(e[18], 0xed);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data() + 26)), "LOADED_IMAGE::LoadOptions");
}

TEST_F(Measure, ConfidentialComputingRegisterIndex) {
    fake::cc_measurement cc;
    cc.mr_index = 3;
    fw.add_protocol(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc.proto);
    EXPECT_EQ(efi_record_measurement(0x1000, 10, MEASURE_LOAD_OPTIONS), EFI_SUCCESS);
    // PCR 9 is passed to the protocol's mapping call, and the event carries the returned register
    // index, 3, at offset 10, where the TPM event carries the PCR.
    EXPECT_EQ(cc.pcrs_mapped, std::vector<uint32_t>{9});
    ASSERT_EQ(cc.calls.size(), 1u);
    EXPECT_EQ(cc.calls[0].event[10], 3);

    // A failed mapping is reported with the event kind (1 for load options) and the status, and
    // the event is not logged.
    cc.map_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(efi_record_measurement(0x1000, 10, MEASURE_LOAD_OPTIONS), EFI_DEVICE_ERROR);
    EXPECT_EQ(cc.calls.size(), 1u);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n");
}

TEST_F(Measure, TpmIsPreferred) {
    fake::tcg2 tpm;
    fake::cc_measurement cc;
    fw.add_protocol(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc.proto);
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    // With both protocols present only the TPM is used, and the confidential-computing protocol is
    // not even asked to map a PCR.
    EXPECT_EQ(efi_record_measurement(0x1000, 10, MEASURE_INITRD), EFI_SUCCESS);
    EXPECT_EQ(tpm.calls.size(), 1u);
    EXPECT_TRUE(cc.calls.empty());
    EXPECT_TRUE(cc.pcrs_mapped.empty());
}

TEST_F(Measure, NoMeasurementProtocol) {
    // Without either protocol the call returns EFI_UNSUPPORTED before allocating anything, and it
    // prints nothing.
    EXPECT_EQ(efi_record_measurement(0x1000, 10, MEASURE_INITRD), EFI_UNSUPPORTED);
    EXPECT_TRUE(fw.console.empty());
    EXPECT_EQ(fw.count("AllocatePool"), 0);
}

TEST_F(Measure, Failures) {
    fake::tcg2 tpm;
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    // The event buffer cannot be allocated; its status is handed back and reported with event kind
    // 0 for the initrd.
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_record_measurement(0x1000, 10, MEASURE_INITRD), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000009\r\n");
    fw.clear_console();
    // A refused extension is reported and handed back; the block is freed.
    tpm.hash_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(efi_record_measurement(0x1000, 10, MEASURE_INITRD), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n");
    EXPECT_EQ(fw.pool_live(), 0u);
}

// efi_tcg2_event_size returns an event's length in bytes, or 0 when the event cannot be sized
// against the Spec ID event passed as the log's first event.
TEST(EventSize, CryptoAgileEvents) {
    log_builder b;
    b.spec_id(sha256_sha1);
    b.event2(6, sha256_sha1, 10);
    b.event2(6, {{0x04, 20}, {0x0b, 32}}, 0);   // any order of digests
    b.event2(6, {{0x0b, 32}}, 5, 2);             // digest count differs from the algorithm count
    b.event2(6, {{0x0b, 32}, {0x0c, 48}}, 5);    // unknown algorithm
    b.event2(0, sha256_sha1, 0);                 // type 0 and size 0
    b.event2(3, sha256_sha1, 0);                 // EV_NO_ACTION, empty
    const uint8_t* first = b.bytes.data();
    auto size = [&](size_t i) { return efi_tcg2_event_size(b.bytes.data() + b.starts[i], first); };
    EXPECT_EQ(size(1), b.size_of(1));
    // 12 header bytes, two pairs of algorithm id and digest, the 4-byte data size and 10 data
    // bytes: 82 in all.
    EXPECT_EQ(size(1), 12u + 2 + 32 + 2 + 20 + 4 + 10);
    EXPECT_EQ(size(2), b.size_of(2));
    // Events 3 to 5 are refused: a digest count of 2 over a single digest, an algorithm the Spec
    // ID event does not list, and an event of type 0. An empty event of type 3 is still sized.
    EXPECT_EQ(size(3), 0u);
    EXPECT_EQ(size(4), 0u);
    EXPECT_EQ(size(5), 0u);
    EXPECT_EQ(size(6), b.size_of(6));
}

TEST(EventSize, TheFirstEventMustBeASpecIdEvent) {
    struct row {
        const char* why;
        std::vector<std::pair<uint16_t, uint16_t>> algorithms;
        const char* signature;
        uint32_t pcr;
    };
    const row rows[] = {
        {"no algorithms", {}, "Spec ID Event03", 0},
        {"other signature", sha256_sha1, "Spec ID Event02", 0},
        {"other PCR", sha256_sha1, "Spec ID Event03", 1},
    };
    // Each row spoils one property of the first event, after which the well-formed event that
    // follows must be unsizable.
    for (const auto& r : rows) {
        log_builder b;
        b.spec_id(r.algorithms, r.signature, r.pcr);
        b.event2(6, sha256_sha1, 10);
        EXPECT_EQ(efi_tcg2_event_size(b.bytes.data() + b.starts[1], b.bytes.data()), 0u) << r.why;
    }
    log_builder b;
    b.spec_id(sha256_sha1);
    // Offset 10 lies in the first event's 20-byte digest (offsets 8 to 27), which must be all
    // zero.
    b.bytes[10] = 1;  // a digest byte of the first event
    b.event2(6, sha256_sha1, 10);
    EXPECT_EQ(efi_tcg2_event_size(b.bytes.data() + b.starts[1], b.bytes.data()), 0u);
}

// The header's count is the firmware's word: the pairs it promises must lie
// inside the header's own data, or nothing can be sized against it.
TEST(EventSize, TheHeaderHoldsItsOwnPairs) {
    struct row {
        const char* why;
        uint32_t count;        // written over the header's algorithm count
        int32_t size_adjust;   // added to the header's data size
        bool sized;
    };
    const row rows[] = {
        {"as built", 2, 0, true},
        {"pairs end exactly at the data's end", 2, -1, true},
        {"one pair more than the data holds", 3, -1, false},
        {"a count of 2^32 - 1", 0xffffffffu, 0, false},
        {"data too short for the count itself", 2, -9, false},
    };
    for (const auto& r : rows) {
        log_builder b;
        b.spec_id(sha256_sha1);
        b.event2(6, sha256_sha1, 10);
        // The event's digest count is set to match the header's, so only the header's own bounds
        // decide the outcome.
        std::memcpy(b.bytes.data() + 56, &r.count, 4);
        std::memcpy(b.bytes.data() + b.starts[1] + 8, &r.count, 4);  // the event's digest count
        uint32_t header_size;
        // As built, the header's data is 37 bytes and its pairs end at offset 68, one byte short
        // of the data's end, so an adjustment of -1 still holds them.
        std::memcpy(&header_size, b.bytes.data() + 28, 4);
        header_size += r.size_adjust;
        std::memcpy(b.bytes.data() + 28, &header_size, 4);
        uint32_t size = efi_tcg2_event_size(b.bytes.data() + b.starts[1], b.bytes.data());
        EXPECT_EQ(size, r.sized ? b.size_of(1) : 0u) << r.why;
    }
}

TEST(EventSize, AnEventOfFourGiBCannotBeSized) {
    // 72 bytes before the data: header, two digests, the data size.
    const std::pair<uint32_t, uint32_t> rows[] = {{0xffffffffu - 72, 0xffffffffu}, {0xffffffffu, 0}};
    for (auto [data, size] : rows) {
        log_builder b;
        b.spec_id(sha256_sha1);
        b.event2(6, sha256_sha1, 0);
        // The last four bytes are the event's data size, since the event was built with no data;
        // none of the claimed data bytes exist.
        std::memcpy(b.bytes.data() + b.bytes.size() - 4, &data, 4);
        EXPECT_EQ(efi_tcg2_event_size(b.bytes.data() + b.starts[1], b.bytes.data()), size) << data;
    }
}

// A final-events table: an 8-byte version of 1, an 8-byte event count, then a log's events from
// index from onward, without its Spec ID event; the count may disagree with the events copied.
struct final_events {
    std::vector<uint8_t> bytes;
    final_events(uint64_t count, const log_builder& events, size_t from) {
        bytes.resize(16);
        uint64_t version = 1;
        std::memcpy(bytes.data(), &version, 8);
        std::memcpy(bytes.data() + 8, &count, 8);
        bytes.insert(bytes.end(), events.bytes.begin() + (long)events.starts[from], events.bytes.end());
    }
};

TEST_F(Measure, CryptoAgileLogWithFinalEvents) {
    log_builder log;
    log.spec_id(sha256_sha1);
    log.event2(6, sha256_sha1, 10);
    log.event2(6, sha256_sha1, 30);
    log_builder extra;
    extra.spec_id(sha256_sha1);
    extra.event2(6, sha256_sha1, 1);
    extra.event2(6, sha256_sha1, 2);
    extra.event2(6, {{0x0c, 48}}, 3);  // cannot be sized: the walk stops
    extra.event2(6, sha256_sha1, 4);
    final_events fin(4, extra, 1);
    fw.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.bytes.data());

    fake::tcg2 tpm;
    tpm.log_v2 = {EFI_SUCCESS, log.base(), log.at(2)};
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    ASSERT_EQ(efi_install_event_log_table(), EFI_SUCCESS);
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->size, log.bytes.size());
    // final_events_size sums only the two events before the unsizable one, not the four events the
    // table claims.
    EXPECT_EQ(table()->final_events_size, extra.size_of(1) + extra.size_of(2));
    EXPECT_EQ(table()->format, 2);
    EXPECT_EQ(std::memcmp(table()->log, log.bytes.data(), log.bytes.size()), 0);
    // The copy lives in EfiACPIReclaimMemory pool 12 bytes longer than the log, and the three
    // bytes after the log are zero.
    const auto& block = fw.pool[(void*)table()];
    EXPECT_EQ(block.type, EfiACPIReclaimMemory);
    EXPECT_EQ(block.size, log.bytes.size() + 12);
    for (int i = 0; i < 3; i++) EXPECT_EQ(table()->log[log.bytes.size() + i], 0);
    // Only format 2 is requested, because it succeeded with a log.
    EXPECT_EQ(tpm.log_formats_asked, std::vector<uint32_t>{2});
}

TEST_F(Measure, FinalEventsCountZero) {
    log_builder log;
    log.spec_id(sha256_sha1);
    log.event2(6, sha256_sha1, 10);
    // A count of 0 stops the walk before the first event, even though the event is present.
    final_events fin(0, log, 1);
    fw.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.bytes.data());
    fake::tcg2 tpm;
    tpm.log_v2 = {EFI_SUCCESS, log.base(), log.at(1)};
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    ASSERT_EQ(efi_install_event_log_table(), EFI_SUCCESS);
    EXPECT_EQ(table()->final_events_size, 0u);
}

TEST_F(Measure, OldFormatOnly) {
    log_builder log;
    log.event12(8);
    log.event12(40);
    fake::tcg2 tpm;
    // Format 2 is refused, so format 1 is requested next; its two events are 40 and 72 bytes.
    tpm.log_v2 = {EFI_UNSUPPORTED, 0, 0};
    tpm.log_v1 = {EFI_SUCCESS, log.base(), log.at(1)};
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    log_builder unused;
    unused.spec_id(sha256_sha1);
    unused.event2(6, sha256_sha1, 1);
    final_events fin(1, unused, 1);
    // A final-events table is present, but none of its events count toward a format-1 log.
    fw.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.bytes.data());
    ASSERT_EQ(efi_install_event_log_table(), EFI_SUCCESS);
    EXPECT_EQ(table()->format, 1);
    EXPECT_EQ(table()->size, (32u + 8) + (32 + 40));
    EXPECT_EQ(table()->final_events_size, 0u);
    EXPECT_EQ(tpm.log_formats_asked, (std::vector<uint32_t>{2, 1}));
}

TEST_F(Measure, NullLocationFallsBackToTheOldFormat) {
    log_builder log;
    log.event12(8);
    fake::tcg2 tpm;
    // Success with a null location is treated like a refusal.
    tpm.log_v2 = {EFI_SUCCESS, 0, 0};
    tpm.log_v1 = {EFI_SUCCESS, log.base(), log.at(0)};
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    ASSERT_EQ(efi_install_event_log_table(), EFI_SUCCESS);
    EXPECT_EQ(table()->format, 1);
    EXPECT_EQ(table()->size, 40u);
}

TEST_F(Measure, NothingInstalled) {
    // No protocol at all.
    efi_install_event_log_table();
    fake::tcg2 tpm;
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    // Both formats refused.
    tpm.log_v2 = {EFI_UNSUPPORTED, 0, 0};
    tpm.log_v1 = {EFI_UNSUPPORTED, 0, 0};
    efi_install_event_log_table();
    // The old format without a log.
    tpm.log_v1 = {EFI_SUCCESS, 0, 0};
    efi_install_event_log_table();
    // None of the three cases installs a table, allocates memory or prints anything.
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(fw.count("AllocatePool"), 0);
    EXPECT_TRUE(fw.console.empty());
}

TEST_F(Measure, EmptyLogIsStillInstalled) {
    log_builder log;
    log.spec_id(sha256_sha1);
    fake::tcg2 tpm;
    // A last-entry address of 0 marks an empty log; the table is still published, with size 0, in
    // a 12-byte block.
    tpm.log_v2 = {EFI_SUCCESS, log.base(), 0};
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    ASSERT_EQ(efi_install_event_log_table(), EFI_SUCCESS);
    EXPECT_EQ(table()->size, 0u);
    EXPECT_EQ(fw.pool[(void*)table()].size, 12u);
}

TEST_F(Measure, UnsizableLastEventIsLeftOut) {
    log_builder log;
    log.spec_id(sha256_sha1);
    log.event2(6, sha256_sha1, 10);
    log.event2(6, {{0x0c, 48}}, 10);
    fake::tcg2 tpm;
    tpm.log_v2 = {EFI_SUCCESS, log.base(), log.at(2)};
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    ASSERT_EQ(efi_install_event_log_table(), EFI_SUCCESS);
    // When the last entry cannot be sized, the copy stops at that entry's start.
    EXPECT_EQ(table()->size, log.starts[2]);
}

TEST_F(Measure, BadFirstEventKeepsAllButTheLast) {
    log_builder log;
    log.spec_id(sha256_sha1, "Spec ID Event02");
    log.event2(6, sha256_sha1, 10);
    log.event2(6, sha256_sha1, 10);
    final_events fin(1, log, 1);
    fw.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.bytes.data());
    fake::tcg2 tpm;
    tpm.log_v2 = {EFI_SUCCESS, log.base(), log.at(2)};
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    ASSERT_EQ(efi_install_event_log_table(), EFI_SUCCESS);
    // With a bad signature no event can be sized, so the copy stops before the last entry and no
    // final event counts.
    EXPECT_EQ(table()->size, log.starts[2]);
    EXPECT_EQ(table()->final_events_size, 0u);
}

TEST_F(Measure, ConfidentialComputingLog) {
    log_builder log;
    log.spec_id(sha256_sha1);
    log.event2(6, sha256_sha1, 10);
    final_events fin(1, log, 1);
    // The confidential-computing path reads its final events from a table under its own GUID.
    fw.add_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, fin.bytes.data());
    fake::cc_measurement cc;
    cc.log_v2 = {EFI_SUCCESS, log.base(), log.at(1)};
    fw.add_protocol(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc.proto);
    ASSERT_EQ(efi_install_event_log_table(), EFI_SUCCESS);
    EXPECT_EQ(table()->format, 2);
    EXPECT_EQ(table()->size, log.bytes.size());
    EXPECT_EQ(table()->final_events_size, log.size_of(1));
    // A failing log query is handed back as the install's status.
    cc.log_v2.status = EFI_DEVICE_ERROR;
    EXPECT_EQ(efi_install_event_log_table(), EFI_DEVICE_ERROR);
}

// Logs whose bounds cannot be right are not copied: no table, a warning.
TEST_F(Measure, MalformedLogBoundsAreRefused) {
    // A 1.2 event of 8 data bytes (40 bytes), 4 bytes of filler, then what
    // the firmware calls the log's start: the last entry lies below it.
    log_builder below;
    below.event12(8);
    below.fill(4, 0);
    // A crypto-agile log whose last entry is named before its start.
    log_builder agile;
    agile.spec_id(sha256_sha1);
    agile.event2(6, sha256_sha1, 10);
    // A 1.2 log whose last event claims almost 4 GiB of data.
    log_builder huge;
    huge.event12(8);
    huge.event12(0);
    uint32_t big = 0xfffffff0u;
    // Offset 28 of a 1.2 event is its data size, and 32 + 0xfffffff0 does not fit in 32 bits.
    std::memcpy(huge.bytes.data() + huge.starts[1] + 28, &big, 4);

    struct row {
        const char* why;
        uint32_t format;
        uint64_t location, last;
    };
    const row rows[] = {
        {"last entry below the start; the size wraps to 8 bytes", 1, below.base() + 44, below.base()},
        {"last entry before the start, crypto-agile", 2, agile.at(1), agile.at(0)},
        {"last entry's size past 32 bits", 1, huge.base(), huge.at(1)},
    };
    for (const auto& r : rows) {
        // Each row gets a fresh firmware, so its table lookup, allocation count and console start
        // empty.
        fake::firmware f;
        f.install();
        fake::tcg2 tpm;
        if (r.format == 2) {
            tpm.log_v2 = {EFI_SUCCESS, r.location, r.last};
        } else {
            tpm.log_v2 = {EFI_UNSUPPORTED, 0, 0};
            tpm.log_v1 = {EFI_SUCCESS, r.location, r.last};
        }
        f.add_protocol(f.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
        EXPECT_NE(efi_install_event_log_table(), EFI_SUCCESS) << r.why;
        EXPECT_EQ(f.table(VARNU_EFI_EVENT_LOG_TABLE_GUID), nullptr) << r.why;
        EXPECT_EQ(f.count("AllocatePool"), 0) << r.why;
        EXPECT_EQ(f.console_text(), "EFI stub: WARNING: Malformed event log, not installing it\r\n") << r.why;
    }
}

// A header whose data would run past the last entry is not the log's
// header: the copy ends before the last entry and no final event is counted.
TEST_F(Measure, HeaderRunningPastTheLastEntry) {
    log_builder log;
    log.spec_id(sha256_sha1);
    log.event2(6, sha256_sha1, 10);
    log.event2(6, sha256_sha1, 10);
    final_events fin(1, log, 1);
    fw.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.bytes.data());
    fake::tcg2 tpm;
    tpm.log_v2 = {EFI_SUCCESS, log.base(), log.at(2)};
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);

    // The header's data starts at offset 32, so a data size of starts[2] - 32 + 1 ends one byte
    // into the last entry.
    uint32_t header_size = (uint32_t)(log.starts[2] - 32 + 1);  // one byte into the last entry
    std::memcpy(log.bytes.data() + 28, &header_size, 4);
    ASSERT_EQ(efi_install_event_log_table(), EFI_SUCCESS);
    EXPECT_EQ(table()->size, log.starts[2]);
    EXPECT_EQ(table()->final_events_size, 0u);

    // Ending right where the last entry starts, it is believed.
    header_size--;
    std::memcpy(log.bytes.data() + 28, &header_size, 4);
    ASSERT_EQ(efi_install_event_log_table(), EFI_SUCCESS);
    // Now the whole log is copied, and the single final event is sized against the header.
    EXPECT_EQ(table()->size, log.bytes.size());
    EXPECT_EQ(table()->final_events_size, log.size_of(1));
}

// An empty log (no last entry) has no header to size events against: no
// final event is counted, however the bytes at the log's location look.
TEST_F(Measure, AnEmptyLogCountsNoFinalEvents) {
    log_builder log;
    log.spec_id(sha256_sha1);
    log.event2(6, sha256_sha1, 10);
    final_events fin(1, log, 1);
    fw.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.bytes.data());
    fake::tcg2 tpm;
    // The location holds a valid Spec ID event, but a last entry of 0 says the log has no entries.
    tpm.log_v2 = {EFI_SUCCESS, log.base(), 0};
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    ASSERT_EQ(efi_install_event_log_table(), EFI_SUCCESS);
    EXPECT_EQ(table()->size, 0u);
    EXPECT_EQ(table()->final_events_size, 0u);
}

// The log ends with its last entry: the bytes after it are not the
// firmware's to give. Each log here lies in a block of exactly its bytes,
// so a read past it is a fault the sanitizer reports.
TEST_F(Measure, ReadsStayInsideShortLogs) {
    struct row {
        const char* why;
        uint32_t header_data;  // the header's data size; its data is that long
        size_t last;           // offset of the last entry
        size_t length;         // bytes of the log
    };
    const row rows[] = {
        // A header that is the log's only entry ends with its data.
        {"header without data", 0, 0, 32},
        {"header ending inside its signature", 8, 0, 40},
        {"header ending before its algorithm count", 27, 0, 59},
        // A last entry inside the header's first 32 bytes leaves no room
        // for the header, whose data size lies past the log.
        {"last entry 8 bytes in, the log 24 bytes", 0, 8, 24},
    };
    for (const auto& r : rows) {
        log_builder b;
        b.spec_id(sha256_sha1);
        // Offset 28 is the header's data size; the log is then cut or zero-padded to length bytes.
        std::memcpy(b.bytes.data() + 28, &r.header_data, 4);
        b.bytes.resize(r.length, 0);
        // The log is copied into a heap block of exactly length bytes and lent to the code from
        // there.
        auto log = std::make_unique<uint8_t[]>(r.length);
        std::memcpy(log.get(), b.bytes.data(), r.length);
        log_builder events;
        events.spec_id(sha256_sha1);
        events.event2(6, sha256_sha1, 10);
        final_events fin(1, events, 1);

        fake::firmware f;
        f.install();
        f.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fin.bytes.data());
        fake::tcg2 tpm;
        fake::host_mapping lent(log.get(), r.length);
        uint64_t base = lent.address();
        // In the last row the last entry starts 8 bytes in, so a 32-byte header read from there
        // would end at offset 40, past the 24-byte log.
        tpm.log_v2 = {EFI_SUCCESS, base, base + r.last};
        f.add_protocol(f.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
        ASSERT_EQ(efi_install_event_log_table(), EFI_SUCCESS) << r.why;
        auto* t = static_cast<const efi_event_log_table*>(f.table(VARNU_EFI_EVENT_LOG_TABLE_GUID));
        ASSERT_NE(t, nullptr) << r.why;
        EXPECT_EQ(t->size, r.last) << r.why;  // the last entry cannot be sized
        EXPECT_EQ(t->final_events_size, 0u) << r.why;
    }
}

TEST_F(Measure, AllocationAndInstallFailures) {
    log_builder log;
    log.spec_id(sha256_sha1);
    fake::tcg2 tpm;
    tpm.log_v2 = {EFI_SUCCESS, log.base(), log.at(0)};
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    // A failed allocation for the copy is handed back with an error message.
    EXPECT_EQ(efi_install_event_log_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
    fw.clear_console();
    // A failed table install prints nothing, and the copy's block is freed.
    fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_install_event_log_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(fw.console.empty());
    EXPECT_EQ(fw.pool_live(), 0u);
}

}  // namespace
