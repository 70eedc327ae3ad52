#include "runtime/firmware_facts.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fakes/sim_memory.h"
#include "runtime/boot_page.h"

using namespace varnu;

namespace {

constexpr efi_guid guid_a = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr efi_guid guid_b = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr efi_guid guid_c = {0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};

// Firmware memory above 4 GiB: the system table, the configuration-table
// arrays and the boot data nodes.
constexpr uint64_t fw_base = 0x1'7f000000;
constexpr uint64_t st_addr = fw_base;
constexpr uint64_t array_addr = fw_base + 0x1000;
constexpr uint64_t other_array = fw_base + 0x2000;
constexpr uint64_t node_addr = fw_base + 0x3000;

uint32_t tag(const char* t) {
    uint32_t v;
    std::memcpy(&v, t, 4);
    return v;
}

struct firmware64 {
    fake::phys_window mem{fw_base, 0x4000};
    loader_info_page page{};

    firmware64() {
        page.efi_handoff.firmware_tag = tag("EL64");
        page.efi_handoff.fw_table_low = (uint32_t)st_addr;
        page.efi_handoff.fw_table_high = (uint32_t)(st_addr >> 32);
        efi_system_table st{};
        st.NumberOfTableEntries = 0xffffffff'00000003ull;  // only the low 32 bits count
        st.ConfigurationTable = reinterpret_cast<efi_configuration_table*>(array_addr);
        std::memcpy(mem.at(st_addr), &st, sizeof(st));
        entry(array_addr, 0, guid_a, 0x1111);
        entry(array_addr, 1, guid_b, 0x2222'00000000ull);
        entry(array_addr, 2, guid_a, 0x3333);
    }
    void entry(uint64_t array, int i, efi_guid g, uint64_t table) {
        efi_configuration_table e{g, reinterpret_cast<void*>(table)};
        std::memcpy(mem.at(array + 24 * i), &e, sizeof(e));
    }
    // A kind-4 node whose word at payload offset 0x10 is the array address.
    void tables_node(uint64_t at, uint64_t next, uint64_t array) {
        boot_data_node n{next, NODE_FW_TABLES, 24};
        std::memcpy(mem.at(at), &n, sizeof(n));
        std::memcpy(mem.at(at + 16 + 0x10), &array, 8);
    }
};

}  // namespace

TEST(FirmwareFacts, KindFromTheTag) {
    struct {
        const char* tag;
        int kind;
    } cases[] = {{"EL64", FIRMWARE_EFI64}, {"EL32", FIRMWARE_EFI32}, {"EL63", FIRMWARE_NONE},
                 {"el64", FIRMWARE_NONE},  {"\0\0\0\0", FIRMWARE_NONE}, {"64LE", FIRMWARE_NONE}};
    for (auto& c : cases) {
        loader_info_page page{};
        page.efi_handoff.firmware_tag = tag(c.tag);
        EXPECT_EQ(handoff_firmware_kind(&page), c.kind) << c.tag;
    }
    loader_info_page page{};
    page.efi_handoff.fw_table_low = 0x2000;
    page.efi_handoff.fw_table_high = 1;
    EXPECT_EQ(handoff_system_table(&page), 0x1'00002000u);  // whatever the tag says
}

TEST(FirmwareFacts, ConfigTables64) {
    firmware64 fw;
    uint64_t array = 0;
    uint32_t count = 0;
    ASSERT_EQ(handoff_config_tables(&fw.page, &array, &count), 0);
    EXPECT_EQ(array, array_addr);
    EXPECT_EQ(count, 3u);

    EXPECT_EQ(handoff_table_for_guid(&fw.page, array, count, guid_a), 0x1111u);  // the first of two
    EXPECT_EQ(handoff_table_for_guid(&fw.page, array, count, guid_b), 0x2222'00000000u);
    EXPECT_EQ(handoff_table_for_guid(&fw.page, array, count, guid_c), 0u);
    EXPECT_EQ(handoff_table_for_guid(&fw.page, array, 0, guid_a), 0u);
    // Only the count's entries are searched.
    fw.entry(array_addr, 3, guid_c, 0x4444);
    EXPECT_EQ(handoff_table_for_guid(&fw.page, array, count, guid_c), 0u);
    EXPECT_EQ(handoff_table_for_guid(&fw.page, array, 4, guid_c), 0x4444u);
    // A matching entry without a table reads like no match.
    fw.entry(array_addr, 0, guid_c, 0);
    EXPECT_EQ(handoff_table_for_guid(&fw.page, array, 4, guid_c), 0u);
}

TEST(FirmwareFacts, NodeOverridesTheArray) {
    firmware64 fw;
    fw.entry(other_array, 0, guid_c, 0x5555);
    uint64_t array;
    uint32_t count;

    // A kind-4 node with a zero word leaves the system table's array; a
    // second kind-4 node later in the list is never looked at.
    fw.tables_node(node_addr, node_addr + 0x100, 0);
    fw.tables_node(node_addr + 0x100, 0, other_array);
    fw.page.hdr.boot_data_head = node_addr;
    ASSERT_EQ(handoff_config_tables(&fw.page, &array, &count), 0);
    EXPECT_EQ(array, array_addr);

    // The first kind-4 node with a word wins; the count stays the system
    // table's, and nodes of other kinds before it are passed over.
    boot_data_node other{node_addr + 0x200, NODE_CC_BLOB, 4};
    std::memcpy(fw.mem.at(node_addr), &other, sizeof(other));
    fw.tables_node(node_addr + 0x200, 0, other_array);
    ASSERT_EQ(handoff_config_tables(&fw.page, &array, &count), 0);
    EXPECT_EQ(array, other_array);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(handoff_table_for_guid(&fw.page, array, 1, guid_c), 0x5555u);
}

TEST(FirmwareFacts, ConfigTables32) {
    fake::phys_window mem(0x7000, 0x1000);
    loader_info_page page{};
    page.efi_handoff.firmware_tag = tag("EL32");
    page.efi_handoff.fw_table_low = 0x7000;
    efi_system_table32 st{};
    st.NumberOfTableEntries = 3;
    st.ConfigurationTable = 0x7400;
    std::memcpy(mem.at(0x7000), &st, sizeof(st));
    // 20-byte entries: each address is followed at once by the next GUID.
    const efi_guid guids[] = {guid_a, guid_b, guid_c};
    for (int i = 0; i < 3; i++) {
        efi_configuration_table32 e{guids[i], 0x10000u * (i + 1)};
        std::memcpy(mem.at(0x7400 + 20 * i), &e, sizeof(e));
    }
    // A kind-4 node is for 64-bit firmware only.
    fake::phys_window nodes(0x9000, 0x100);
    boot_data_node n{0, NODE_FW_TABLES, 24};
    std::memcpy(nodes.at(0x9000), &n, sizeof(n));
    uint64_t bogus = 0x9999;
    std::memcpy(nodes.at(0x9000 + 0x20), &bogus, 8);
    page.hdr.boot_data_head = 0x9000;

    uint64_t array;
    uint32_t count;
    ASSERT_EQ(handoff_config_tables(&page, &array, &count), 0);
    EXPECT_EQ(array, 0x7400u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(handoff_table_for_guid(&page, array, count, guid_a), 0x10000u);
    EXPECT_EQ(handoff_table_for_guid(&page, array, count, guid_b), 0x20000u);
    EXPECT_EQ(handoff_table_for_guid(&page, array, count, guid_c), 0x30000u);
}

TEST(FirmwareFacts, NoTablesToSearch) {
    firmware64 fw;
    uint64_t array = 0xaa;
    uint32_t count = 0xbb;
    EXPECT_EQ(handoff_config_tables(&fw.page, nullptr, &count), -22);
    EXPECT_EQ(handoff_config_tables(&fw.page, &array, nullptr), -22);

    // "EL64" without a system-table address: no tables, but still kind 0.
    loader_info_page empty{};
    empty.efi_handoff.firmware_tag = tag("EL64");
    EXPECT_EQ(handoff_config_tables(&empty, &array, &count), -22);
    EXPECT_EQ(handoff_firmware_kind(&empty), FIRMWARE_EFI64);

    // An address with an unknown tag: nothing stored, nothing found.
    fw.page.efi_handoff.firmware_tag = tag("BIOS");
    EXPECT_EQ(handoff_config_tables(&fw.page, &array, &count), -22);
    EXPECT_EQ(array, 0xaau);
    EXPECT_EQ(count, 0xbbu);
    EXPECT_EQ(handoff_table_for_guid(&fw.page, array_addr, 3, guid_a), 0u);
}
