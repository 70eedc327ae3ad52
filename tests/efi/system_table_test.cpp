#include "efi/system_table.h"

#include <gtest/gtest.h>

using namespace varnu;

namespace {

constexpr efi_guid guid_a = {0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}};
constexpr efi_guid guid_b = {0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
constexpr efi_guid guid_c = {0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

int tables[3];

class SystemTable : public ::testing::Test {
protected:
    efi_configuration_table entries[4] = {
        {guid_a, &tables[0]},
        {guid_b, nullptr},
        {guid_a, &tables[1]},
        {guid_c, &tables[2]},
    };
    efi_system_table st{};
    void SetUp() override {
        st.ConfigurationTable = entries;
        st.NumberOfTableEntries = 3;
        efi_st_ref = &st;
    }
    void TearDown() override { efi_st_ref = nullptr; }
};

}  // namespace

TEST_F(SystemTable, FirstMatchWins) {
    EXPECT_EQ(efi_config_table_by_guid(guid_a), &tables[0]);
    // A matching entry without a table reads like no match.
    EXPECT_EQ(efi_config_table_by_guid(guid_b), nullptr);
    // Entries beyond the count are not searched.
    EXPECT_EQ(efi_config_table_by_guid(guid_c), nullptr);
    st.NumberOfTableEntries = 4;
    EXPECT_EQ(efi_config_table_by_guid(guid_c), &tables[2]);
}

TEST_F(SystemTable, CountIsSigned32Bits) {
    // Zero or a negative 32-bit count finds nothing and reads no entry.
    st.ConfigurationTable = nullptr;
    for (uint64_t count : {0ull, 0xffffffffull, 0x80000000ull}) {
        st.NumberOfTableEntries = count;
        EXPECT_EQ(efi_config_table_by_guid(guid_a), nullptr) << count;
    }
    // Bits above the low 32 do not count.
    st.ConfigurationTable = entries;
    st.NumberOfTableEntries = 0x1'00000004ull;
    EXPECT_EQ(efi_config_table_by_guid(guid_c), &tables[2]);
}
