// The bump heap of the decompressor side. Blocks are never freed one by one:
// releases only count down, and the heap resets as a whole when the count of
// live blocks reaches zero. The users set the bounds; the heap never does.
#pragma once
#include "runtime/types.h"

namespace varnu {

constexpr uint64_t heap_area_size = 0x30000;  // 192 KiB

extern uint64_t bump_heap_start;  // 0: not set up yet
extern uint64_t bump_heap_end;    // 0: no limit
extern uint64_t heap_cursor;      // 0: nothing allocated yet (reads as the start)
extern uint32_t heap_live_count;

// The 192 KiB area of the image's zero-initialised data.
extern uint8_t bump_heap_area[heap_area_size];

void* heap_alloc(int32_t size);
void heap_release(void* block);

// Points the heap at bump_heap_area (what the extraction driver does, and the
// payload expansion when nothing has set the heap up).
void heap_setup_default();

}  // namespace varnu
