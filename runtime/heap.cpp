#include "runtime/heap.h"

#include "runtime/phys.h"

namespace varnu {

uint64_t bump_heap_start;
uint64_t bump_heap_end;
uint64_t heap_cursor;
uint32_t heap_live_count;
alignas(8) uint8_t bump_heap_area[heap_area_size];

void* heap_alloc(int32_t size) {
    if (size < 0) return nullptr;
    uint64_t block = heap_cursor ? heap_cursor : bump_heap_start;
    block = (block + 7) & ~uint64_t(7);
    // The cursor moves before the limit test: once a request has failed,
    // every later one fails too until the heap is reset.
    heap_cursor = block + (uint64_t)size;
    if (heap_cursor < bump_heap_end || bump_heap_end == 0) {
        heap_live_count++;
        return phys_ptr<void>(block);
    }
    return nullptr;
}

void heap_release(void*) {
    if (--heap_live_count == 0) heap_cursor = bump_heap_start;
}

void heap_setup_default() {
    bump_heap_start = virt_to_phys(bump_heap_area);
    bump_heap_end = bump_heap_start + heap_area_size;
}

}  // namespace varnu
