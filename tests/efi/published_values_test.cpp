// The GUIDs and signatures that the image shares with firmware, loaders and
// the kernel, each against its published form: the registry text of a GUID
// and the bytes of a signature as the standard that defines it writes them.
// Every other test builds its records from the image's own constants, so a
// wrong digit there would pass them all and find no firmware table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "confidential/sev_startup.h"
#include "efi/efi_protocols.h"
#include "efi/efi_types.h"
#include "efi/measure.h"
#include "extract/acpi_rsdp.h"
#include "runtime/firmware_records.h"
#include "runtime/loader_info_page.h"

using namespace varnu;

namespace {

// The 16 bytes of a GUID written as 8-4-4-4-12 hexadecimal digits: the first
// three groups are stored least significant byte first, the last two byte
// by byte in the order written.
std::array<uint8_t, 16> guid_bytes(const std::string& text) {
    std::array<uint8_t, 16> b{};
    EXPECT_EQ(text.size(), 36u) << text;
    std::string digits;
    for (size_t i = 0; i < text.size(); i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(text[i], '-') << text;
            continue;
        }
        digits += text[i];
    }
    if (digits.size() != 32) return b;
    for (size_t i = 0; i < 16; i++) b[i] = (uint8_t)std::stoul(digits.substr(2 * i, 2), nullptr, 16);
    std::reverse(b.begin(), b.begin() + 4);
    std::reverse(b.begin() + 4, b.begin() + 6);
    std::reverse(b.begin() + 6, b.begin() + 8);
    return b;
}

std::string hex(const void* p, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(two, sizeof two, "%02x", static_cast<const uint8_t*>(p)[i]);
        s += two;
    }
    return s;
}

TEST(PublishedValues, Guids) {
    const struct {
        const char* name;
        const efi_guid* guid;
        const char* published;
    } rows[] = {
        // UEFI: protocols, the file information record, the RNG algorithm
        // and the global variables.
        {"loaded image protocol", &EFI_LOADED_IMAGE_PROTOCOL_GUID, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"},
        {"load file 2 protocol", &EFI_LOAD_FILE2_PROTOCOL_GUID, "4006c0c1-fcb3-403e-996d-4a6c8724e06d"},
        {"simple file system protocol", &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "964e5b22-6459-11d2-8e39-00a0c969723b"},
        {"file information", &EFI_FILE_INFO_ID, "09576e92-6d3f-11d2-8e39-00a0c969723b"},
        {"device path from text protocol", &EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
         "05c99a21-c70f-4ad2-8a5f-35df3343f51e"},
        {"graphics output protocol", &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "9042a9de-23dc-4a38-96fb-7aded080516a"},
        {"EDID active protocol", &EFI_EDID_ACTIVE_PROTOCOL_GUID, "bd8c1056-9f36-44ec-92a8-a6337f817986"},
        {"EDID discovered protocol", &EFI_EDID_DISCOVERED_PROTOCOL_GUID, "1c0c34f6-d380-41fa-a049-8ad06c1a66aa"},
        {"console out device", &EFI_CONSOLE_OUT_DEVICE_GUID, "d3b36f2c-d551-11d4-9a46-0090273fc14d"},
        {"PCI I/O protocol", &EFI_PCI_IO_PROTOCOL_GUID, "4cf5b200-68b8-4ca5-9eec-b23e3f50029a"},
        {"RNG protocol", &EFI_RNG_PROTOCOL_GUID, "3152bca5-eade-433d-862e-c01cdc291f44"},
        {"raw RNG algorithm", &EFI_RNG_ALGORITHM_RAW, "e43176d7-b6e8-4827-b784-7ffdc4b68561"},
        {"memory attribute protocol", &EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, "f4560cf6-40ec-4b4a-a192-bf1d57d0b189"},
        {"global variables", &EFI_GLOBAL_VARIABLE_GUID, "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
        // TCG EFI protocol and the confidential-computing measurement
        // protocol, with their final-events tables.
        {"TCG2 protocol", &EFI_TCG2_PROTOCOL_GUID, "607f766c-7455-42be-930b-e4d76db2720f"},
        {"TCG2 final events table", &EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1e2ed096-30e2-4254-bd89-863bbef82325"},
        {"CC measurement protocol", &EFI_CC_MEASUREMENT_PROTOCOL_GUID, "96751a3d-72f4-41a6-a794-ed5d0e67ae6b"},
        {"CC final events table", &EFI_CC_FINAL_EVENTS_TABLE_GUID, "dd4a4648-2de7-4665-964d-21d9ef5fb446"},
        // PI: the DXE services table.
        {"DXE services table", &DXE_SERVICES_TABLE_GUID, "05ad34ba-6f02-4214-952e-4da0398e2bb9"},
        // ACPI's configuration tables (UEFI).
        {"ACPI 2.0 table", &ACPI_20_TABLE_GUID, "8868e871-e4f1-11d3-bc22-0080c73c8881"},
        {"ACPI 1.0 table", &ACPI_TABLE_GUID, "eb9d2d30-2d88-11d3-9a16-0090273fc14d"},
        // Firmware and boot loaders' own: memory acceptance, unaccepted
        // memory, the SEV-SNP CC blob, the shim's variables.
        {"memory acceptance protocol", &efi_memory_accept_protocol, "c5a010fe-38a7-4531-8a4a-0500d2fd1649"},
        {"unaccepted memory table", &unaccepted_memory_table_guid, "d5d1de3c-105c-44f9-9ea9-bcef98120031"},
        {"CC blob table", &cc_blob_guid, "067b1f5f-cf26-44c5-8554-93d777912d42"},
        {"shim variables", &MOK_VARIABLE_GUID, "605dab50-e046-4300-abb6-3dd810dd8b23"},
        // What the image offers the kernel and boot managers, under the
        // GUIDs the kernel and boot managers look for.
        {"initrd media path and table", &VARNU_EFI_INITRD_MEDIA_GUID, "5568e427-68fc-4f3d-ac74-ca555231cc68"},
        {"memory map table", &VARNU_EFI_MEMMAP_TABLE_GUID, "800f683f-d08b-423a-a293-965c3c6fe2b4"},
        {"random seed table and variable", &VARNU_EFI_SEED_TABLE_GUID, "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"},
        {"event log table", &VARNU_EFI_EVENT_LOG_TABLE_GUID, "b7799cb0-eca2-4943-9667-1fae07b747fa"},
    };
    for (const auto& r : rows) {
        auto want = guid_bytes(r.published);
        EXPECT_EQ(hex(r.guid, sizeof *r.guid), hex(want.data(), want.size())) << r.name << " " << r.published;
    }
}

TEST(PublishedValues, Signatures) {
    const struct {
        const char* name;
        const void* value;
        size_t size;
        const char* published;
    } rows[] = {
        {"ACPI root system description pointer", RSDP_SIGNATURE, sizeof RSDP_SIGNATURE, "RSD PTR "},
        {"UEFI system table", &EFI_SYSTEM_TABLE_SIGNATURE, 8, "IBI SYST"},
        {"PI DXE services table", &DXE_SERVICES_SIGNATURE, 8, "DXE_SERV"},
        {"TCG crypto-agile log header", tcg_log_header_signature, sizeof tcg_log_header_signature,
         "Spec ID Event03\0"},
        {"SEV-SNP CC blob", &CC_BLOB_MAGIC, 4, "AMDE"},
        {"boot header", &HDRS_MAGIC, 4, "HdrS"},
        {"64-bit UEFI firmware tag", &FIRMWARE_TAG_EL64, 4, "EL64"},
        {"32-bit UEFI firmware tag", &FIRMWARE_TAG_EL32, 4, "EL32"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(hex(r.value, r.size), hex(r.published, r.size)) << r.name << " \"" << r.published << '"';
}

}  // namespace
