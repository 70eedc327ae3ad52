#include "runtime/boot_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fakes/sim_memory.h"

using namespace varnu;

namespace {

// The page's fields as the boot protocol lists them, with the column that
// says whether a field survives sanitising. The expected result is built
// from this table, not from the code's keep list.
struct page_field {
    uint32_t offset, size;
    bool kept;
    const char* name;
};
const page_field page_fields[] = {
    {0x000, 64, true, "video_state_block"},
    {0x040, 20, true, "kept_legacy_blocks"},
    {0x054, 4, false, "reserved"},
    {0x058, 8, true, "kept_legacy_blocks"},
    {0x060, 16, true, "cpu_speed_block"},
    {0x070, 8, false, "rsdp_location"},
    {0x078, 8, false, "reserved"},
    {0x080, 64, true, "kept_legacy_blocks"},
    {0x0c0, 4, false, "initrd_base_hi"},
    {0x0c4, 4, false, "initrd_len_hi"},
    {0x0c8, 4, false, "cmdline_addr_hi"},
    {0x0cc, 112, false, "reserved"},
    {0x13c, 4, true, "cc_blob_phys32"},
    {0x140, 128, false, "display_edid"},
    {0x1c0, 32, true, "efi_handoff_block"},
    {0x1e0, 4, true, "e801_mem_kib"},
    {0x1e4, 4, true, "entry_stack_word"},
    {0x1e8, 1, true, "e820_count"},
    {0x1e9, 1, true, "edd_count"},
    {0x1ea, 1, true, "mbr_sig_count"},
    {0x1eb, 1, false, "shift_key_state"},
    {0x1ec, 1, true, "uefi_sb_state"},
    {0x1ed, 2, false, "reserved"},
    {0x1ef, 1, false, "stale_fields_marker"},
    {0x1f0, 1, false, "reserved"},
    {0x1f1, 123, true, "boot_header"},
    {0x26c, 36, false, "reserved"},
    {0x290, 64, true, "mbr_signatures"},
    {0x2d0, 2560, true, "e820_range_array"},
    {0xcd0, 48, false, "reserved"},
    {0xd00, 492, true, "edd_records"},
    {0xeec, 276, false, "reserved"},
};

// A page whose every byte is non-zero and differs from its neighbours.
loader_info_page patterned_page() {
    loader_info_page page;
    auto* b = reinterpret_cast<uint8_t*>(&page);
    for (size_t i = 0; i < sizeof(page); i++) b[i] = (uint8_t)(i * 7 + 1) | 1;
    return page;
}

}  // namespace

TEST(BootPage, LayoutTableCoversThePage) {
    uint32_t next = 0;
    for (const auto& f : page_fields) {
        EXPECT_EQ(f.offset, next) << f.name;
        next = f.offset + f.size;
    }
    EXPECT_EQ(next, sizeof(loader_info_page));
}

TEST(BootPage, SanitisingKeepsExactlyTheKeptFields) {
    loader_info_page page = patterned_page();
    page.stale_fields_marker = 0xff;
    const loader_info_page before = page;
    std::vector<uint8_t> scratch(4096, 0xaa);  // what was there before must not leak in

    sanitise_loader_page(&page, scratch.data());

    auto* got = reinterpret_cast<const uint8_t*>(&page);
    auto* old = reinterpret_cast<const uint8_t*>(&before);
    for (const auto& f : page_fields)
        for (uint32_t i = f.offset; i < f.offset + f.size; i++)
            ASSERT_EQ(got[i], f.kept ? old[i] : 0) << f.name << " byte 0x" << std::hex << i;

    EXPECT_EQ(page.rsdp_location, 0u);
    EXPECT_EQ(page.initrd_base_hi, 0u);
    EXPECT_EQ(page.initrd_len_hi, 0u);
    EXPECT_EQ(page.cmdline_addr_hi, 0u);
    EXPECT_EQ(page.shift_key_state, 0u);
    EXPECT_EQ(page.stale_fields_marker, 0u);
    EXPECT_EQ(page.display_edid[0] | page.display_edid[127], 0);
    EXPECT_EQ(page.hdr.boot_data_head, before.hdr.boot_data_head);
    EXPECT_EQ(page.cc_blob_phys32, before.cc_blob_phys32);

    // The marker went with the rest, so a second check finds nothing to do
    // and leaves even its scratch area alone.
    const loader_info_page once = page;
    std::fill(scratch.begin(), scratch.end(), 0x55);
    sanitise_loader_page(&page, scratch.data());
    EXPECT_EQ(std::memcmp(&page, &once, sizeof(page)), 0);
    EXPECT_EQ(scratch[0x70], 0x55);
}

TEST(BootPage, CleanPageIsLeftAlone) {
    loader_info_page page = patterned_page();
    page.stale_fields_marker = 0;
    const loader_info_page before = page;
    std::vector<uint8_t> scratch(4096, 0xaa);
    sanitise_loader_page(&page, scratch.data());
    EXPECT_EQ(std::memcmp(&page, &before, sizeof(page)), 0);
    EXPECT_NE(page.cmdline_addr_hi, 0u);  // stale high halves stay too
    EXPECT_NE(page.initrd_base_hi, 0u);
}

TEST(BootPage, NodeWalk) {
    fake::phys_window mem(0x5000000, 0x1000);
    loader_info_page page{};

    // No list at all.
    EXPECT_EQ(boot_data_first(&page), 0u);
    EXPECT_EQ(boot_data_find(&page, NODE_FW_TABLES), 0u);

    auto node_at = [&](uint64_t pa, uint64_t next, uint32_t kind, uint32_t len) {
        boot_data_node n{next, kind, len};
        std::memcpy(mem.at(pa), &n, sizeof(n));
    };

    // One node whose next is 0 is the whole list.
    node_at(0x5000100, 0, NODE_CC_BLOB, 4);
    page.hdr.boot_data_head = 0x5000100;
    int nodes = 0;
    for (uint64_t n = boot_data_first(&page); n; n = boot_data_next(n)) nodes++;
    EXPECT_EQ(nodes, 1);
    EXPECT_EQ(boot_data_find(&page, NODE_CC_BLOB), 0x5000100u);
    EXPECT_EQ(boot_data_payload(0x5000100), 0x5000110u);

    // Nodes need not be aligned; the first node of a kind is the answer.
    node_at(0x5000100, 0x5000203, NODE_E820_EXT, 40);
    node_at(0x5000203, 0x5000401, NODE_FW_TABLES, 24);
    node_at(0x5000401, 0, NODE_FW_TABLES, 24);
    std::vector<uint32_t> kinds;
    for (uint64_t n = boot_data_first(&page); n; n = boot_data_next(n)) kinds.push_back(boot_data_header(n)->node_kind);
    EXPECT_EQ(kinds, (std::vector<uint32_t>{NODE_E820_EXT, NODE_FW_TABLES, NODE_FW_TABLES}));
    EXPECT_EQ(boot_data_find(&page, NODE_FW_TABLES), 0x5000203u);
    EXPECT_EQ(boot_data_find(&page, NODE_CC_BLOB), 0u);
}
