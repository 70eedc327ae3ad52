/*
 * Tests lookup_acpi_root_pointer over simulated low memory: acpi_machine maps the BIOS data area,
 * the BIOS read-only area and a firmware region, and installs its own boot page as
 * active_loader_page. Each test then plants RSDP candidates with chosen revisions, checksums and
 * signatures, or a UEFI system table with its configuration-table array. Together the tests fix
 * the order of the sources. A loader-supplied rsdp_location is returned without any check. Next
 * comes a firmware configuration table, ACPI 2.0 before 1.0, under a 32- or 64-bit firmware tag.
 * Only then are the EBDA's first KiB and the read-only area scanned on 16-byte boundaries.
 */
#include "extract/acpi_rsdp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi/efi_types.h"
#include "fakes/fake_machine.h"
#include "fakes/screen.h"
#include "fakes/sim_memory.h"
#include "runtime/boot_page.h"

using namespace varnu;

namespace {

// The two configuration-table GUIDs, as UEFI publishes them.
const efi_guid acpi20 = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
const efi_guid acpi10 = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
// A GUID that matches neither ACPI entry, so an entry carrying it must be passed over.
const efi_guid other = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// One RSDP candidate. put_rsdp copies exactly 8 signature bytes, so the 7-character "RSD PTR" puts
// its terminating zero where the blank belongs. A false checksum flag leaves that sum at 1 instead
// of 0.
struct fake_rsdp {
    uint64_t pa;
    uint8_t revision = 0;
    bool checksum_ok = true;
    bool extended_ok = true;
    const char* signature = "RSD PTR ";
};

// Low memory with the BIOS data area, the BIOS read-only area (and the few
// bytes after it that a candidate at its very end covers), a boot parameter
// page and room for firmware tables.
struct acpi_machine {
    // The system table sits here and the configuration array at 0x1000 above it; at() sends every
    // address from here upward into the firmware window.
    static constexpr uint64_t fw_pa = 0x7f000000;

    fake::phys_window low{0, 0xa0000, 0};
    // 0xe0000 + 0x20040 = 0x100040, so the row that plants a candidate at 0x100000 has 0x40 bytes
    // for its 36, and a revision-2 candidate at 0xffff0 fits whole.
    fake::phys_window rom{0xe0000, 0x20040, 0};
    fake::phys_window fw{fw_pa, 0x10000, 0};
    loader_info_page page{};

    acpi_machine() {
        fake::the_machine().reset();
        // Filler that looks nothing like an RSDP.
        for (size_t i = 0; i < rom.size(); i++) rom.host()[i] = (uint8_t)(i * 31 + 7);
        // A zero segment by default; rows that test the EBDA overwrite it after construction.
        set_ebda_segment(0);
        // The lookup reads rsdp_location and efi_handoff from this page. The destructor clears the
        // pointer so that no later test sees a dead machine's page.
        active_loader_page = &page;
    }
    ~acpi_machine() { active_loader_page = nullptr; }

    // Maps a physical address to the window that holds it: below 0xa0000 the low window, from
    // fw_pa the firmware window, anything between the read-only window.
    uint8_t* at(uint64_t pa) {
        if (pa < 0xa0000) return low.at(pa);
        if (pa >= fw_pa) return fw.at(pa);
        return rom.at(pa);
    }
    void set_ebda_segment(uint16_t segment) { std::memcpy(low.at(0x40e), &segment, 2); }

    // Writes a 36-byte RSDP: signature 0-7, checksum 8, bytes 9-14, revision 15, then the fields
    // at 16, 20, 24, the extended checksum at 32 and bytes 33-35.
    void put_rsdp(const fake_rsdp& r) {
        uint8_t* b = at(r.pa);
        std::memset(b, 0, 36);
        std::memcpy(b, r.signature, 8);
        std::memcpy(b + 9, "VARNU ", 6);
        b[15] = r.revision;
        // Non-zero bytes at both ends of each checksummed range, so that a
        // range one byte short shows.
        std::memcpy(b + 16, "\x00\x10\xfe\x07", 4);  // RSDT address
        std::memcpy(b + 20, "\x24\x00\x00\x00", 4);  // length
        std::memcpy(b + 24, "\x00\x20\xfe\x07\x00\x00\x00\x00", 8);  // XSDT address
        std::memcpy(b + 33, "\x5a\x5a\x5a", 3);  // reserved
        uint8_t sum = 0;
        for (int i = 0; i < 20; i++) sum += b[i];
        // Byte 8 is still 0 while the first 20 bytes are summed, so storing the negated sum makes
        // that range total 0 mod 256. Adding 1 leaves it at 1 and fails the check.
        b[8] = (uint8_t)(-sum + (r.checksum_ok ? 0 : 1));
        sum = 0;
        // This sum runs after byte 8 is set and while byte 32 is still 0. When the first checksum
        // is good, byte 32 balances bytes 20-35 alone.
        for (int i = 0; i < 36; i++) sum += b[i];
        b[32] = (uint8_t)(-sum + (r.extended_ok ? 0 : 1));
    }

    // A system table and configuration-table array of 64-bit (24-byte
    // entries) or 32-bit (20-byte entries) firmware.
    void set_firmware(uint32_t tag, const std::vector<std::pair<efi_guid, uint64_t>>& tables,
                      bool with_array = true) {
        const uint64_t st = fw_pa, array = fw_pa + 0x1000;
        // Only FIRMWARE_TAG_EL64 gets the wide layout; every other tag, including an unknown one,
        // is written in the 32-bit layout.
        bool wide = tag == FIRMWARE_TAG_EL64;
        page.efi_handoff.firmware_tag = tag;
        page.efi_handoff.fw_table_low = (uint32_t)st;
        page.efi_handoff.fw_table_high = (uint32_t)(st >> 32);
        uint32_t count = (uint32_t)tables.size();
        // Without an array the count is still written, but the pointer is 0.
        uint64_t array_word = with_array ? array : 0;
        if (wide) {
            std::memcpy(at(st + 0x68), &count, 4);
            std::memcpy(at(st + 0x70), &array_word, 8);
        } else {
            std::memcpy(at(st + 0x40), &count, 4);
            std::memcpy(at(st + 0x44), &array_word, 4);
        }
        uint64_t stride = wide ? 24 : 20;
        for (size_t i = 0; i < tables.size(); i++) {
            uint8_t* e = at(array + i * stride);
            std::memcpy(e, &tables[i].first, 16);
            // In 32-bit entries only the low 4 bytes of the address are stored.
            std::memcpy(e + 16, &tables[i].second, wide ? 8 : 4);
        }
    }
};

}  // namespace

// The BIOS areas: which candidates pass, and in which order they are tried.
TEST(AcpiRootPointer, BiosScan) {
    struct row {
        const char* name;
        uint16_t ebda_segment;
        std::vector<fake_rsdp> rsdps;
        uint64_t expected;
    };
    // Segment 0x9000 puts the EBDA at 0x90000. Its first KiB ends at 0x90400, so 0x903f0 is the
    // last 16-byte candidate and 0x90400 is outside. Segment 0x9fc0 gives 0x9fc00, which covers
    // 0x9fc20.
    const std::vector<row> rows = {
        {"nothing anywhere", 0x9fc0, {}, 0},
        {"revision 0 in the read-only area", 0, {{.pa = 0xe5430}}, 0xe5430},
        {"revision 0 ignores a bad extended checksum", 0,
         {{.pa = 0xe0010, .revision = 0, .extended_ok = false}}, 0xe0010},
        {"revision 1 ignores a bad extended checksum", 0,
         {{.pa = 0xe0010, .revision = 1, .extended_ok = false}}, 0xe0010},
        {"revision 2 with a bad extended checksum is skipped", 0,
         {{.pa = 0xe0010, .revision = 2, .extended_ok = false}, {.pa = 0xf0000, .revision = 2}}, 0xf0000},
        {"revision 2 with both checksums", 0, {{.pa = 0xe0010, .revision = 2}}, 0xe0010},
        {"a bad first checksum is skipped", 0,
         {{.pa = 0xe0010, .revision = 2, .checksum_ok = false}, {.pa = 0xe0020}}, 0xe0020},
        {"the signature needs its blank", 0, {{.pa = 0xe0010, .signature = "RSD PTR"}}, 0},
        {"the signature is case-sensitive", 0, {{.pa = 0xe0010, .signature = "RSD Ptr "}}, 0},
        {"only 16-byte boundaries are tried", 0, {{.pa = 0xe0008}}, 0},
        {"the EBDA comes first", 0x9fc0, {{.pa = 0xe0000}, {.pa = 0x9fc20}}, 0x9fc20},
        {"an EBDA candidate that fails leaves the read-only area", 0x9fc0,
         {{.pa = 0x9fc20, .checksum_ok = false}, {.pa = 0xfffe0}}, 0xfffe0},
        {"only the EBDA's first KiB", 0x9000, {{.pa = 0x90400}}, 0},
        {"the EBDA's last candidate", 0x9000, {{.pa = 0x903f0, .revision = 2}}, 0x903f0},
        {"segment 0x40 is no EBDA", 0x40, {{.pa = 0x500}, {.pa = 0xe0100}}, 0xe0100},
        {"segment 0x41 is", 0x41, {{.pa = 0x500}, {.pa = 0xe0100}}, 0x500},
        {"the last candidate of the read-only area", 0, {{.pa = 0xffff0, .revision = 2}}, 0xffff0},
        {"the read-only area ends at 1 MiB", 0, {{.pa = 0x100000}}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new machine for each row, so candidates and the EBDA segment of earlier rows are gone.
        acpi_machine m;
        m.set_ebda_segment(r.ebda_segment);
        for (const fake_rsdp& s : r.rsdps) m.put_rsdp(s);
        EXPECT_EQ(lookup_acpi_root_pointer(), r.expected);
    }
}

// A firmware table and a valid BIOS candidate are both present, yet the page's value comes back.
// Nothing is mapped at that address, so its contents cannot have been checked.
TEST(AcpiRootPointer, TheLoadersValueWinsUnchecked) {
    acpi_machine m;
    m.set_firmware(FIRMWARE_TAG_EL64, {{acpi20, 0x7f0000}});
    m.put_rsdp({.pa = 0xe0000});
    m.page.rsdp_location = 0xdeadbeef000;
    EXPECT_EQ(lookup_acpi_root_pointer(), 0xdeadbeef000u);
}

TEST(AcpiRootPointer, FirmwareConfigurationTables) {
    struct row {
        const char* name;
        uint32_t tag;
        std::vector<std::pair<efi_guid, uint64_t>> tables;
        uint64_t expected;
    };
    // The BIOS area holds an RSDP too: a firmware table, when there is one,
    // is taken before it and without any test of its contents.
    const std::vector<row> rows = {
        {"ACPI 2.0 before 1.0, whatever the array's order", FIRMWARE_TAG_EL64,
         {{other, 0x3000}, {acpi10, 0x1111000}, {acpi20, 0x2222000}}, 0x2222000},
        {"ACPI 1.0 alone", FIRMWARE_TAG_EL64, {{other, 0x3000}, {acpi10, 0x1111000}}, 0x1111000},
        {"an ACPI 2.0 entry without an address", FIRMWARE_TAG_EL64,
         {{acpi20, 0}, {acpi10, 0x1111000}}, 0x1111000},
        {"a 64-bit address", FIRMWARE_TAG_EL64, {{acpi20, 0x1234567890000}}, 0x1234567890000},
        {"32-bit firmware", FIRMWARE_TAG_EL32, {{other, 0x3000}, {acpi10, 0x1111000}, {acpi20, 0x2222000}},
         0x2222000},
        {"neither GUID: the BIOS areas are scanned", FIRMWARE_TAG_EL64, {{other, 0x3000}}, 0xe0040},
        {"neither GUID under 32-bit firmware", FIRMWARE_TAG_EL32, {{other, 0x3000}}, 0xe0040},
        {"an empty array", FIRMWARE_TAG_EL64, {}, 0xe0040},
        {"another tag is no firmware", 0x34364c46, {{acpi20, 0x2222000}}, 0xe0040},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        acpi_machine m;
        // A valid BIOS candidate in every row: getting 0xe0040 back shows that the lookup fell
        // through to the scan.
        m.put_rsdp({.pa = 0xe0040});
        m.set_firmware(r.tag, r.tables);
        EXPECT_EQ(lookup_acpi_root_pointer(), r.expected);
    }
}

TEST(AcpiRootPointer, UefiWithoutTablesStopsTheBoot) {
    struct row {
        const char* name;
        uint32_t tag;
        bool system_table;
        const char* message;
    };
    const row rows[] = {
        {"64-bit, no system table", FIRMWARE_TAG_EL64, false,
         "EFI support advertised, but unable to locate system table."},
        {"32-bit, no system table", FIRMWARE_TAG_EL32, false,
         "EFI support advertised, but unable to locate system table."},
        {"64-bit, no array", FIRMWARE_TAG_EL64, true, "EFI config table not found."},
        {"32-bit, no array", FIRMWARE_TAG_EL32, true, "EFI config table not found."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake::text_screen screen(80, 25);
        acpi_machine m;
        m.put_rsdp({.pa = 0xe0040});
        m.set_firmware(r.tag, {{acpi20, 0x2222000}}, false);
        // Clearing both halves leaves the handoff with a null system-table address.
        if (!r.system_table) m.page.efi_handoff.fw_table_low = m.page.efi_handoff.fw_table_high = 0;
        // The halt surfaces as fake::halted. The screen then holds the message on row 2 and the
        // halt line two rows below, with every row ending in the separator.
        EXPECT_THROW(lookup_acpi_root_pointer(), fake::halted);
        // Rows 0-4 of the 25, then nothing more.
        EXPECT_EQ(screen.all(), "||" + std::string(r.message) + "|| -- System halted|" + std::string(20, '|'));
    }
}
