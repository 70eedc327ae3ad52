// Layout marks of the protected-mode image that the page-table and
// exception code need: the image start `_head` and the table area, the last
// 33 pages of the image's memory. The image's link defines both symbols; the
// code only ever takes their run-time addresses, which are RIP-relative.
#pragma once
#include "runtime/types.h"

namespace varnu {

constexpr uint64_t table_area_size = 0x21000;         // 33 pages
constexpr uint64_t entry_page_tables_size = 0x6000;   // what the 32-bit entry builds
constexpr uint64_t table_pool_area_size = 0x20000;    // 32 pages for page tables
// The last page of the area takes the top-level table of the paging-depth
// switch.

#if defined(VARNU_IMAGE)
extern "C" uint8_t _head[];
extern "C" uint8_t table_area[];
inline uint64_t head_address() { return (uint64_t)(uintptr_t)_head; }
inline uint64_t table_area_address() { return (uint64_t)(uintptr_t)table_area; }
#else
// Host tests place the image where their simulated memory lies.
extern uint64_t test_head_address;
extern uint64_t test_table_area_address;
inline uint64_t head_address() { return test_head_address; }
inline uint64_t table_area_address() { return test_table_area_address; }
#endif

}  // namespace varnu
