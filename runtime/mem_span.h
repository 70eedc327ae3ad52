// A range of physical memory: the avoided ranges and scanned regions of the
// placement, and the spans that memory acceptance works on.
#pragma once
#include "runtime/types.h"

namespace varnu {

struct mem_span {
    uint64_t start;
    uint64_t size;
};

// The end of a range whose start and size come from outside (loaders,
// firmware, the command line): a range that would reach past 2^64 ends at
// the top of the address space instead of wrapping round to low memory.
inline uint64_t span_end(uint64_t start, uint64_t size) {
    uint64_t end;
    return __builtin_add_overflow(start, size, &end) ? UINT64_MAX : end;
}
inline uint64_t span_end(const mem_span& s) { return span_end(s.start, s.size); }

}  // namespace varnu
